// The library's search cursor as the blocking iterators share it between threads (search_iter,
// sync_iter, persistent_search_iter): each call on it runs without the interpreter lock, so it
// may be ended by another thread while one is inside; it is then parked and released by the last
// thread to leave. Used with the interpreter lock held.
#pragma once

#include "common/pyref.hpp"
#include "api.hpp"

namespace ldapmodule {

class SharedCursor {
public:
    // Takes the cursor a search was started with (null: it could not be).
    void start(LDAPSearchCursor* started) { cursor_ = started; }
    LDAPSearchCursor* get() const { return cursor_; }  // null once ended
    explicit operator bool() const { return cursor_ != nullptr; }

    // Ends it: closed at once when no thread is inside (which may wait on the server, with the
    // interpreter lock released), else parked, and first cancelled when `cancel` (the thread
    // inside then returns USER_CANCELLED).
    void end(bool cancel);
    // Around each call on it without the interpreter lock. The last one out releases a cursor
    // ended meanwhile; the exception being raised, if any, is kept.
    void enter() { ++inside_; }
    void leave();

private:
    LDAPSearchCursor* cursor_ = nullptr;
    int inside_ = 0;
    LDAPSearchCursor* parked_ = nullptr;
};

// Takes a batch converted for an iterator (`more`, a new list; consumed): appended after what is
// left of `batch` from `next` on (another thread's batch may have come back first), or in its
// place. False with the exception set.
bool take_batch(PyObject*& batch, Py_ssize_t& next, PyObject* more);

}  // namespace ldapmodule
