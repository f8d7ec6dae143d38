// ldap._ldap._Pump: what ldap.aio stands on (the library's ldap_pump). The event loop's thread
// starts operations with the connection's own start calls, which never block, and collects their
// answers with collect() whenever a watched descriptor is ready; what may block (the open,
// StartTLS, SASL binds, referrals) runs on the pump's one thread, on copies of its arguments
// (aio/jobs). Answers come back converted as the blocking calls convert them (aio/answers), keyed
// by message id (jobs: by minus their number). This file is the type: its methods and slots.
#include "aio/pump.hpp"

#include <cerrno>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aio/answers.hpp"
#include "aio/jobs.hpp"
#include "common/guard.hpp"
#include "common/oplog.hpp"
#include "connection/connection.hpp"
#include "convert/attrlist.hpp"
#include "convert/controls.hpp"
#include "convert/sync.hpp"
#include "module/errors.hpp"
#include "operations/arguments.hpp"

namespace ldapmodule {

namespace {

// The C++ part of the Python object. tp_alloc only hands out zeroed memory, so pump_new()
// constructs this in place and pump_dealloc() calls its destructor by hand.
struct PumpState {
    LDAPPump* pump = nullptr;
    // By the library's positive job number; Python sees the same number negated. A slot is shared
    // with the closure that fills it, so dropping the map's entry does not free it under a running
    // job.
    std::unordered_map<int, std::shared_ptr<JobSlot>> jobs;
    PumpAnswers answers;
    std::vector<LDAPPumped> items;  // collect()'s buffer, kept for its capacity
};

struct PumpObject {
    PyObject_HEAD
    PyObject* module;      // owned: its state outlives the object
    // Not owned itself: it is valid as long as `module` is held.
    ModuleState* state;
    PyObject* connection;  // the ldap.Connection, once the open has been taken (owned)
    PumpState st;
};

PumpObject* as_pump(PyObject* self) { return reinterpret_cast<PumpObject*>(self); }

PyObject* new_ref(PyObject* obj) {
    Py_INCREF(obj);
    return obj;
}

// Null with the exception set, either because the open has not been collected yet or because the
// connection is no longer valid.
LDAP* session_of(PumpObject* self) {
    if (!self->connection) {
        PyErr_SetString(self->state->error, "the connection is not open");
        return nullptr;
    }
    LDAPObject* conn = as_connection(self->connection);
    if (not_valid(conn)) return nullptr;
    return conn->ldap;
}

// Tells a pump that was closed apart from one whose open is still to come, which session_of()
// reports. Callers check this first, so after a close the message is the right one.
bool check_open(PumpObject* self) {
    if (self->st.pump) return true;
    PyErr_SetString(self->state->error, "the connection is closed");
    return false;
}

// The exception just raised, as an object (the error indicator cleared).
PyObject* take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    // From Python 3.12 the exception comes as one object, already normalized and with its
    // traceback.
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Older versions keep type, value and traceback apart, and the value need not be an instance
    // yet. Normalizing makes it one, and the traceback is then attached, so the single object
    // returned carries everything.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Runs `job` on the pump's thread with `slot` for its outcome; the key collect() will give it.
PyObject* post(PumpObject* self, std::shared_ptr<JobSlot> slot, std::function<void()> job) {
    int id = ldap_pump_job(self->st.pump, std::move(job));
    if (id < 0) {
        PyErr_SetString(self->state->error, "the connection is closed");
        return nullptr;
    }
    // The job may be running, or over, before its slot is recorded. That does no harm: the slot is
    // looked up only by collect(), which runs under the interpreter lock held here.
    self->st.jobs.emplace(id, std::move(slot));
    // Negated so that a job's key cannot meet a message id, which is positive: job 3 is answered
    // under -3.
    return PyLong_FromLong(-id);
}

PyObject* pump_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // An empty keyword dict is accepted. PyArg_ParseTuple has set its own exception for surplus
    // positional arguments, hence the check before raising another.
    if (!PyArg_ParseTuple(args, ":_Pump") || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "_Pump() takes no arguments");
        return nullptr;
    }
    PyObject* module = PyType_GetModule(type);
    if (!module) return nullptr;
    PyRef obj(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    PumpObject* self = as_pump(obj.get());
    // Must follow the allocation at once: from here on, a failing return drops `obj`, and
    // pump_dealloc() runs the destructor of PumpState whatever else was set up.
    new (&self->st) PumpState();
    Py_INCREF(module);
    self->module = module;
    self->state = module_state(module);
    self->connection = nullptr;
    self->st.pump = ldap_pump_new();
    // errno is read before anything else can change it; `obj` is destroyed only after the
    // exception is made.
    if (!self->st.pump) return PyErr_SetFromErrno(PyExc_OSError);
    return obj.release();
}

// Stops the thread (without the interpreter lock: it never takes it) and ends what is left.
void close_pump(PumpObject* self) {
    PumpState& st = self->st;
    // The pointer is taken out before the lock is released, so a second call, from another thread
    // or later from pump_dealloc(), finds null and does not free the pump twice.
    if (LDAPPump* pump = std::exchange(st.pump, nullptr)) {
        Py_BEGIN_ALLOW_THREADS
        ldap_pump_free(pump);
        Py_END_ALLOW_THREADS
    }
    // Only now that the thread has stopped: no job can write to a slot any more. Dropping the
    // slots ends a session that was opened but never collected, through JobSlot's destructor.
    st.answers.clear();
    st.jobs.clear();
    for (LDAPPumped& item : st.items) ldap_msgfree(item.chain);
    st.items.clear();
}

int pump_traverse(PyObject* self_obj, visitproc visit, void* arg) {
    PumpObject* self = as_pump(self_obj);
    // An instance of a heap type owns a reference to its type, which the collector has to count
    // too.
    Py_VISIT(Py_TYPE(self_obj));
    Py_VISIT(self->module);
    Py_VISIT(self->connection);
    return 0;
}

// Breaks a cycle through the connection. The module stays until pump_dealloc(), because `state`
// depends on it.
int pump_clear(PyObject* self_obj) {
    Py_CLEAR(as_pump(self_obj)->connection);
    return 0;
}

void pump_dealloc(PyObject* self_obj) {
    PumpObject* self = as_pump(self_obj);
    PyTypeObject* type = Py_TYPE(self_obj);
    // Untracked first, so that the garbage collector cannot visit the object while it is being
    // taken apart.
    PyObject_GC_UnTrack(self_obj);
    // The thread has to be stopped before the state is destroyed, since running jobs use the pump.
    close_pump(self);
    self->st.~PumpState();
    Py_CLEAR(self->connection);
    Py_CLEAR(self->module);
    type->tp_free(self_obj);
    // The type's reference is given back last, after tp_free has been read from it and used.
    Py_DECREF(type);
}

PyObject* pump_fileno(PyObject* self_obj, PyObject*) {
    PumpObject* self = as_pump(self_obj);
    if (!check_open(self)) return nullptr;
    return PyLong_FromLong(ldap_pump_fd(self->st.pump));
}

PyObject* pump_close(PyObject* self_obj, PyObject*) {
    // Comes before the connection is let go: the cursors closed in here belong to its session. A
    // second close() finds nothing left and returns None again.
    close_pump(as_pump(self_obj));
    Py_CLEAR(as_pump(self_obj)->connection);  // the session's descriptors go with its last owner
    Py_RETURN_NONE;
}

PyObject* pump_open(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    PumpObject* self = as_pump(self_obj);
    // Shared, since the closure has to keep the request alive on the pump's thread long after this
    // call has returned.
    auto request = std::make_shared<OpenRequest>();
    if (!parse_open(args, kwargs, "O&|O&$O&O&O&O&pO&pO&O&O&:open", *request)) return nullptr;
    if (!check_open(self)) return nullptr;
    // A pending job counts as well: a second open() made before the first was collected would
    // otherwise replace its connection.
    if (self->connection || !self->st.jobs.empty()) {
        PyErr_SetString(self->state->error, "the connection is open already");
        return nullptr;
    }
    auto slot = std::make_shared<JobSlot>();
    slot->kind = JobSlot::kOpen;
    slot->target = request->host;
    // A bare pointer is enough for the closure: close_pump() frees the pump only by stopping the
    // thread that runs it.
    LDAPPump* pump = self->st.pump;
    return post(self, slot, [slot, request, pump] {
        auto started = std::chrono::steady_clock::now();
        // Either a session, or null with the reason in open_failure. The slot owns the session
        // until job_value() claims it, so an open that nobody collects is still unbound.
        slot->ld = run_open(*request, slot->open_failure);
        slot->ms = ms_since(started);
        // The open's timeout serves the referrals' connects as well.
        if (slot->ld)
            ldap_pump_attach(pump, slot->ld, request->timeout ? &*request->timeout : nullptr);
    });
}

PyObject* pump_start_tls(PyObject* self_obj, PyObject*) {
    PumpObject* self = as_pump(self_obj);
    if (!check_open(self)) return nullptr;
    LDAP* ld = session_of(self);
    if (!ld) return nullptr;
    auto slot = std::make_shared<JobSlot>();
    slot->kind = JobSlot::kStartTls;
    // Only the session and the slot are captured, no Python object: the closure runs without the
    // interpreter lock and may not touch reference counts.
    PyObject* key = post(self, slot, [slot, ld] {
        slot->code = ldap_start_tls_s(ld);
        // Copied on this thread, because the library keeps its last error per thread and
        // job_value() runs on another.
        if (slot->code) slot->error = ldap_get_thread_error(ld);
    });
    // Logged under the negative key, the same one item_tuple() passes to log_answer(), so that
    // start and end can be matched.
    if (key)
        log_job_started(as_connection(self->connection), static_cast<int>(PyLong_AsLong(key)),
                        OpTarget{"start_tls"});
    return key;
}

PyObject* pump_sasl_bind(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    PumpObject* self = as_pump(self_obj);
    SaslBindArgs sasl;
    if (!sasl.parse(args, kwargs, "sasl_bind")) return nullptr;
    if (!check_open(self)) return nullptr;
    LDAP* ld = session_of(self);
    if (!ld) return nullptr;
    // Copies all the arguments now: `sasl` refers to memory of the Python objects and goes away
    // with this call, while the bind runs later.
    auto job = std::make_shared<SaslBindJob>(sasl);
    auto slot = std::make_shared<JobSlot>();
    // Passed on through the slot, which is all that job_value() gets to see of the job.
    slot->response = job->response;
    // The closure shares the job, so its copies live as long as the bind needs them; run() itself
    // drops the password when the bind returns.
    PyObject* key = post(self, slot, [slot, job, ld] { job->run(ld, *slot); });
    if (key)
        log_job_started(as_connection(self->connection), static_cast<int>(PyLong_AsLong(key)),
                        OpTarget{"sasl_bind", sasl.user.text, -1, nullptr, "mechanism",
                                 sasl.mechanism.text});
    return key;
}

// Registers how a started request's answer is read, and returns its message id.
PyObject* started(PumpObject* self, LDAP* ld, int msgid, AnswerReader reader,
                  bool response = false) {
    // A request that could not be started has no id to register; the library's error becomes the
    // exception.
    if (msgid < 0) return LDAPerror(ld);
    self->st.answers.expect(msgid, reader);
    // After expect(), which replaces the whole entry and would set the response flag back to
    // false.
    if (response) self->st.answers.respond(msgid);
    return PyLong_FromLong(msgid);
}

PyObject* pump_whoami(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    PumpObject* self = as_pump(self_obj);
    ControlOptions options;
    bool response = false;
    if (!PyArg_ParseTuple(args, ":whoami")) return nullptr;
    if (!parse_control_keywords(kwargs, "whoami", &options.controls, &response)) return nullptr;
    if (!check_open(self)) return nullptr;
    LDAP* ld = session_of(self);
    if (!ld) return nullptr;
    // Lives until the function returns, so it spans both the start of the request and the
    // registration of its answer.
    LoggedStart log(as_connection(self->connection), "whoami");
    return started(self, ld, ldap_whoami(ld, options.controls.get()), read_whoami, response);
}

// The answer of a request started on the connection (its own start calls) is to be an
// ldap.Result: response=True of the coroutines.
PyObject* pump_respond(PyObject* self_obj, PyObject* args) {
    PumpObject* self = as_pump(self_obj);
    int msgid;
    if (!PyArg_ParseTuple(args, "i:respond", &msgid)) return nullptr;
    // Works for an id that has no entry yet: one is made with no reader, and the answer is then
    // read by its response type. It has to be called before the final answer is collected, as that
    // decides the form of the value.
    self->st.answers.respond(msgid);
    Py_RETURN_NONE;
}

PyObject* pump_passwd(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    PumpObject* self = as_pump(self_obj);
    PasswdArgs passwd;
    if (!passwd.parse(args, kwargs, "passwd")) return nullptr;
    if (!check_open(self)) return nullptr;
    LDAP* ld = session_of(self);
    if (!ld) return nullptr;
    // Of the arguments only the user is given to the log, not the passwords.
    LoggedStart log(as_connection(self->connection), "passwd", passwd.user.data);
    int msgid = ldap_passwd(ld, passwd.user.get(), passwd.oldpw.get(), passwd.newpw.get(),
                            passwd.control.controls.get());
    // The reader depends on whether this request set a password itself, since the answer to a
    // Password Modify may bring one that the server made up.
    return started(self, ld, msgid, passwd_reader(passwd.sets_password()),
                   passwd.control.response != 0);
}

PyObject* pump_extop(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    PumpObject* self = as_pump(self_obj);
    ExtopArgs extop;
    if (!extop.parse(args, kwargs, "extop")) return nullptr;
    if (!check_open(self)) return nullptr;
    LDAP* ld = session_of(self);
    if (!ld) return nullptr;
    LoggedStart log(as_connection(self->connection),
                    OpTarget{"extop", nullptr, -1, nullptr, "oid", extop.oid.text});
    // The answer's reader is the general one: the OID and value are not interpreted here, and what
    // comes back is up to read_extop.
    return started(self, ld,
                   ldap_extop(ld, extop.oid.text, extop.value.get(), extop.control.controls.get()),
                   read_extop, extop.control.response != 0);
}

PyObject* pump_abandon(PyObject* self_obj, PyObject* args) {
    PumpObject* self = as_pump(self_obj);
    int msgid;
    if (!PyArg_ParseTuple(args, "i:abandon", &msgid)) return nullptr;
    // Done even on a closed pump, so that what was kept for the request goes in any case.
    self->st.answers.forget(msgid);
    // With the pump closed there is nothing left to abandon, so this is a quiet None and not an
    // error: a coroutine cancelled during the close may still call it.
    if (!self->st.pump) Py_RETURN_NONE;
    LDAP* ld = session_of(self);
    if (!ld) return nullptr;
    // The log's pending record is dropped as well, since no answer will come to end it.
    forget_started(as_connection(self->connection), msgid);
    if (ldap_abandon(ld, msgid) == -1) return LDAPerror(ld);
    Py_RETURN_NONE;
}

PyObject* pump_cursor(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    PumpObject* self = as_pump(self_obj);
    TextArg base("base"), filter("filterstr");
    int scope, attrsonly = 0, page_size = 0;
    PyObject* attrlist = Py_None;
    ControlsArg controls;
    if (!PyArg_ParseTuple(args, "O&iO&|Oii:cursor", text_converter, &base, &scope, text_converter,
                          &filter, &attrlist, &attrsonly, &page_size))
        return nullptr;
    // No response flag is accepted (the null): a stream hands out batches, and its final controls
    // are read through cursor_controls().
    if (!parse_control_keywords(kwargs, "cursor", &controls, nullptr)) return nullptr;
    if (page_size < 0) {
        PyErr_SetString(PyExc_ValueError, "page_size cannot be negative");
        return nullptr;
    }
    if (!check_open(self)) return nullptr;
    LDAP* ld = session_of(self);
    if (!ld) return nullptr;
    AttrList attrs;
    // Has to outlive the call below, which is given pointers into it.
    if (!attrlist_to_array(attrlist, attrs)) return nullptr;
    // The first request goes out at once; no wait is bounded here (the loop's own timeouts do).
    LDAPSearchCursor* cursor = ldap_search_cursor(ld, base.text, scope, filter.text,
                                                  attrs.array(), attrsonly, page_size, nullptr,
                                                  controls.get());
    if (!cursor) return LDAPerror(ld);
    // A cursor number, not a message id. The caller asks cursor_due() for the id to wait on, which
    // may be a different one for every page.
    return PyLong_FromLong(self->st.answers.add_cursor(cursor));
}

// A watching search (sync_iter, persistent_search_iter): a streamed search whose batches come
// as the items of convert/sync.
PyObject* start_watch_cursor(PumpObject* self, WatchMode mode, const TextArg& base, int scope,
                             const TextArg& filter, PyObject* attrlist, ControlsArg&& controls,
                             std::optional<std::string> cookie, PyObject* cookie_obj,
                             int change_bits, bool changes_only) {
    if (!check_open(self)) return nullptr;
    LDAP* ld = session_of(self);
    if (!ld) return nullptr;
    // Looked up before anything is sent, so that a failure here leaves no search running.
    SyncNames* names = sync_names(self->state);
    if (!names) return nullptr;
    AttrList attrs;
    if (!attrlist_to_array(attrlist, attrs)) return nullptr;
    // On the heap because it outlives this call: the watch keeps it, and watch_restart() uses it
    // to send the same search again without the cookie.
    auto request = std::make_unique<WatchRequest>();
    if (!request->init(mode, base.text, scope, filter.text, attrs.array(), std::move(controls),
                       std::move(cookie), change_bits, changes_only, nullptr))
        return nullptr;
    // No wait is bounded here (the loop's own timeouts do).
    LDAPSearchCursor* cursor = request->start(ld, false);
    // On failure the request is released here with the unique_ptr. On success both it and the
    // cursor pass to the answers object, which closes the cursor.
    if (!cursor) return LDAPerror(ld);
    return PyLong_FromLong(self->st.answers.add_watch(cursor, std::move(request), names,
                                                      cookie_obj));
}

PyObject* pump_sync_cursor(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"base", "scope", "filterstr", "attrlist", "cookie",
                                           "persist", "controls", nullptr};
    TextArg base("base"), filter("filterstr");
    int scope, persist = 0;
    PyObject* attrlist = Py_None;
    PyObject* cookie_obj = Py_None;
    ControlsArg controls;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&iO&|O$OpO&:sync_cursor",
                                     const_cast<char**>(keywords), text_converter, &base, &scope,
                                     text_converter, &filter, &attrlist, &cookie_obj, &persist,
                                     controls_converter, &controls))
        return nullptr;
    // The cookie is needed twice: as bytes of its own for the request, and as the caller's object
    // for the converter. Hence the conversion by hand and not by an O& in the format.
    std::optional<std::string> cookie;
    if (!cookie_converter(cookie_obj, &cookie)) return nullptr;
    // The last two values, no change bits and changes only, matter to persistent searches and are
    // mere fillers here.
    return start_watch_cursor(as_pump(self_obj),
                              persist ? WatchMode::kRefreshAndPersist : WatchMode::kRefreshOnly,
                              base, scope, filter, attrlist, std::move(controls),
                              std::move(cookie), cookie_obj, 0, true);
}

