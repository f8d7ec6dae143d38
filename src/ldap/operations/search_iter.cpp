// search_iter: a streamed (and, with a page size, paged) search as a Python iterator over the
// library's search cursor. Entries are converted a batch at a time, as they arrive.
#include "common/guard.hpp"
#include "connection/connection.hpp"
#include "convert/attrlist.hpp"
#include "convert/controls.hpp"
#include "convert/entries.hpp"
#include "module/errors.hpp"
#include "operations/operations.hpp"
#include "operations/shared_cursor.hpp"

#include <new>
#include <utility>
#include <vector>

namespace ldapmodule {

const char search_iter_doc[] =
    "search_iter($self, /, base, scope, filterstr='(objectClass=*)', attrlist=None,\n"
    "            attrsonly=0, page_size=0, timeout=None, *, entry=None, ranged=False,\n"
    "            controls=())\n--\n\n"
    "search_iter(base, scope [,filterstr='(objectClass=*)' [,attrlist=None [,attrsonly=0\n"
    "            [,page_size=0 [,timeout=None]]]]]) -> iterator\n"
    "\n"
    "Search as search_s does, and yield the (dn, attrs) pairs as they arrive: the\n"
    "server is read no faster than the entries are taken, so memory stays flat\n"
    "whatever the size of the answer. page_size > 0 reads the answer in pages of\n"
    "that size with the paged results control, the next page asked for as soon\n"
    "as the previous one has ended, while its entries are taken (one page ahead\n"
    "at most). timeout bounds each wait, in seconds. Leaving the loop early\n"
    "(break, close(), or releasing the iterator) abandons the search; a page\n"
    "asked for ahead is let run to its end and the search ended with its\n"
    "cookie. An error raises when the iteration reaches it; the entries yielded\n"
    "before it stay yielded. Threads may share the iterator: each entry goes to\n"
    "one of them, and close() from another thread wakes one waiting in it with\n"
    "ldap.USER_CANCELLED. entry and ranged are those of search_s; controls are sent\n"
    "with the request (with each page's), and the iterator's .controls holds the\n"
    "final result's controls once the search has ended (None before).";

namespace {

// What the iterator holds besides its connection; made in place when the object is. Threads may
// share an iterator: each waits its turn in the library, and every entry goes to one of them.
struct IterState {
    SharedCursor cursor;
    PyObject* batch = nullptr;           // the converted entries of the current batch, or null
    Py_ssize_t next = 0;                 // the next item of `batch`
    EntryConverter converter;            // keeps the attribute-name keys across batches
    bool closed = false;  // by close(), __exit__ or release: entries not yet taken are dropped
};

struct SearchIterObject {
    PyObject_HEAD
    PyObject* connection;  // the connection (owned)
    IterState state;
    PyObject* entry;          // entry=: the callable that builds each item (owned), or null
    bool ranged;              // ranged=: ranged values are read whole
    double timeout_seconds;   // for the searches of the remaining ranges; negative: none
    PyObject* controls;       // the final result's controls once ended (owned), else null
};

LDAPObject* connection_of(SearchIterObject* it) { return as_connection(it->connection); }

// The final result's controls, kept once the search has ended by itself; false with the
// exception set when they do not decode.
bool keep_final_controls(SearchIterObject* it, LDAPSearchCursor* cursor) {
    if (it->controls) return true;
    std::vector<LDAPControl> found;
    if (ldap_cursor_controls(cursor, &found) != LDAP_SUCCESS) found.clear();
    it->controls = controls_to_list(found);
    return it->controls != nullptr;
}

// Ends the search. A close (`closing`) drops what is left of the batch and wakes a thread
// waiting inside, with USER_CANCELLED; at the search's own end (or its failure) the entries
// already taken from the library are still handed out, and the threads inside find the end
// there themselves.
void end_cursor(SearchIterObject* it, bool closing = true) {
    IterState& st = it->state;
    if (closing) {
        st.closed = true;
        Py_CLEAR(st.batch);
    }
    // An abandon goes out at once; a page asked for ahead is let run to its end, which is a
    // wait on the server.
    st.cursor.end(closing);
}

PyObject* search_iter_next(PyObject* self_obj) {
    auto* it = reinterpret_cast<SearchIterObject*>(self_obj);
    IterState& st = it->state;
    for (;;) {
        if (st.batch && st.next < PyList_GET_SIZE(st.batch)) {
            PyObject* item = PyList_GET_ITEM(st.batch, st.next++);
            Py_INCREF(item);
            if (!it->entry && !it->ranged) return item;
            return shape_item(it->connection, item, it->entry, it->ranged, it->timeout_seconds);
        }
        Py_CLEAR(st.batch);
        if (!st.cursor) return nullptr;  // the end: StopIteration
        LDAPObject* conn = connection_of(it);
        if (not_valid(conn)) {
            end_cursor(it);
            return nullptr;
        }
        LDAPSearchCursor* cursor = st.cursor.get();
        LDAPMessage* chain = nullptr;
        int rc;
        st.cursor.enter();
        {
            BlockingCall blocking(conn);
            rc = blocking ? ldap_cursor_next(cursor, &chain) : -2;  // -2: refused, error raised
        }
        PyObject* raised = nullptr;
        if (rc == -1) raised = LDAPerror(conn->ldap);
        if (rc == 1 && st.closed) {
            ldap_msgfree(chain);  // closed by another thread as it came back: the close wins
            chain = nullptr;
            raised = LDAPerror_code(conn->state, LDAP_USER_CANCELLED, "the search was closed");
            rc = -1;
        }
        st.cursor.leave();
        bool ours = st.cursor.get() == cursor;
        if (ours && rc == 0 && !keep_final_controls(it, cursor)) {
            end_cursor(it, false);
            return nullptr;
        }
        if (rc < 0) {
            if (ours && rc == -1) end_cursor(it, false);
            return raised;
        }
        if (rc == 0) {
            if (ours) end_cursor(it, false);
            continue;  // what another thread's batch left, else the end
        }
        PyObject* more = st.converter.to_list(conn->ldap, chain);
        if (!more) {
            end_cursor(it);
            return nullptr;
        }
        if (st.closed) {
            // Closed while the entries were converted.
            Py_DECREF(more);
            return LDAPerror_code(conn->state, LDAP_USER_CANCELLED, "the search was closed");
        }
        if (!take_batch(st.batch, st.next, more)) {
            end_cursor(it);
            return nullptr;
        }
    }
}

PyObject* search_iter_close(PyObject* self_obj, PyObject*) {
    end_cursor(reinterpret_cast<SearchIterObject*>(self_obj));
    Py_RETURN_NONE;
}

PyObject* search_iter_enter(PyObject* self_obj, PyObject*) {
    Py_INCREF(self_obj);
    return self_obj;
}

PyObject* search_iter_exit(PyObject* self_obj, PyObject*) {
    end_cursor(reinterpret_cast<SearchIterObject*>(self_obj));
    Py_RETURN_FALSE;
}

void search_iter_dealloc(PyObject* self_obj) {
    auto* it = reinterpret_cast<SearchIterObject*>(self_obj);
    PyTypeObject* type = Py_TYPE(self_obj);
    PyObject_GC_UnTrack(self_obj);
    end_cursor(it);
    it->state.~IterState();
    Py_CLEAR(it->connection);
    Py_CLEAR(it->entry);
    Py_CLEAR(it->controls);
    PyObject_GC_Del(self_obj);
    Py_DECREF(type);
}

int search_iter_traverse(PyObject* self_obj, visitproc visit, void* arg) {
    auto* it = reinterpret_cast<SearchIterObject*>(self_obj);
    Py_VISIT(Py_TYPE(self_obj));
    Py_VISIT(it->connection);
    Py_VISIT(it->state.batch);
    Py_VISIT(it->entry);
    Py_VISIT(it->controls);
    return 0;
}

PyObject* search_iter_get_controls(PyObject* self_obj, void*) {
    PyObject* controls = reinterpret_cast<SearchIterObject*>(self_obj)->controls;
    if (!controls) Py_RETURN_NONE;
    Py_INCREF(controls);
    return controls;
}

PyGetSetDef search_iter_getset[] = {
    {"controls", guarded<search_iter_get_controls>, nullptr,
     PyDoc_STR("The final result's controls once the search has ended, else None."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char close_doc[] =
    "close($self, /)\n--\n\n"
    "close() -> None\n\nEnd the search: one still running is abandoned.";
const char enter_doc[] = "__enter__($self, /)\n--\n\n";
const char exit_doc[] = "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n";

PyMethodDef search_iter_methods[] = {
    {"close", guarded<search_iter_close>, METH_NOARGS, close_doc},
    {"__enter__", guarded<search_iter_enter>, METH_NOARGS, enter_doc},
    {"__exit__", guarded<search_iter_exit>, METH_VARARGS, exit_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot search_iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(search_iter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(search_iter_traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(guarded<search_iter_next>)},
    {Py_tp_methods, search_iter_methods},
    {Py_tp_getset, search_iter_getset},
    {0, nullptr},
};

PyType_Spec search_iter_spec = {
    "ldap.SearchIterator",
    sizeof(SearchIterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC
#if PY_VERSION_HEX >= 0x030A0000
        | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE
#endif
    ,
    search_iter_slots,
};

}  // namespace

int make_search_iter_type(PyObject* module, ModuleState* state) {
    PyObject* type = PyType_FromModuleAndSpec(module, &search_iter_spec, nullptr);
    if (!type) return -1;
#if PY_VERSION_HEX < 0x030A0000
    reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
#endif
    state->search_iter_type = reinterpret_cast<PyTypeObject*>(type);
    return 0;
}

PyObject* method_search_iter(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    static const char* const keywords[] = {"base",      "scope",     "filterstr", "attrlist",
                                           "attrsonly", "page_size", "timeout",   "entry",
                                           "ranged",    "controls",  nullptr};
    TextArg base("base"), filter("filterstr");
    int scope, attrsonly = 0, page_size = 0;
    PyObject* attrlist = Py_None;
    TimeoutArg timeout;
    PyObject* entry = Py_None;
    int ranged = 0;
    ControlsArg controls;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&i|O&OiiO&$OpO&:search_iter",
                                     const_cast<char**>(keywords), text_converter, &base, &scope,
                                     text_converter, &filter, &attrlist, &attrsonly, &page_size,
                                     timeout_keyword_converter, &timeout, &entry, &ranged,
                                     controls_converter, &controls))
        return nullptr;
    if (entry != Py_None && !PyCallable_Check(entry)) {
        PyErr_SetString(PyExc_TypeError, "entry must be a callable (dn, attrs) or None");
        return nullptr;
    }
    if (page_size < 0) {
        PyErr_SetString(PyExc_ValueError, "page_size cannot be negative");
        return nullptr;
    }
    if (not_valid(self)) return nullptr;
    AttrList attrs;
    if (!attrlist_to_array(attrlist, attrs)) return nullptr;
    auto* it = PyObject_GC_New(SearchIterObject, self->state->search_iter_type);
    if (!it) return nullptr;
    new (&it->state) IterState();
    it->entry = nullptr;
    it->controls = nullptr;
    if (entry != Py_None) {
        Py_INCREF(entry);
        it->entry = entry;
    }
    it->ranged = ranged != 0;
    it->timeout_seconds = timeout.limit ? static_cast<double>(timeout.limit->tv_sec) +
                                              timeout.limit->tv_usec / 1e6
                                        : -1.0;
    PyRef owned(reinterpret_cast<PyObject*>(it));
    Py_INCREF(self_obj);
    it->connection = self_obj;
    PyObject_GC_Track(owned.get());
    // The first request goes out at once; the waits come with the iteration.
    it->state.cursor.start(ldap_search_cursor(
        self->ldap, base.text, scope, filter.text ? filter.text : "(objectClass=*)",
        attrs.array(), attrsonly, page_size, timeout.limit, controls.get()));
    if (!it->state.cursor) return LDAPerror(self->ldap);
    return owned.release();
}

}  // namespace ldapmodule
