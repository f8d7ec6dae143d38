#include "connection/connection.hpp"

#include <cstring>

#include "common/guard.hpp"
#include "common/oplog.hpp"
#include "convert/attrlist.hpp"
#include "module/errors.hpp"
#include "operations/operations.hpp"

#include <structmember.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <new>
#include <string>

namespace ldapmodule {

namespace {

PyObject* method_unbind(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    if (!PyArg_ParseTuple(args, ":unbind")) return nullptr;
    // In a child after fork, unbinding only lets go of the parent's connection (the library
    // sends nothing then): it is not refused.
    if (!self->valid || !ldap_session_inherited(self->ldap)) {
        if (not_valid(self)) return nullptr;
    }
    // Any call still blocked on this session is woken by the library and returns; the session's
    // memory stays until this object's own reference goes.
    int rc = ldap_unbind(self->ldap);
    self->valid = 0;
    if (rc == -1) return LDAPerror_library_fault(self->ldap);
    Py_RETURN_NONE;
}

#define UNBIND_TEXT                                                                 \
    "unbind_s() -> None\n"                                                          \
    "unbind() -> int\n"                                                             \
    "\n"                                                                            \
    "End the association with the server and free its resources. The object is\n"  \
    "invalid afterwards: every further method call raises an exception. The two\n"  \
    "names are the same synchronous call."

const char unbind_doc[] = "unbind($self, /)\n--\n\n" UNBIND_TEXT;
const char unbind_s_doc[] = "unbind_s($self, /)\n--\n\n" UNBIND_TEXT;

#undef UNBIND_TEXT

PyObject* method_enter(PyObject* self_obj, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":__enter__")) return nullptr;
    if (not_valid(as_connection(self_obj))) return nullptr;
    Py_INCREF(self_obj);
    return self_obj;
}

// Unbinds a connection that is still valid. The exception of the block, if any, always goes on:
// a failed unbind is then only reported as unraisable, since the session has ended either way.
PyObject* method_exit(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    PyObject *exc_type, *exc_value, *traceback;
    if (!PyArg_ParseTuple(args, "OOO:__exit__", &exc_type, &exc_value, &traceback))
        return nullptr;
    if (self->valid) {
        int rc = ldap_unbind(self->ldap);
        self->valid = 0;
        if (rc == -1) {
            LDAPerror_library_fault(self->ldap);
            if (exc_type == Py_None) return nullptr;
            PyErr_WriteUnraisable(self_obj);
        }
    }
    Py_RETURN_FALSE;
}

const char enter_doc[] =
    "__enter__($self, /)\n--\n\n"
    "Return the connection itself, for a with statement.";
const char exit_doc[] =
    "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n"
    "Unbind the connection if it is still valid. An exception raised in the block\n"
    "is never suppressed.";

int connection_traverse(PyObject* self_obj, visitproc visit, void* arg) {
    // The object holds no Python references but its type's and its module's.
    Py_VISIT(Py_TYPE(self_obj));
    Py_VISIT(as_connection(self_obj)->module);
    return 0;
}

void connection_dealloc(PyObject* self_obj) {
    LDAPObject* self = as_connection(self_obj);
    PyTypeObject* type = Py_TYPE(self_obj);
    PyObject_GC_UnTrack(self_obj);
    if (self->weakrefs) PyObject_ClearWeakRefs(self_obj);
    if (self->ldap) {
        if (self->valid) {
            ldap_unbind(self->ldap);
            self->valid = 0;
        }
        rebind_connection_released(self);
        ldap_set_user_data(self->ldap, nullptr);
        ldap_session_release(self->ldap);
        self->ldap = nullptr;
    }
    self->blocking.~mutex();
    self->oplog.~unique_ptr();
    using SaveSlot = std::atomic<PyThreadState*>;
    using OwnerSlot = std::atomic<unsigned long>;
    self->_save.~SaveSlot();
    self->blocking_owner.~OwnerSlot();
    PyObject* module = self->module;  // last: the state above lives in it
    PyObject_GC_Del(self_obj);
    Py_DECREF(type);
    Py_DECREF(module);
}