PyObject* pump_psearch_cursor(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"base", "scope", "filterstr", "attrlist", "changes",
                                           "changes_only", "controls", nullptr};
    TextArg base("base"), filter("filterstr");
    int scope, changes_only = 1;
    // All four kinds of change unless the caller names some; the converter writes here only when
    // `changes` is given.
    int change_bits = LDAP_CHANGE_ADD | LDAP_CHANGE_DELETE | LDAP_CHANGE_MODIFY | LDAP_CHANGE_MODDN;
    PyObject* attrlist = Py_None;
    ControlsArg controls;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&iO&|O$O&pO&:psearch_cursor",
                                     const_cast<char**>(keywords), text_converter, &base, &scope,
                                     text_converter, &filter, &attrlist, changes_converter,
                                     &change_bits, &changes_only, controls_converter, &controls))
        return nullptr;
    // This mode has no cookie: nullopt goes to the request and None to the converter.
    return start_watch_cursor(as_pump(self_obj), WatchMode::kPersistentSearch, base, scope,
                              filter, attrlist, std::move(controls), std::nullopt, Py_None,
                              change_bits, changes_only != 0);
}

PyObject* pump_sync_finish(PyObject* self_obj, PyObject* args) {
    PumpObject* self = as_pump(self_obj);
    int id;
    if (!PyArg_ParseTuple(args, "i:sync_finish", &id)) return nullptr;
    // Needs no open session, since it works on what the cursor has already received. After close()
    // the cursors are gone and the list is empty.
    return self->st.answers.watch_finish(self->state, id);
}

