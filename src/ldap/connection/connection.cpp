#include "connection/connection.hpp"

#include "common/guard.hpp"
#include "convert/attrlist.hpp"
#include "module/errors.hpp"
#include "operations/operations.hpp"

#include <cerrno>
#include <new>
#include <string>

namespace ldapmodule {

namespace {

PyObject* method_unbind(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    if (!PyArg_ParseTuple(args, ":unbind")) return nullptr;
    if (not_valid(self)) return nullptr;
    // Any call still blocked on this session is woken by the library and returns; the session's
    // memory stays until this object's own reference goes.
    int rc = ldap_unbind(self->ldap);
    self->valid = 0;
    if (rc == -1) return LDAPerror_library_fault();
    Py_RETURN_NONE;
}

const char unbind_doc[] =
    "unbind_s() -> None\n"
    "unbind() -> int\n"
    "\n"
    "End the association with the server and free its resources. The object is\n"
    "invalid afterwards: every further method call raises an exception. The two\n"
    "names are the same synchronous call.";

void connection_dealloc(PyObject* self_obj) {
    LDAPObject* self = as_connection(self_obj);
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
    using SaveSlot = std::atomic<PyThreadState*>;
    using OwnerSlot = std::atomic<unsigned long>;
    self->_save.~SaveSlot();
    self->blocking_owner.~OwnerSlot();
    PyObject_Free(self);
}

#define ROW(name, fn, doc) {name, guarded<fn>, METH_VARARGS, doc}

PyMethodDef connection_methods[] = {
    ROW("unbind", method_unbind, unbind_doc),
    ROW("unbind_s", method_unbind, unbind_doc),
    ROW("abandon", method_abandon, abandon_doc),
    ROW("add", method_add, add_doc),
    ROW("add_s", method_add_s, add_doc),
    ROW("bind", method_bind, bind_doc),
    ROW("bind_s", method_bind_s, bind_doc),
    ROW("set_rebind_proc", method_set_rebind_proc, set_rebind_proc_doc),
    ROW("simple_bind", method_simple_bind, bind_doc),
    ROW("simple_bind_s", method_simple_bind_s, bind_doc),
    ROW("enable_cache", method_enable_cache, enable_cache_doc),
    ROW("disable_cache", method_disable_cache, disable_cache_doc),
    ROW("set_cache_options", method_set_cache_options, set_cache_options_doc),
    ROW("destroy_cache", method_destroy_cache, destroy_cache_doc),
    ROW("flush_cache", method_flush_cache, flush_cache_doc),
    ROW("uncache_entry", method_uncache_entry, uncache_entry_doc),
    ROW("uncache_request", method_uncache_request, uncache_request_doc),
    ROW("compare", method_compare, compare_doc),
    ROW("compare_s", method_compare_s, compare_doc),
    ROW("delete", method_delete, delete_doc),
    ROW("delete_s", method_delete_s, delete_doc),
    ROW("modify", method_modify, modify_doc),
    ROW("modify_s", method_modify_s, modify_doc),
    ROW("modrdn", method_modrdn, modrdn_doc),
    ROW("modrdn_s", method_modrdn_s, modrdn_doc),
    ROW("result", method_result, result_doc),
    ROW("search", method_search, search_doc),
    ROW("search_s", method_search_s, search_doc),
    ROW("search_st", method_search_s, search_doc),
    ROW("ufn_search_s", method_ufn_search_s, ufn_doc),
    ROW("ufn_setfilter", method_ufn_setfilter, ufn_doc),
    ROW("ufn_setprefix", method_ufn_setprefix, ufn_doc),
    ROW("url_search_s", method_url_search_s, url_search_doc),
    ROW("url_search_st", method_url_search_s, url_search_doc),
    {nullptr, nullptr, 0, nullptr},
};

#undef ROW

}  // namespace

PyTypeObject LDAP_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "ldap.LDAP",              // tp_name
    sizeof(LDAPObject),       // tp_basicsize
    0,                        // tp_itemsize
    connection_dealloc,       // tp_dealloc
    0,                        // tp_vectorcall_offset
    nullptr,                  // tp_getattr
    nullptr,                  // tp_setattr
    nullptr,                  // tp_as_async
    guarded<connection_repr>, // tp_repr
    nullptr,                  // tp_as_number
    nullptr,                  // tp_as_sequence
    nullptr,                  // tp_as_mapping
    nullptr,                  // tp_hash
    nullptr,                  // tp_call
    nullptr,                  // tp_str
    guarded<connection_getattro>,  // tp_getattro
    guarded<connection_setattro>,  // tp_setattro
    nullptr,                  // tp_as_buffer
    Py_TPFLAGS_DEFAULT,       // tp_flags
    nullptr,                  // tp_doc
    nullptr,                  // tp_traverse
    nullptr,                  // tp_clear
    nullptr,                  // tp_richcompare
    0,                        // tp_weaklistoffset
    nullptr,                  // tp_iter
    nullptr,                  // tp_iternext
    connection_methods,       // tp_methods
};

