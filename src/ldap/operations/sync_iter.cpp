// sync_iter and persistent_search_iter: watching changes as Python iterators over the library's
// search cursor, converted batch by batch (convert/sync) as they are taken.
#include "common/guard.hpp"
#include "connection/connection.hpp"
#include "convert/attrlist.hpp"
#include "convert/controls.hpp"
#include "convert/sync.hpp"
#include "module/errors.hpp"
#include "operations/operations.hpp"
#include "operations/shared_cursor.hpp"

#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace ldapmodule {

// The text up to the `--` line is in the form CPython reads as a signature, so its names and
// defaults have to follow the parsing in method_sync_iter.
const char sync_iter_doc[] =
    "sync_iter($self, /, base, scope, filterstr='(objectClass=*)', attrlist=None, *,\n"
    "          cookie=None, persist=False, timeout=None, controls=())\n--\n\n"
    "sync_iter(base, scope [,filterstr='(objectClass=*)' [,attrlist=None]]) -> iterator\n"
    "\n"
    "Content synchronization (RFC 4533): yield an ldap.SyncEvent for each change\n"
    "the server reports, in its order: 'add', 'modify', 'delete' or 'present' for\n"
    "an entry (attrs empty for the last two; dn None for a set of UUIDs),\n"
    "'refreshed' once the refresh has ended, 'reset' when the server cannot resume\n"
    "from the cookie (drop the copy: a full refresh follows). cookie resumes from\n"
    "a stored cookie (bytes). Each event's cookie, and the iterator's .cookie, is\n"
    "safe to store once the event has been handled. .present_phase says whether\n"
    "the refresh that ended ran a present phase: entries of the copy that got no\n"
    "'add', 'modify' or 'present' event since it began are gone. persist=False\n"
    "ends with the refresh; persist=True goes on with the changes as they happen.\n"
    "The server is read no faster than the events are taken. timeout bounds each\n"
    "wait, in seconds. Leaving the loop (break, close(), or releasing the\n"
    "iterator) ends the search with Cancel, or an abandon where the server\n"
    "refuses it; the connection goes on. A failure raises when the iteration\n"
    "reaches it; a message that does not decode is ldap.DECODING_ERROR for this\n"
    "search. controls are sent beside the sync request control; .controls holds\n"
    "the final result's controls once the search has ended (None before). While a\n"
    "thread waits in it, the connection's other blocking calls wait too: watch on\n"
    "a connection of its own.";

const char persistent_search_iter_doc[] =
    "persistent_search_iter($self, /, base, scope, filterstr='(objectClass=*)',\n"
    "                       attrlist=None, *, changes=('add', 'delete', 'modify',\n"
    "                       'moddn'), changes_only=True, timeout=None, controls=())\n--\n\n"
    "persistent_search_iter(base, scope [,filterstr='(objectClass=*)' [,attrlist=None]])\n"
    "    -> iterator\n"
    "\n"
    "A persistent search: yield an ldap.SyncEvent for each change of the kinds in\n"
    "changes, as it happens: kind 'add', 'delete', 'modify' or 'moddn' (with\n"
    "previous_dn when the server sends it), dn and attrs; uuid and cookie are\n"
    "None. changes_only=False first yields the entries there are, as 'present'.\n"
    "The iterator runs until closed; closing, timeout, controls and .controls are\n"
    "those of sync_iter.";