PyObject* pump_sync_restart(PyObject* self_obj, PyObject* args) {
    PumpObject* self = as_pump(self_obj);
    int id;
    if (!PyArg_ParseTuple(args, "i:sync_restart", &id)) return nullptr;
    // Unlike sync_finish(), this sends a request, so both the pump and the session must be there.
    if (!check_open(self)) return nullptr;
    LDAP* ld = session_of(self);
    if (!ld) return nullptr;
    return self->st.answers.watch_restart(ld, id);
}

// Starts Cancel (RFC 3909) of request msgid; its answer is read as extop's.
PyObject* pump_cancel(PyObject* self_obj, PyObject* args) {
    PumpObject* self = as_pump(self_obj);
    int msgid;
    if (!PyArg_ParseTuple(args, "i:cancel", &msgid)) return nullptr;
    if (!check_open(self)) return nullptr;
    LDAP* ld = session_of(self);
    if (!ld) return nullptr;
    // The request being cancelled keeps its registration, in contrast to abandon(): it is still to
    // be answered under its own id, while the id returned here is the Cancel's.
    return started(self, ld, ldap_cancel(ld, msgid), read_extop);
}

// The message id whose answer the cursor waits for next (registered for collect()), 0 at its end.
PyObject* pump_cursor_due(PyObject* self_obj, PyObject* args) {
    PumpObject* self = as_pump(self_obj);
    int id;
    if (!PyArg_ParseTuple(args, "i:cursor_due", &id)) return nullptr;
    if (!check_open(self)) return nullptr;
    // A cursor already closed reads as one at its end. This comes before the session is looked at,
    // so it does not depend on the connection.
    if (!self->st.answers.has_cursor(id)) return PyLong_FromLong(0);
    LDAP* ld = session_of(self);
    if (!ld) return nullptr;
    int msgid = self->st.answers.cursor_due(id);
    if (msgid < 0) return LDAPerror(ld);
    return PyLong_FromLong(msgid);
}