int ready_connection_type() { return PyType_Ready(&LDAP_Type); }

PyObject* new_connection(LDAP* ld) {
    LDAPObject* self = PyObject_New(LDAPObject, &LDAP_Type);
    if (!self) {
        ldap_unbind(ld);
        return nullptr;
    }
    self->ldap = ld;
    new (&self->_save) std::atomic<PyThreadState*>(nullptr);
    self->valid = 1;
    new (&self->blocking) std::mutex();
    new (&self->blocking_owner) std::atomic<unsigned long>(0);
    ldap_session_retain(ld);
    ldap_set_user_data(ld, self);
    return reinterpret_cast<PyObject*>(self);
}

bool not_valid(LDAPObject* self) {
    if (self->valid) return false;
    PyErr_SetString(LDAPexception, "LDAP connection invalid");
    return true;
}

BlockingCall::BlockingCall(LDAPObject* self) : self_(self) {
    const unsigned long me = PyThread_get_thread_ident();
    if (self->blocking_owner.load(std::memory_order_acquire) == me) {
        PyErr_SetString(LDAPexception,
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

ResumedCall::ResumedCall(LDAPObject* self) : self_(self) {
    // Only this thread's own state may be taken: the slot can hold a state only while its thread
    // is blocked, so finding ours there means we are that thread, inside its blocking call.
    PyThreadState* mine = PyGILState_GetThisThreadState();
    if (!mine) return;
    PyThreadState* expected = mine;
    if (!self->_save.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
        return;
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
    "open(host [,port=PORT]) -> LDAPObject\n"
    "\n"
    "Open a connection to an LDAP server and return an object that represents it.\n"
    "host may be a blank-separated list of names, each with an optional :port,\n"
    "tried in order. The keyword-only timeout bounds the whole connect, in seconds\n"
    "(int or float); None, the default, sets no limit of its own. When it passes,\n"
    "ldap.error is raised with errno.ETIMEDOUT.";

PyObject* open_connection(PyObject*, PyObject* args, PyObject* kwargs) {
    // host and port are positional only.
    static const char* const keywords[] = {"", "", "timeout", nullptr};
    TextArg host("host");
    int port = LDAP_PORT;
    TimeoutArg timeout;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|i$O&:open", const_cast<char**>(keywords),
                                     text_converter, &host, &port, timeout_keyword_converter,
                                     &timeout))
        return nullptr;
    LDAP* ld;
    int err;
    std::string reason;
    {
        LockReleased released;
        ld = ldap_open_st(host.text, port, timeout.limit);
        err = errno;
        if (!ld) {
            const char* why = ldap_open_error();
            if (why) reason = why;
        }
    }
    if (!ld) {
        // Ctrl-C: the handler's exception (KeyboardInterrupt) wins over the library's EINTR.
        if (err == EINTR && PyErr_CheckSignals() != 0) return nullptr;
        return LDAPerror_open(err, reason);
    }
    return new_connection(ld);
}

}  // namespace ldapmodule
