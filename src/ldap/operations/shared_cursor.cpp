/*
 * Ending clears cursor_ first, so later callers find none; the close then happens in end(), or in
 * leave() once the count of threads inside is back at zero.
 */
#include "operations/shared_cursor.hpp"

#include <utility>

namespace ldapmodule {

void SharedCursor::end(bool cancel) {
    LDAPSearchCursor* ending = std::exchange(cursor_, nullptr);
    if (!ending) return;
    if (inside_ == 0) {
        Py_BEGIN_ALLOW_THREADS
        ldap_cursor_close(ending);
        Py_END_ALLOW_THREADS
        return;
    }
    if (cancel) ldap_cursor_cancel(ending);
    parked_ = ending;
}

void SharedCursor::leave() {
    if (--inside_ > 0 || !parked_) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    LDAPSearchCursor* ending = std::exchange(parked_, nullptr);
    Py_BEGIN_ALLOW_THREADS
    ldap_cursor_close(ending);
    Py_END_ALLOW_THREADS
    PyErr_Restore(type, value, traceback);
}

bool take_batch(PyObject*& batch, Py_ssize_t& next, PyObject* more) {
    // With five items, `next` at 3 and two more, the list grows to seven and `next` stays 3.
    if (batch && next < PyList_GET_SIZE(batch)) {
        Py_ssize_t end = PyList_GET_SIZE(batch);
        // The slice takes its own references, so `more` is dropped either way.
        int rc = PyList_SetSlice(batch, end, end, more);
        Py_DECREF(more);
        return rc == 0;
    }
    Py_XSETREF(batch, more);
    next = 0;
    return true;
}

}  // namespace ldapmodule