PyObject* pump_cursor_controls(PyObject* self_obj, PyObject* args) {
    PumpObject* self = as_pump(self_obj);
    int id;
    if (!PyArg_ParseTuple(args, "i:cursor_controls", &id)) return nullptr;
    // Neither the pump nor the session is checked: an unknown or closed cursor gives an empty
    // list.
    return self->st.answers.cursor_controls(id);
}

// The next page of a paged search asked for now (registered for collect()): its message id, 0
// when none is in flight.
PyObject* pump_cursor_ahead(PyObject* self_obj, PyObject* args) {
    PumpObject* self = as_pump(self_obj);
    int id;
    if (!PyArg_ParseTuple(args, "i:cursor_ahead", &id)) return nullptr;
    // Asking ahead is only an optimization, so a closed pump or a missing connection means
    // "nothing in flight" and not an exception.
    if (!self->st.pump || !self->connection) return PyLong_FromLong(0);
    return PyLong_FromLong(self->st.answers.cursor_ahead(id));
}

PyObject* pump_cursor_close(PyObject* self_obj, PyObject* args) {
    PumpObject* self = as_pump(self_obj);
    int id;
    if (!PyArg_ParseTuple(args, "i:cursor_close", &id)) return nullptr;
    // Allowed after close() too: the cursors were ended there, and an unknown number is ignored.
    self->st.answers.close_cursor(id);
    Py_RETURN_NONE;
}