#define ROW(name, fn) {#name, guarded<fn>, METH_VARARGS, name##_doc}
#define KW_ROW_AT(name, fn)                                                              \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded_kw<fn>)), \
     METH_VARARGS | METH_KEYWORDS, name##_doc}

PyMethodDef connection_methods[] = {
    ROW(unbind, method_unbind),
    ROW(unbind_s, method_unbind),
    ROW(abandon, method_abandon),
    KW_ROW_AT(add, method_add),
    KW_ROW_AT(add_s, method_add_s),
    KW_ROW_AT(bind, method_bind),
    KW_ROW_AT(bind_s, method_bind_s),
    ROW(set_rebind_proc, method_set_rebind_proc),
    KW_ROW_AT(simple_bind, method_simple_bind),
    KW_ROW_AT(simple_bind_s, method_simple_bind_s),
    ROW(enable_cache, method_enable_cache),
    ROW(disable_cache, method_disable_cache),
    ROW(set_cache_options, method_set_cache_options),
    ROW(destroy_cache, method_destroy_cache),
    ROW(flush_cache, method_flush_cache),
    ROW(uncache_entry, method_uncache_entry),
    ROW(uncache_request, method_uncache_request),
    KW_ROW_AT(compare, method_compare),
    KW_ROW_AT(compare_s, method_compare_s),
    KW_ROW_AT(delete, method_delete),
    KW_ROW_AT(delete_s, method_delete_s),
    KW_ROW_AT(modify, method_modify),
    KW_ROW_AT(modify_s, method_modify_s),
    KW_ROW_AT(modrdn, method_modrdn),
    KW_ROW_AT(modrdn_s, method_modrdn_s),
    ROW(result, method_result),
    ROW(result_ext, method_result_ext),
    KW_ROW_AT(search, method_search),
    KW_ROW_AT(search_s, method_search_s),
    KW_ROW_AT(search_st, method_search_s),
    ROW(ufn_search_s, method_ufn_search_s),
    ROW(ufn_setfilter, method_ufn_setfilter),
    ROW(ufn_setprefix, method_ufn_setprefix),
    ROW(url_search_s, method_url_search_s),
    ROW(url_search_st, method_url_search_s),
#define KW_ROW(name, fn)                                                                 \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded_kw<fn>)), \
     METH_VARARGS | METH_KEYWORDS, name##_doc}
    KW_ROW(search_iter, method_search_iter),
    KW_ROW(sync_iter, method_sync_iter),
    KW_ROW(persistent_search_iter, method_persistent_search_iter),
    KW_ROW(sasl_bind_s, method_sasl_bind_s),
    KW_ROW(whoami_s, method_whoami_s),
    KW_ROW(passwd_s, method_passwd_s),
    KW_ROW(extop_s, method_extop_s),
#undef KW_ROW
    ROW(start_tls_s, method_start_tls_s),
    ROW(tls_info, method_tls_info),
    ROW(schema, method_schema),
    {"__enter__", guarded<method_enter>, METH_VARARGS, enter_doc},
    {"__exit__", guarded<method_exit>, METH_VARARGS, exit_doc},
    {nullptr, nullptr, 0, nullptr},
};

#undef ROW
#undef KW_ROW_AT

PyMemberDef connection_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(LDAPObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot connection_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(connection_traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<connection_repr>)},
    {Py_tp_getattro, reinterpret_cast<void*>(guarded<connection_getattro>)},
    {Py_tp_setattro, reinterpret_cast<void*>(guarded<connection_setattro>)},
    {Py_tp_methods, connection_methods},
    {Py_tp_members, connection_members},
    {Py_tp_getset, connection_attributes},
    {0, nullptr},
};