namespace {

// What the iterator holds besides its connection; made in place when the object is. Threads may
// share an iterator; one of them at a time takes a batch and converts it (`turn`), so that the
// events, and the cookies they carry, keep the server's order.
struct WatchState {
    // Null after the search has ended, while `items` may still hold events to hand out.
    SharedCursor cursor;
    PyObject* items = nullptr;  // the converted items of the current batch, or null
    Py_ssize_t next = 0;        // the next item of `items`
    bool closed = false;  // by close(), __exit__ or release: items not yet taken are dropped
    // Taken with the interpreter lock released and held until the batch is in `items`; see
    // watch_iter_next.
    std::mutex turn;
    WatchRequest request;
    std::optional<SyncConverter> converter;
    // Items go through it as they are taken, not as they are converted, so the cookie it holds
    // does not run ahead of the iteration.
    SyncPosition position;
    // A failure met after items that are still to be taken (a message that did not decode, a
    // refresh that could not be started again): raised once they have been.
    PyObject* kept_type = nullptr;
    PyObject* kept_value = nullptr;
    PyObject* kept_traceback = nullptr;
    // Releases neither `items` nor the cursor: end_cursor has to run before it. It drops Python
    // references, so the interpreter lock must be held.
    ~WatchState() {
        Py_XDECREF(kept_type);
        Py_XDECREF(kept_value);
        Py_XDECREF(kept_traceback);
    }
    // The type alone serves as the flag, since a fetched exception has a type even where its value
    // or traceback is null.
    bool keeps_failure() const { return kept_type != nullptr; }
    // Moves the pending exception out of the interpreter so that other Python calls can follow. It
    // overwrites the three fields without releasing them, so nothing may be kept at that point.
    void keep_raised() { PyErr_Fetch(&kept_type, &kept_value, &kept_traceback); }
    // Empties the fields as it raises, so the failure comes out once; the call after it finds no
    // failure and no cursor, and the iteration stops. The null it returns is for the caller to
    // pass on.
    PyObject* raise_kept() {
        PyErr_Restore(std::exchange(kept_type, nullptr), std::exchange(kept_value, nullptr),
                      std::exchange(kept_traceback, nullptr));
        return nullptr;
    }
};

struct WatchIterObject {
    PyObject_HEAD
    PyObject* connection;  // the connection (owned)
    // Comes from the connection's module state and is not released in dealloc.
    SyncNames* names;
    WatchState state;
    PyObject* controls;  // the final result's controls once ended (owned), else null
};

LDAPObject* connection_of(WatchIterObject* it) { return as_connection(it->connection); }

WatchMode mode_of(WatchIterObject* it) { return it->state.request.mode(); }

// Ends the search. A close (`closing`) drops the items left and wakes a thread waiting inside,
// with USER_CANCELLED, as does a search ended for a message that did not decode (`stop`); at the
// search's own end the items already converted are still handed out.
void end_cursor(WatchIterObject* it, bool closing = true, bool stop = false) {
    WatchState& st = it->state;
    if (closing) {
        // Set before anything that can let another thread run: clearing the list may run
        // destructors and ending the cursor may release the interpreter lock. A thread coming back
        // from the library must already see the flag.
        st.closed = true;
        Py_CLEAR(st.items);
    }
    // A search still running is cancelled, which waits (bounded) for the server.
    st.cursor.end(closing || stop);
}

// Each pass hands out waiting items first, then raises a kept failure, then stops if the cursor is
// gone, and asks the library for a batch when none of these applied. This order lets events
// converted before an end or a failure still reach the caller. Null with no exception set is
// StopIteration.
PyObject* watch_iter_next(PyObject* self_obj) {
    auto* it = reinterpret_cast<WatchIterObject*>(self_obj);
    WatchState& st = it->state;
    const WatchMode mode = mode_of(it);
    for (;;) {
        // `next` moves on before the item is passed, so an item that gives no event is skipped and
        // the loop tries the one after it. The bounds are read again each time because another
        // thread may have taken items or closed the iterator.
        while (st.items && st.next < PyList_GET_SIZE(st.items)) {
            PyObject* item = PyList_GET_ITEM(st.items, st.next++);
            if (PyObject* event = st.position.pass(it->names, mode, item)) return event;
        }
        Py_CLEAR(st.items);
        LDAPObject* conn = connection_of(it);
        if (st.keeps_failure()) return st.raise_kept();
        if (!st.cursor) return nullptr;  // the end: StopIteration
        if (not_valid(conn)) {
            end_cursor(it);
            return nullptr;
        }
        // Kept to compare after the wait: if st.cursor holds something else by then, another
        // thread has ended this search.
        LDAPSearchCursor* cursor = st.cursor.get();
        LDAPMessage* chain = nullptr;
        int rc;
        int code = 0;
        // Declared outside the block below so that it stays held through conversion and
        // take_batch, to the end of this pass. Locking is deferred because the thread holding it
        // needs the interpreter lock to convert; waiting for it before that lock is released would
        // deadlock.
        std::unique_lock<std::mutex> turn(st.turn, std::defer_lock);
        // Counted while the interpreter lock is still held, so a close from another thread finds
        // this thread inside and parks the cursor instead of freeing it under the call.
        st.cursor.enter();
        {
            BlockingCall blocking(conn);
            if (blocking) {
                // Another thread may end the search while this one waits here. The cursor is then
                // parked, not closed, because this thread is already counted, so the pointer is
                // still valid for the call below.
                turn.lock();
                rc = ldap_cursor_next(cursor, &chain);
            } else {
                rc = -2;  // refused, error raised
            }
        }
        PyObject* raised = nullptr;
        bool restart = false;
        // The error is read before leave(), which may close a parked cursor and so call the
        // library again from this thread.
        if (rc == -1) {
            code = ldap_get_thread_error(conn->ldap).code;
            // e-syncRefreshRequired to a search that resumed from a cookie: a refresh from
            // nothing follows at once. To one from nothing it is a failure like any other.
            restart = code == LDAP_SYNC_REFRESH_REQUIRED && mode != WatchMode::kPersistentSearch &&
                      st.request.has_cookie() && !st.closed;
            if (!restart) raised = LDAPerror(conn->ldap);
        }
        if (rc == 1 && st.closed) {
            ldap_msgfree(chain);  // closed by another thread as it came back: the close wins
            chain = nullptr;
            raised = LDAPerror_code(conn->state, LDAP_USER_CANCELLED, "the search was closed");
            rc = -1;
            restart = false;
        }
        // May close a cursor ended meanwhile, so `cursor` must not be passed to the library after
        // this unless `ours` is true. An exception already set survives the call.
        st.cursor.leave();
        bool ours = st.cursor.get() == cursor;
        if (restart) {
            if (!ours) continue;  // closed meanwhile
            // Ends the refused search without marking the iterator closed, so items not yet taken
            // stay and the loop can go on with a new search.
            end_cursor(it, false);
            // Dropping the cookie makes the next request a refresh from nothing. It also keeps
            // this from looping: has_cookie() is then false, so a second refusal of the same kind
            // is raised. The reset is queued before the new search starts, ahead of that search's
            // events.
            PyRef reset(st.request.drop_cookie() ? st.converter->reset() : nullptr);
            if (!reset || !take_batch(st.items, st.next, reset.release())) return nullptr;
            st.cursor.start(st.request.start(conn->ldap));
            if (!st.cursor) {
                // The reset is handed out first; the failure ends the iteration after it.
                LDAPerror(conn->ldap);
                st.keep_raised();
            }
            continue;
        }
        if (ours && rc == 0) {
            std::vector<LDAPControl> found;
            // Read while the cursor is still open, as end_cursor below may close it. Controls that
            // cannot be read count as none, and the search still ends normally.
            if (ldap_cursor_controls(cursor, &found) != LDAP_SUCCESS) found.clear();
            if (!it->controls) it->controls = controls_to_list(found);
            // finish() gives the last items the final result calls for. It is skipped when the
            // control list could not be built, and `more` is then null with that exception set.
            PyObject* more = it->controls ? st.converter->finish(found) : nullptr;
            end_cursor(it, false);
            // Null has two meanings here: with an exception set it is a Python failure, without
            // one the final result did not decode and why() gives the text.
            if (!more) {
                if (PyErr_Occurred()) return nullptr;
                return LDAPerror_code(conn->state, LDAP_DECODING_ERROR, st.converter->why());
            }
            // The cursor is gone by now, so the next pass hands out these items and the one after
            // them stops the iteration.
            if (!take_batch(st.items, st.next, more)) return nullptr;
            continue;
        }
        // A failure of this search (-1) ends it, but items already converted stay for later calls.
        // A refused call (-2) leaves the cursor alone, so the iterator can be tried again. If
        // another thread ended the search, there is nothing left to end here.
        if (rc < 0) {
            if (ours && rc == -1) end_cursor(it, false);
            return raised;
        }
        if (rc == 0) {
            if (ours) end_cursor(it, false);
            continue;  // what another thread's batch left, else the end
        }
        // Runs with the interpreter lock and `turn` both held, so a later batch cannot be
        // converted or queued ahead of this one.
        PyObject* more = st.converter->convert(conn->ldap, chain);
        if (!more) {
            // Here the items left are dropped too and the iterator counts as closed; a message
            // that does not decode takes the gentler path below.
            end_cursor(it);
            return nullptr;
        }
        // Checked again because the earlier test was made before the conversion. Queuing now would
        // bring back items on an iterator whose close had just cleared them.
        if (st.closed) {
            // Closed while the items were converted.
            Py_DECREF(more);
            return LDAPerror_code(conn->state, LDAP_USER_CANCELLED, "the search was closed");
        }
        if (st.converter->broken()) {
            // The search cannot be followed past what did not decode: ended now, and the
            // failure raised once the events before it are taken.
            LDAPerror_code(conn->state, LDAP_DECODING_ERROR, st.converter->why());
            // Set aside before the cursor is ended and `more` is queued, since neither should run
            // with an exception pending. With two events in `more`, the next two calls return
            // them, the third raises this failure and a fourth stops.
            st.keep_raised();
            // Keeps the items but cancels, because the server may still be sending.
            end_cursor(it, false, true);
        }
        if (!take_batch(st.items, st.next, more)) {
            end_cursor(it);
            return nullptr;
        }
    }
}

// Closing again does nothing further: the items are already null and the cursor's end() returns at
// once. A thread waiting in __next__ is woken by the cancel and raises USER_CANCELLED.
PyObject* watch_iter_close(PyObject* self_obj, PyObject*) {
    end_cursor(reinterpret_cast<WatchIterObject*>(self_obj));
    Py_RETURN_NONE;
}

PyObject* watch_iter_enter(PyObject* self_obj, PyObject*) {
    Py_INCREF(self_obj);
    return self_obj;
}

// The exception arguments are ignored, and False lets an exception from the with block go on.
PyObject* watch_iter_exit(PyObject* self_obj, PyObject*) {
    end_cursor(reinterpret_cast<WatchIterObject*>(self_obj));
    Py_RETURN_FALSE;
}

// The type is read first and released last, because a heap type is kept alive by its instances and
// is still needed while the object is freed.
void watch_iter_dealloc(PyObject* self_obj) {
    auto* it = reinterpret_cast<WatchIterObject*>(self_obj);
    PyTypeObject* type = Py_TYPE(self_obj);
    // Untracked before any field goes, so that a collection started by what follows does not
    // traverse an object half torn down.
    PyObject_GC_UnTrack(self_obj);
    // A thread inside __next__ holds a reference to the iterator, so none can be inside now and
    // the cursor is closed here instead of being parked. This may wait on the server, and has to
    // come before the state is destroyed and the connection released.
    end_cursor(it);
    it->state.~WatchState();
    Py_CLEAR(it->connection);
    Py_CLEAR(it->controls);
    PyObject_GC_Del(self_obj);
    Py_DECREF(type);
}

// The type is visited because each instance of a heap type owns a reference to it. Py_VISIT passes
// over null, which `items` and `controls` may be.
int watch_iter_traverse(PyObject* self_obj, visitproc visit, void* arg) {
    auto* it = reinterpret_cast<WatchIterObject*>(self_obj);
    Py_VISIT(Py_TYPE(self_obj));
    Py_VISIT(it->connection);
    Py_VISIT(it->state.items);
    Py_VISIT(it->controls);
    return 0;
}

PyObject* watch_iter_get_controls(PyObject* self_obj, void*) {
    PyObject* controls = reinterpret_cast<WatchIterObject*>(self_obj)->controls;
    if (!controls) Py_RETURN_NONE;
    Py_INCREF(controls);
    return controls;
}

// Until an event changes it, this is the cookie object the caller passed to sync_iter, so storing
// it before the first event loses nothing.
PyObject* watch_iter_get_cookie(PyObject* self_obj, void*) {
    PyObject* cookie = reinterpret_cast<WatchIterObject*>(self_obj)->state.position.cookie.get();
    if (!cookie) cookie = Py_None;
    Py_INCREF(cookie);
    return cookie;
}

PyObject* watch_iter_get_present_phase(PyObject* self_obj, void*) {
    return PyBool_FromLong(reinterpret_cast<WatchIterObject*>(self_obj)->state.position.present_phase);
}

PyGetSetDef sync_iter_getset[] = {
    {"controls", guarded<watch_iter_get_controls>, nullptr,
     PyDoc_STR("The final result's controls once the search has ended, else None."), nullptr},
    {"cookie", guarded<watch_iter_get_cookie>, nullptr,
     PyDoc_STR("The newest cookie whose events have all been yielded (bytes), or None: the\n"
               "value to store and pass back as cookie= to resume."),
     nullptr},
    {"present_phase", guarded<watch_iter_get_present_phase>, nullptr,
     PyDoc_STR("Whether the refresh that ended last ran a present phase: entries that got no\n"
               "'add', 'modify' or 'present' event since it began (or since a 'reset') are gone."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No cookie or present_phase here: a persistent search has neither, though both iterators share
// the same object layout.
PyGetSetDef psearch_iter_getset[] = {
    {"controls", guarded<watch_iter_get_controls>, nullptr,
     PyDoc_STR("The final result's controls once the search has ended, else None."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char close_doc[] =
    "close($self, /)\n--\n\n"
    "close() -> None\n\nEnd the search: one still running is cancelled (or abandoned).";
const char enter_doc[] = "__enter__($self, /)\n--\n\n";
const char exit_doc[] = "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n";

PyMethodDef watch_iter_methods[] = {
    {"close", guarded<watch_iter_close>, METH_NOARGS, close_doc},
    {"__enter__", guarded<watch_iter_enter>, METH_NOARGS, enter_doc},
    {"__exit__", guarded<watch_iter_exit>, METH_VARARGS, exit_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Both types use the same functions and differ in their getset table. Dealloc and traverse go in
// without the `guarded` wrapper that the other entry points have.
PyType_Slot sync_iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(watch_iter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(watch_iter_traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(guarded<watch_iter_next>)},
    {Py_tp_methods, watch_iter_methods},
    {Py_tp_getset, sync_iter_getset},
    {0, nullptr},
};

PyType_Slot psearch_iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(watch_iter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(watch_iter_traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(guarded<watch_iter_next>)},
    {Py_tp_methods, watch_iter_methods},
    {Py_tp_getset, psearch_iter_getset},
    {0, nullptr},
};

// The GC flag has to agree with PyObject_GC_New in start_watch and PyObject_GC_Del in dealloc.
// Instantiation from Python is barred because such an object would have no constructed WatchState,
// which dealloc and the methods rely on.
constexpr unsigned long kIterFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC
#if PY_VERSION_HEX >= 0x030A0000
                                     | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                     Py_TPFLAGS_IMMUTABLETYPE
#endif
    ;

PyType_Spec sync_iter_spec = {
    "ldap.SyncIterator", sizeof(WatchIterObject), 0, kIterFlags, sync_iter_slots,
};

PyType_Spec psearch_iter_spec = {
    "ldap.PersistentSearchIterator", sizeof(WatchIterObject), 0, kIterFlags, psearch_iter_slots,
};

PyTypeObject* make_type(PyObject* module, PyType_Spec* spec) {
    PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
    if (!type) return nullptr;
#if PY_VERSION_HEX < 0x030A0000
    // Does by hand what the instantiation flag does from 3.10 on: the type has inherited object's
    // tp_new, and with it cleared, calling the type raises TypeError.
    reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
#endif
    return reinterpret_cast<PyTypeObject*>(type);
}

// A new iterator of `type` over the search `request` describes, its first request sent.
PyObject* start_watch(LDAPObject* self, PyTypeObject* type, WatchMode mode, const TextArg& base,
                      int scope, const TextArg& filter, PyObject* attrlist, ControlsArg&& controls,
                      std::optional<std::string> cookie, PyObject* cookie_obj, int change_bits,
                      bool changes_only, TimeoutArg& timeout) {
    if (not_valid(self)) return nullptr;
    SyncNames* names = sync_names(self->state);
    if (!names) return nullptr;
    // Converted before the object exists, so a bad attribute list needs no iterator torn down.
    AttrList attrs;
    if (!attrlist_to_array(attrlist, attrs)) return nullptr;
    auto* it = PyObject_GC_New(WatchIterObject, type);
    if (!it) return nullptr;
    // PyObject_GC_New leaves the fields after the header uninitialised. State, names, controls and
    // connection must all be set before `owned` exists, as dealloc reads them on an early return.
    new (&it->state) WatchState();
    it->names = names;
    it->controls = nullptr;
    Py_INCREF(reinterpret_cast<PyObject*>(self));
    it->connection = reinterpret_cast<PyObject*>(self);
    // From here on a return on failure releases the iterator through dealloc, which also ends the
    // cursor and drops the connection reference.
    PyRef owned(reinterpret_cast<PyObject*>(it));
    // The collector may traverse the object as soon as it is tracked, so this waits until the
    // fields traverse visits hold a valid pointer or null.
    PyObject_GC_Track(owned.get());
    WatchState& st = it->state;
    if (!st.request.init(mode, base.text, scope, filter.text, attrs.array(), std::move(controls),
                         std::move(cookie), change_bits, changes_only, timeout.limit))
        return nullptr;
    // Both the converter and the position begin from the caller's cookie, or None, so `.cookie`
    // has a value to report before the first event arrives.
    PyObject* resumed = mode == WatchMode::kPersistentSearch ? Py_None : cookie_obj;
    st.converter.emplace(names, mode, resumed);
    st.position.cookie = PyRef::borrowed(resumed);
    // The first request goes out at once; the waits come with the iteration.
    st.cursor.start(st.request.start(self->ldap));
    if (!st.cursor) return LDAPerror(self->ldap);
    return owned.release();
}

}  // namespace

// The module state keeps the reference each make_type call returns, and the module dictionary
// takes another of its own. On failure -1 is returned and the types already made stay in the
// state.
int make_sync_iter_types(PyObject* module, ModuleState* state) {
    state->sync_iter_type = make_type(module, &sync_iter_spec);
    if (!state->sync_iter_type) return -1;
    state->psearch_iter_type = make_type(module, &psearch_iter_spec);
    if (!state->psearch_iter_type) return -1;
    PyObject* dict = PyModule_GetDict(module);
    if (PyDict_SetItemString(dict, "SyncIterator",
                             reinterpret_cast<PyObject*>(state->sync_iter_type)) != 0 ||
        PyDict_SetItemString(dict, "PersistentSearchIterator",
                             reinterpret_cast<PyObject*>(state->psearch_iter_type)) != 0)
        return -1;
    return 0;
}

PyObject* method_sync_iter(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    static const char* const keywords[] = {"base",   "scope",   "filterstr", "attrlist", "cookie",
                                           "persist", "timeout", "controls",  nullptr};
    TextArg base("base"), filter("filterstr");
    int scope, persist = 0;
    PyObject* attrlist = Py_None;
    PyObject* cookie_obj = Py_None;
    TimeoutArg timeout;
    ControlsArg controls;
    // Base and scope are required, and what follows `$` is keyword-only: cookie, persist, timeout
    // and controls. The order of `keywords`, the format units and the addresses must match; `p`
    // writes an int, hence the type of `persist`.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&i|O&O$OpO&O&:sync_iter",
                                     const_cast<char**>(keywords), text_converter, &base, &scope,
                                     text_converter, &filter, &attrlist, &cookie_obj, &persist,
                                     timeout_keyword_converter, &timeout, controls_converter,
                                     &controls))
        return nullptr;
    // The cookie is needed in two forms, the string for the request and the Python object for
    // `.cookie`, so it is parsed as a plain object and converted here.
    std::optional<std::string> cookie;
    if (!cookie_converter(cookie_obj, &cookie)) return nullptr;
    return start_watch(self, self->state->sync_iter_type,
                       persist ? WatchMode::kRefreshAndPersist : WatchMode::kRefreshOnly, base,
                       scope, filter, attrlist, std::move(controls), std::move(cookie),
                       cookie_obj, 0, true, timeout);
}

PyObject* method_persistent_search_iter(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    static const char* const keywords[] = {"base",    "scope",        "filterstr",
                                           "attrlist", "changes",     "changes_only",
                                           "timeout", "controls",     nullptr};
    TextArg base("base"), filter("filterstr");
    int scope, changes_only = 1;
    // Holds all four kinds unless `changes` is given, since the parser leaves the variable
    // untouched for an argument left out.
    int change_bits = LDAP_CHANGE_ADD | LDAP_CHANGE_DELETE | LDAP_CHANGE_MODIFY | LDAP_CHANGE_MODDN;
    PyObject* attrlist = Py_None;
    TimeoutArg timeout;
    ControlsArg controls;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&i|O&O$O&pO&O&:persistent_search_iter",
                                     const_cast<char**>(keywords), text_converter, &base, &scope,
                                     text_converter, &filter, &attrlist, changes_converter,
                                     &change_bits, &changes_only, timeout_keyword_converter,
                                     &timeout, controls_converter, &controls))
        return nullptr;
    // A persistent search does not resume, so it gets no cookie and starts its position from None.
    return start_watch(self, self->state->psearch_iter_type, WatchMode::kPersistentSearch, base,
                       scope, filter, attrlist, std::move(controls), std::nullopt, Py_None,
                       change_bits, changes_only != 0, timeout);
}

}  // namespace ldapmodule