// ---- collect --------------------------------------------------------------------------------------

// The value of a job's outcome, or null with the exception set.
PyObject* job_value(PumpObject* self, JobSlot& slot) {
    if (slot.kind == JobSlot::kOpen) {
        // Logged here and not in the job, since the job runs without the interpreter lock. Success
        // and failure both pass through this line.
        log_connect(self->state, slot.target, slot.ld, slot.ld ? nullptr : &slot.open_failure,
                    slot.ms);
        if (!slot.ld) return open_failed(self->state, slot.open_failure);
        // The session leaves the slot, whose destructor would otherwise unbind it under the new
        // connection.
        PyObject* conn = new_connection(self->module, std::exchange(slot.ld, nullptr));
        if (!conn) return nullptr;
        // Takes a second reference: one stays with the pump for its later requests, the other is
        // returned to the caller.
        Py_XSETREF(self->connection, new_ref(conn));
        return conn;
    }
    // A SASL bind asked for its final answer: its controls, with the failure or in the Result.
    LDAP* ld = self->connection ? as_connection(self->connection)->ldap : nullptr;
    LDAPMessage* final = ldap_last_message(slot.answer);
    PyRef controls;
    if (final) {
        // Made before any failure is raised below, so that no exception is pending while the
        // controls are converted.
        controls.reset(message_controls(ld, final));
        if (!controls) return nullptr;
    }
    if (slot.code != LDAP_SUCCESS) {
        // Raised from the copy the job took on its own thread; this thread's error state knows
        // nothing of the failure.
        LDAPerror_state(self->state, slot.error);
        return controls ? attach_controls(controls.get()) : nullptr;
    }
    if (slot.kind == JobSlot::kStartTls && self->connection)
        log_tls(self->state, as_connection(self->connection)->ldap, "StartTLS");
    if (slot.response) {
        // Without a final message the Result still has a list of controls, an empty one, and
        // message id 0.
        if (!controls) controls.reset(PyList_New(0));
        if (!controls) return nullptr;
        return make_result(self->state, LDAP_RES_BIND, Py_None, final ? ldap_msgid(final) : 0,
                           controls.get(), nullptr);
    }
    Py_RETURN_NONE;
}