// Named "LDAP", as the connection type always was; the module exports it as Connection. It is
// no base type, and connections come from open() only.
PyType_Spec connection_spec = {
    "ldap.LDAP",
    sizeof(LDAPObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC
#if PY_VERSION_HEX >= 0x030A0000
        | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE
#endif
    ,
    connection_slots,
};

}  // namespace

int make_connection_type(PyObject* module, ModuleState* state) {
    PyObject* type = PyType_FromModuleAndSpec(module, &connection_spec, nullptr);
    if (!type) return -1;
#if PY_VERSION_HEX < 0x030A0000
    // Before 3.10 a type made from a spec inherits object's constructor; taking it away makes
    // calling the type a TypeError, as for the static type it replaces.
    reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
#endif
    state->connection_type = reinterpret_cast<PyTypeObject*>(type);
    return 0;
}

PyObject* new_connection(PyObject* module, LDAP* ld) {
    ModuleState* state = module_state(module);
    LDAPObject* self = PyObject_GC_New(LDAPObject, state->connection_type);
    if (!self) {
        ldap_unbind(ld);
        return nullptr;
    }
    self->ldap = ld;
    new (&self->_save) std::atomic<PyThreadState*>(nullptr);
    self->valid = 1;
    new (&self->blocking) std::mutex();
    new (&self->blocking_owner) std::atomic<unsigned long>(0);
    Py_INCREF(module);
    self->module = module;
    self->state = state;
    self->weakrefs = nullptr;
    new (&self->oplog) std::unique_ptr<OpLogState>();
    ldap_session_retain(ld);
    ldap_set_user_data(ld, self);
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

bool not_valid(LDAPObject* self) {
    if (!self->valid) {
        PyErr_SetString(self->state->error, "LDAP connection invalid");
        return true;
    }
    // A child after fork: the connection is the parent's, and nothing may be said on it here.
    if (ldap_session_inherited(self->ldap)) {
        LDAPerror(self->ldap);
        return true;
    }
    return false;
}

ModuleState* state_of_session(LDAP* ld) {
    auto* self = static_cast<LDAPObject*>(ldap_get_user_data(ld));
    return self ? self->state : nullptr;
}

bool holds_interpreter_lock() {
#if PY_VERSION_HEX >= 0x030D0000
    // The current thread state is per thread, and present only while it holds its lock.
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    // One lock serves every interpreter here. Once a sub-interpreter exists PyGILState_Check
    // answers 1 on any thread, so a thread that never ran Python is told apart first.
    return PyGILState_GetThisThreadState() != nullptr && PyGILState_Check();
#endif
}

BlockingCall::BlockingCall(LDAPObject* self) : self_(self) {
    const unsigned long me = PyThread_get_thread_ident();
    if (self->blocking_owner.load(std::memory_order_acquire) == me) {
        PyErr_SetString(self->state->error,
                        "a blocking call is already in progress on this connection in this thread");
        return;
    }
    ldap_session_retain(self->ldap);
    PyThreadState* state = PyEval_SaveThread();
    try {
        self->blocking.lock();
    } catch (...) {
        // Not entered, so the destructor will not run: the state comes back here.
        PyEval_RestoreThread(state);
        ldap_session_release(self->ldap);
        throw;
    }
    self->blocking_owner.store(me, std::memory_order_release);
    self->_save.store(state, std::memory_order_release);
    entered_ = true;
}

BlockingCall::~BlockingCall() {
    if (!entered_) return;
    // A callback that borrowed the state has parked it again; take whatever the slot holds now.
    PyThreadState* state = self_->_save.exchange(nullptr, std::memory_order_acq_rel);
    self_->blocking_owner.store(0, std::memory_order_release);
    self_->blocking.unlock();
    PyEval_RestoreThread(state);
    ldap_session_release(self_->ldap);
}

UnlockedStart::UnlockedStart(LDAPObject* self, bool release) : self_(self) {
    if (!release) return;
    ldap_session_retain(self->ldap);
    state_ = PyEval_SaveThread();
}

UnlockedStart::~UnlockedStart() {
    if (!state_) return;
    PyEval_RestoreThread(state_);
    ldap_session_release(self_->ldap);
}

ResumedCall::ResumedCall(LDAPObject* self) : self_(self) {
    // Only the blocked thread's own state may be taken. The slot holds a state only while the
    // thread that owns `blocking` is inside its call, so finding ourselves the owner means the
    // state there is ours. (PyGILState's state of a thread will not do: before 3.12 it is the
    // main interpreter's, not the one a sub-interpreter runs the thread with.)
    if (self->blocking_owner.load(std::memory_order_acquire) != PyThread_get_thread_ident()) return;
    PyThreadState* mine = self->_save.exchange(nullptr, std::memory_order_acq_rel);
    if (!mine) return;  // already borrowed by an outer callback on this thread
    PyEval_RestoreThread(mine);
    state_ = mine;
}

ResumedCall::~ResumedCall() {
    if (state_) self_->_save.store(PyEval_SaveThread(), std::memory_order_release);
}

namespace {

// The interpreter lock given up for a scope that has no connection yet (open): the state waits in
// this object and comes back on every path out of the scope.
class LockReleased {
public:
    LockReleased() : state_(PyEval_SaveThread()) {}
    ~LockReleased() { PyEval_RestoreThread(state_); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace

const char open_doc[] =
    "open($module, host, port=None, /, *, timeout=None, cafile=None, certfile=None,\n"
    "     keyfile=None, verify=True, server_name=None, referrals=True,\n"
    "     max_outstanding=64, op_timeout=None, keepalive=None)\n--\n\n"
    "open(host [,port=PORT]) -> LDAPObject\n"
    "\n"
    "Open a connection to an LDAP server and return an object that represents it.\n"
    "host may be a blank-separated list of names, each with an optional :port,\n"
    "tried in order, or of LDAP URLs naming a server only: ldap://host:port,\n"
    "ldaps://host:port (TLS from the first byte) or ldapi://%2Fpath%2Fto%2Fsocket.\n"
    "port serves the entries that name none; without it each scheme's default\n"
    "applies (389, 636). The keyword-only timeout bounds the connect and any TLS\n"
    "handshake, in seconds (int or float); None, the default, sets no limit of\n"
    "its own. When it passes, ldap.error is raised with errno.ETIMEDOUT. cafile,\n"
    "certfile, keyfile, verify and server_name are the TLS settings: the trusted\n"
    "authorities (default: the system's), a client certificate and its key,\n"
    "whether the server's certificate must verify and name the host, and the name\n"
    "checked and sent instead of the host's. They serve ldaps, start_tls_s() and\n"
    "every connection the session opens for referrals. referrals sets whether\n"
    "referrals are followed (the OPT_REFERRALS bit of options).\n"
    "max_outstanding is how many requests may wait for an answer on one server\n"
    "connection: more wait in the client and go out as earlier ones end (None:\n"
    "no limit). op_timeout, in seconds, bounds every wait that has no timeout of\n"
    "its own (binds, updates, compare, extended operations, StartTLS, searches\n"
    "without a timeout): past it ldap.TIMEOUT is raised and the request abandoned\n"
    "(a bind's connection is closed). keepalive turns TCP keepalive on, probing\n"
    "after that many idle seconds.";

namespace {

// A file setting: a str, bytes or path-like, or None.
struct PathArg {
    PyRef bytes;  // from PyUnicode_FSConverter
    const char* path() const { return bytes ? PyBytes_AS_STRING(bytes.get()) : nullptr; }
};

int path_converter(PyObject* obj, void* out) {
    auto* arg = static_cast<PathArg*>(out);
    if (obj == Py_None) return 1;
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(obj, &converted)) return 0;
    arg->bytes.reset(converted);
    return 1;
}

// The port, when given: an int in range, or None.
int port_converter(PyObject* obj, void* out) {
    if (obj == Py_None) return 1;
    long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) return 0;
    if (value < 1 || value > 65535) {
        PyErr_SetString(PyExc_ValueError, "port must be between 1 and 65535");
        return 0;
    }
    *static_cast<int*>(out) = static_cast<int>(value);
    return 1;
}

// max_outstanding: a whole number of at least 1, or None for no window.
int window_converter(PyObject* obj, void* out) {
    auto* window = static_cast<int*>(out);
    if (obj == Py_None) {
        *window = 0;
        return 1;
    }
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "max_outstanding must be an int or None, not %.100s",
                     Py_TYPE(obj)->tp_name);
        return 0;
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (value == -1 && PyErr_Occurred()) return 0;
    if (overflow < 0 || (!overflow && value < 1)) {
        PyErr_SetString(PyExc_ValueError, "max_outstanding must be at least 1, or None");
        return 0;
    }
    *window = overflow || value > INT_MAX ? 0 : static_cast<int>(value);  // past any count: none
    return 1;
}

// Seconds as an int or a float, or None; `what` names the argument in the errors. NaN and
// negative numbers are ValueErrors.
bool seconds_of(PyObject* obj, const char* what, std::optional<double>& out) {
    out.reset();
    if (obj == Py_None) return true;
    double seconds;
    if (PyLong_Check(obj) && !PyBool_Check(obj)) {
        int overflow = 0;
        long long whole = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (whole == -1 && PyErr_Occurred()) return false;
        seconds = overflow < 0 ? -1.0 : overflow > 0 ? HUGE_VAL : static_cast<double>(whole);
    } else if (PyFloat_Check(obj)) {
        seconds = PyFloat_AS_DOUBLE(obj);
    } else {
        PyErr_Format(PyExc_TypeError, "%s must be a number of seconds or None, not %.100s", what,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    if (!(seconds >= 0.0)) {
        PyErr_Format(PyExc_ValueError, "%s cannot be negative", what);
        return false;
    }
    out = seconds;
    return true;
}

// op_timeout: None, or seconds; more than the pair holds (infinity too) is no limit.
int op_timeout_converter(PyObject* obj, void* out) {
    auto* limit = static_cast<std::optional<timeval>*>(out);
    std::optional<double> seconds;
    if (!seconds_of(obj, "op_timeout", seconds)) return 0;
    timeval storage{};
    if (seconds && timeout_arg(*seconds, &storage))
        *limit = storage;
    else
        limit->reset();
    return 1;
}

// keepalive: None or 0 for none, else the idle seconds before the first probe, a fraction
// rounded up; TCP takes at most 32767.
int keepalive_converter(PyObject* obj, void* out) {
    auto* keepalive = static_cast<int*>(out);
    std::optional<double> seconds;
    if (!seconds_of(obj, "keepalive", seconds)) return 0;
    if (seconds && *seconds > 32767.0) {
        PyErr_SetString(PyExc_ValueError, "keepalive can be at most 32767 seconds");
        return 0;
    }
    *keepalive = seconds ? static_cast<int>(std::ceil(*seconds)) : 0;
    return 1;
}

}  // namespace

PyObject* open_failed(ModuleState* state, const LDAPOpenError& failure) {
    switch (failure.kind) {
        case LdapOpenFailure::kTarget:
            PyErr_SetString(PyExc_ValueError, failure.text.c_str());
            return nullptr;
        case LdapOpenFailure::kFile: {
            PyRef text(text_to_str(failure.err == EINVAL ? failure.text.c_str()
                                                         : std::strerror(failure.err)));
            PyRef file(PyUnicode_DecodeFSDefault(failure.file.c_str()));
            if (!text || !file) return nullptr;
            PyRef value(Py_BuildValue("(iOO)", failure.err, text.get(), file.get()));
            if (value) PyErr_SetObject(PyExc_OSError, value.get());
            return nullptr;
        }
        case LdapOpenFailure::kTls:
            return LDAPerror_code(state, LDAP_SERVER_DOWN, failure.text);
        case LdapOpenFailure::kConnect:
            break;
    }
    // Ctrl-C: the handler's exception (KeyboardInterrupt) wins over the library's EINTR.
    if (failure.err == EINTR && PyErr_CheckSignals() != 0) return nullptr;
    return LDAPerror_open(state, failure.err, failure.text);
}

LDAPTLSOptions OpenRequest::tls() const {
    LDAPTLSOptions options;
    options.cafile = cafile ? cafile->c_str() : nullptr;
    options.certfile = certfile ? certfile->c_str() : nullptr;
    options.keyfile = keyfile ? keyfile->c_str() : nullptr;
    options.verify = verify;
    options.server_name = server_name ? server_name->c_str() : nullptr;
    return options;
}

bool parse_open(PyObject* args, PyObject* kwargs, const char* format, OpenRequest& out) {
    // host and port are positional only.
    static const char* const keywords[] = {"",        "",         "timeout", "cafile", "certfile",
                                           "keyfile", "verify",   "server_name", "referrals",
                                           "max_outstanding", "op_timeout", "keepalive",
                                           nullptr};
    TextArg host("host"), server_name("server_name");
    int port = 0;  // none given: each entry's scheme decides
    TimeoutArg timeout;
    PathArg cafile, certfile, keyfile;
    int verify = 1, referrals = 1;
    LDAPSessionOptions session;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                     text_converter, &host, port_converter, &port,
                                     timeout_keyword_converter, &timeout, path_converter, &cafile,
                                     path_converter, &certfile, path_converter, &keyfile, &verify,
                                     text_or_none_converter, &server_name, &referrals,
                                     window_converter, &session.max_outstanding,
                                     op_timeout_converter, &session.op_timeout,
                                     keepalive_converter, &session.keepalive))
        return false;
    auto copy = [](const char* text) {
        return text ? std::optional<std::string>(text) : std::nullopt;
    };
    out.host.assign(host.text, static_cast<size_t>(host.size));
    out.port = port;
    if (timeout.limit) out.timeout = *timeout.limit;
    out.cafile = copy(cafile.path());
    out.certfile = copy(certfile.path());
    out.keyfile = copy(keyfile.path());
    out.verify = verify != 0;
    out.server_name = copy(server_name.text);
    out.referrals = referrals != 0;
    out.session = session;
    return true;
}

LDAP* run_open(OpenRequest& request, LDAPOpenError& failure) {
    LDAPTLSOptions tls = request.tls();
    LDAP* ld = ldap_open_target(request.host.c_str(), request.port, &tls,
                                request.timeout ? &*request.timeout : nullptr);
    if (!ld) failure = ldap_open_failure();
    if (ld && !request.referrals)
        ldap_set_field(ld, LdapField::options,
                       ldap_get_field(ld, LdapField::options) & ~LDAP_OPT_REFERRALS);
    // Checked when parsed: nothing here can be refused.
    if (ld) ldap_set_session_options(ld, request.session);
    return ld;
}

PyObject* open_connection(PyObject* module, PyObject* args, PyObject* kwargs) {
    ModuleState* state = module_state(module);
    OpenRequest request;
    if (!parse_open(args, kwargs, "O&|O&$O&O&O&O&pO&pO&O&O&:open", request)) return nullptr;
    LDAP* ld;
    LDAPOpenError failure;
    auto started = std::chrono::steady_clock::now();
    {
        LockReleased released;
        ld = run_open(request, failure);
    }
    double ms = ms_since(started);
    if (!ld) {
        // The failure is raised first: it is what looks at the signals a connect was cut by.
        open_failed(state, failure);
        log_connect(state, request.host, nullptr, &failure, ms);
        return nullptr;
    }
    log_connect(state, request.host, ld, nullptr, ms);
    return new_connection(module, ld);
}

}  // namespace ldapmodule
