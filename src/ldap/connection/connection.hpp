// The LDAP connection object: one library session, its validity flag, and the lock protocol of
// blocking calls.
#pragma once

#include "common/pyref.hpp"
#include "api.hpp"

#include <atomic>
#include <mutex>

namespace ldapmodule {

struct LDAPObject {
    PyObject_HEAD
    LDAP* ldap;  // the session; kept (retained) until release, so its fields stay readable
    // The parked thread state of the blocking call in progress, or null. Written only by the
    // thread that holds `blocking`; atomic because the rebind callback compares it from any thread.
    std::atomic<PyThreadState*> _save;
    int valid;  // 1 until unbind; written with the interpreter lock held
    // Taken without the interpreter lock: a second blocking call on this connection waits here.
    std::mutex blocking;
    // The thread that holds `blocking`, or 0: a rebind function running on that thread must not
    // start a blocking call of its own on this connection, which would wait for itself.
    std::atomic<unsigned long> blocking_owner;
};

extern PyTypeObject LDAP_Type;

int ready_connection_type();
PyObject* new_connection(LDAP* ld);
// True (with ldap.error raised) when the connection has been unbound.
bool not_valid(LDAPObject* self);

// False, with ldap.error raised, when the calling thread is itself inside a blocking call on
// this connection (a rebind function calling back into it).
bool begin_blocking(LDAPObject* self);
void end_blocking(LDAPObject* self);

// The span of one blocking library call: the interpreter lock is given up for exactly its scope.
// Test it before the call: false means nothing was entered and an exception is set.
class BlockingCall {
public:
    explicit BlockingCall(LDAPObject* self) : self_(self), entered_(begin_blocking(self)) {}
    ~BlockingCall() {
        if (entered_) end_blocking(self_);
    }
    explicit operator bool() const { return entered_; }
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

private:
    LDAPObject* self_;
    bool entered_;
};

// Module function open(host [, port]).
PyObject* open_connection(PyObject* module, PyObject* args);
extern const char open_doc[];

// Attribute slots (attributes.cpp).
PyObject* connection_getattro(PyObject* self, PyObject* name);
int connection_setattro(PyObject* self, PyObject* name, PyObject* value);
PyObject* connection_repr(PyObject* self);

inline LDAPObject* as_connection(PyObject* self) { return reinterpret_cast<LDAPObject*>(self); }

}  // namespace ldapmodule