// One item as (key, done, value, error); null only when even that cannot be made.
PyObject* item_tuple(PumpObject* self, LDAP* ld, LDAPPumped& item, int& key) {
    PyRef value;
    // `key` tells jobs from requests by sign: job 2 gives -2, a request with message id 7 gives 7.
    key = item.job ? -item.job : item.msgid;
    if (item.job) {
        auto it = self->st.jobs.find(item.job);
        // No exception is set, and pump_collect() takes that as an item to skip, not as an error.
        if (it == self->st.jobs.end()) return nullptr;  // nobody waits for it
        // Taken out of the map before the conversion, so the job is answered once even if making
        // its value fails.
        std::shared_ptr<JobSlot> slot = std::move(it->second);
        self->st.jobs.erase(it);
        value.reset(job_value(self, *slot));
        // Checked after job_value(), which sets the connection: a successful open finds it here
        // already.
        if (self->connection)
            log_answer(as_connection(self->connection), key, true, slot->code, 0);
    } else {
        bool hand_over;
        value.reset(self->st.answers.take(self->state, ld, item, hand_over));
        // Null either way, but with an exception set it ends the collect, and without one the item
        // is only passed over.
        if (!hand_over) return nullptr;
    }
    PyRef error;
    // A failed operation does not fail the collect: its exception becomes the fourth element. A
    // search under id 7 that fails gives (7, True, None, exception), while the other items still
    // come through.
    if (!value) error.reset(take_raised());
    return Py_BuildValue("(iOOO)", key, item.done ? Py_True : Py_False,
                         value ? value.get() : Py_None, error ? error.get() : Py_None);
}

PyObject* pump_collect(PyObject* self_obj, PyObject*) {
    PumpObject* self = as_pump(self_obj);
    PumpState& st = self->st;
    PyRef out(PyList_New(0));
    if (!out) return nullptr;
    // A closed pump gives no flags and no items rather than an exception, so a late wakeup of the
    // loop needs no special case.
    if (!st.pump) return Py_BuildValue("(iO)", 0, out.get());
    int flags = ldap_pump_collect(st.pump, st.items);
    // Null until the open has been collected; the loop sets it once an item has brought the
    // connection.
    LDAP* ld = self->connection ? as_connection(self->connection)->ldap : nullptr;
    size_t i = 0;
    for (; i < st.items.size(); ++i) {
        LDAPPumped& item = st.items[i];
        if (!item.job && !ld) {  // cannot be: requests follow the open
            ldap_msgfree(item.chain);
            continue;
        }
        int key;
        PyRef entry(item_tuple(self, ld, item, key));
        if (!entry) {
            // Distinguishes the two meanings of a null entry: an exception stops the loop with `i`
            // still on this item, and no exception means there was nothing to hand over.
            if (PyErr_Occurred()) break;
            continue;
        }
        if (PyList_Append(out.get(), entry.get()) != 0) break;
        // Opened by this very take: the requests after it belong to the new session.
        if (item.job && !ld && self->connection) ld = as_connection(self->connection)->ldap;
    }
    // True only after a break, as the loop otherwise runs `i` to the end. Items before `i` are
    // finished with; those from `i` on may still own a chain.
    if (i < st.items.size()) {
        // Out of memory: what is left is released, and its waiters hear of it from the error.
        for (size_t j = i; j < st.items.size(); ++j) ldap_msgfree(st.items[j].chain);
        st.items.clear();
        return nullptr;
    }
    // Empties the buffer but keeps its capacity for the next collect.
    st.items.clear();
    if (self->connection) drain_trace(as_connection(self->connection));
    return Py_BuildValue("(iO)", flags, out.get());
}

PyObject* pump_flush(PyObject* self_obj, PyObject*) {
    PumpObject* self = as_pump(self_obj);
    // Zero flags when the pump is closed, as collect() gives.
    return PyLong_FromLong(self->st.pump ? ldap_pump_flush(self->st.pump) : 0);
}

// What the loop watches once the session is open: ([descriptors to read], [to write]).
PyObject* pump_watched(PyObject* self_obj, PyObject*) {
    PumpObject* self = as_pump(self_obj);
    if (!check_open(self)) return nullptr;
    std::vector<int> reads, writes;
    ldap_pump_sockets(self->st.pump, reads, writes);
    auto to_list = [](const std::vector<int>& fds) -> PyObject* {
        PyRef list(PyList_New(static_cast<Py_ssize_t>(fds.size())));
        if (!list) return nullptr;
        for (size_t i = 0; i < fds.size(); ++i) {
            PyObject* fd = PyLong_FromLong(fds[i]);
            if (!fd) return nullptr;
            // Takes over the reference to `fd`, so there is nothing to release. On the early
            // return above, the list goes with its unfilled places still null, which Python
            // allows.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), fd);
        }
        return list.release();
    };
    PyRef read_list(to_list(reads)), write_list(to_list(writes));
    if (!read_list || !write_list) return nullptr;
    // The tuple takes references of its own; the two PyRefs give theirs back on return.
    return PyTuple_Pack(2, read_list.get(), write_list.get());
}

// The exception of a result code, as an object, for ldap.aio to raise in its own waiters.
PyObject* pump_failure(PyObject* self_obj, PyObject* args) {
    PumpObject* self = as_pump(self_obj);
    int code;
    const char* info = "";
    if (!PyArg_ParseTuple(args, "i|s:failure", &code, &info)) return nullptr;
    // 0 is success and has no exception, so the valid codes run from 1 to kErrorTableSize - 1.
    if (code <= 0 || code >= kErrorTableSize) {
        PyErr_SetString(PyExc_ValueError, "not a result code");
        return nullptr;
    }
    // Raised and taken back at once, so that the object is built the same way as for a failure
    // that really is raised.
    LDAPerror_code(self->state, code, info);
    return take_raised();
}

PyObject* pump_get_connection(PyObject* self_obj, void*) {
    PumpObject* self = as_pump(self_obj);
    // None before the open is collected and again after close(). The caller gets a new reference
    // in both cases.
    return new_ref(self->connection ? self->connection : Py_None);
}

// Methods that take keywords need the cast: the table's field has the two-argument signature, and
// METH_KEYWORDS tells Python to call with three. The part of a docstring before `--` is what
// Python shows as the signature, so it has to be kept in step with the parsing above.
PyMethodDef pump_methods[] = {
    {"fileno", guarded<pump_fileno>, METH_NOARGS,
     "fileno($self, /)\n--\n\nThe descriptor that is readable while answers wait to be taken."},
    {"collect", guarded<pump_collect>, METH_NOARGS,
     "collect($self, /)\n--\n\nReads and sends what can move now, without waiting: (flags, items),\n"
     "each item (key, done, value, error)."},
    {"flush", guarded<pump_flush>, METH_NOARGS,
     "flush($self, /)\n--\n\nSends the requests started since the last flush; the collect flags."},
    {"watched", guarded<pump_watched>, METH_NOARGS,
     "watched($self, /)\n--\n\nThe descriptors to watch: ([for reading], [for writing])."},
    {"close", guarded<pump_close>, METH_NOARGS,
     "close($self, /)\n--\n\nStops the pump's thread and waits for it. Does not unbind."},
    {"open", reinterpret_cast<PyCFunction>(guarded_kw<pump_open>), METH_VARARGS | METH_KEYWORDS,
     "open($self, host, port=None, /, *, timeout=None, cafile=None, certfile=None, keyfile=None,"
     " verify=True, server_name=None, referrals=True, max_outstanding=64, op_timeout=None,"
     " keepalive=None)\n--\n\n"
     "Opens the session, as ldap.open, as a job."},
    {"start_tls", guarded<pump_start_tls>, METH_NOARGS, "start_tls($self, /)\n--\n\nStartTLS, as a job."},
    {"sasl_bind", reinterpret_cast<PyCFunction>(guarded_kw<pump_sasl_bind>),
     METH_VARARGS | METH_KEYWORDS,
     "sasl_bind($self, /, mechanism, user=None, password=None, authzid=None, realm=None, *,"
     " min_ssf=None, max_ssf=None, canonicalize=True, controls=(), response=False)\n--\n\n"
     "A SASL bind, as a job."},
    {"whoami", reinterpret_cast<PyCFunction>(guarded_kw<pump_whoami>),
     METH_VARARGS | METH_KEYWORDS,
     "whoami($self, /, *, controls=(), response=False)\n--\n\nStarts Who am I?."},
    {"respond", guarded<pump_respond>, METH_VARARGS,
     "respond($self, msgid, /)\n--\n\nThe answer of msgid comes as an ldap.Result."},
    {"passwd", reinterpret_cast<PyCFunction>(guarded_kw<pump_passwd>),
     METH_VARARGS | METH_KEYWORDS,
     "passwd($self, /, user=None, oldpw=None, newpw=None, *, controls=(), response=False)\n"
     "--\n\nStarts Password Modify."},
    {"extop", reinterpret_cast<PyCFunction>(guarded_kw<pump_extop>), METH_VARARGS | METH_KEYWORDS,
     "extop($self, /, oid, value=None, *, controls=(), response=False)\n--\n\n"
     "Starts an extended operation."},
    {"failure", guarded<pump_failure>, METH_VARARGS,
     "failure($self, code, info='', /)\n--\n\nThe exception of a result code, not raised."},
    {"abandon", guarded<pump_abandon>, METH_VARARGS,
     "abandon($self, msgid, /)\n--\n\nAbandons a request and forgets its answer."},
    {"cursor", reinterpret_cast<PyCFunction>(guarded_kw<pump_cursor>),
     METH_VARARGS | METH_KEYWORDS,
     "cursor($self, base, scope, filterstr, attrlist=None, attrsonly=0, page_size=0, /, *,"
     " controls=())\n--\n\n"
     "Starts a streamed search; its number."},
    {"sync_cursor", reinterpret_cast<PyCFunction>(guarded_kw<pump_sync_cursor>),
     METH_VARARGS | METH_KEYWORDS,
     "sync_cursor($self, base, scope, filterstr, attrlist=None, *, cookie=None, persist=False,"
     " controls=())\n--\n\nStarts a content synchronization search; its cursor number."},
    {"psearch_cursor", reinterpret_cast<PyCFunction>(guarded_kw<pump_psearch_cursor>),
     METH_VARARGS | METH_KEYWORDS,
     "psearch_cursor($self, base, scope, filterstr, attrlist=None, *,"
     " changes=('add', 'delete', 'modify', 'moddn'), "
     "changes_only=True, controls=())\n--\n\nStarts a persistent search; its cursor number."},
    {"sync_finish", guarded<pump_sync_finish>, METH_VARARGS,
     "sync_finish($self, cursor, /)\n--\n\nThe items of a watching search's end in success."},
    {"sync_restart", guarded<pump_sync_restart>, METH_VARARGS,
     "sync_restart($self, cursor, /)\n--\n\nAfter e-syncRefreshRequired: the search sent again"
     " from no cookie and its reset items, or None when it had no cookie."},
    {"cancel", guarded<pump_cancel>, METH_VARARGS,
     "cancel($self, msgid, /)\n--\n\nStarts Cancel of a request; the Cancel's message id."},
    {"cursor_controls", guarded<pump_cursor_controls>, METH_VARARGS,
     "cursor_controls($self, cursor, /)\n--\n\nThe final controls of an ended streamed search."},
    {"cursor_due", guarded<pump_cursor_due>, METH_VARARGS,
     "cursor_due($self, cursor, /)\n--\n\nThe message id its next entries come under, 0 at the end."},
    {"cursor_ahead", guarded<pump_cursor_ahead>, METH_VARARGS,
     "cursor_ahead($self, cursor, /)\n--\n\nAsks for the next page now; its message id, 0 when none."},
    {"cursor_close", guarded<pump_cursor_close>, METH_VARARGS,
     "cursor_close($self, cursor, /)\n--\n\nEnds a streamed search."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter, so the attribute is read-only.
PyGetSetDef pump_getset[] = {
    {"connection", guarded<pump_get_connection>, nullptr,
     "The ldap.Connection whose answers this pump collects, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no tp_init: pump_new() sets up everything. Traverse is required by the GC flag in the
// spec below.
PyType_Slot pump_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pump_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pump_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(pump_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pump_clear)},
    {Py_tp_methods, pump_methods},
    {Py_tp_getset, pump_getset},
    {Py_tp_doc, const_cast<char*>("What drives one ldap.aio connection: its collect, and its thread for what may block.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so the type that pump_new() passes to
// PyType_GetModule is this very one, which has the module attached.
PyType_Spec pump_spec = {
    "ldap._ldap._Pump",
    sizeof(PumpObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC
#if PY_VERSION_HEX >= 0x030A0000
        | Py_TPFLAGS_IMMUTABLETYPE
#endif
    ,
    pump_slots,
};

}  // namespace

// Created with its module, which PyType_GetModule in pump_new() relies on. The module state takes
// over the new reference; -1 means failure with the exception set.
int make_pump_type(PyObject* module, ModuleState* state) {
    PyObject* type = PyType_FromModuleAndSpec(module, &pump_spec, nullptr);
    if (!type) return -1;
    state->pump_type = reinterpret_cast<PyTypeObject*>(type);
    return 0;
}

}  // namespace ldapmodule
