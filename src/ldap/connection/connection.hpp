// The LDAP connection object: one library session, its validity flag, and the lock protocol of
// blocking calls.
#pragma once

#include "common/pyref.hpp"
#include "module/state.hpp"
#include "api.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <mutex>

namespace ldapmodule {

struct OpLogState;

struct LDAPObject {
    PyObject_HEAD
    LDAP* ldap;  // the session; kept (retained) until release, so its fields stay readable
    // The parked thread state of the blocking call in progress, or null. Only BlockingCall and
    // ResumedCall change it, on the thread that holds `blocking`; atomic because a callback on
    // another thread may look at it.
    std::atomic<PyThreadState*> _save;
    int valid;  // 1 until unbind; written with the interpreter lock held
    // Taken without the interpreter lock: a second blocking call on this connection waits here.
    std::mutex blocking;
    // The thread that holds `blocking`, or 0: a rebind function running on that thread must not
    // start a blocking call of its own on this connection, which would wait for itself. It also
    // tells a library callback whether it runs on the blocked thread.
    std::atomic<unsigned long> blocking_owner;
    // The module that made this object, and its state. The object owns a reference to the module
    // (not only through its type, whose reference the collector may drop first when it tears a
    // cycle down), so the state outlives the object; it is read without the interpreter lock.
    PyObject* module;
    ModuleState* state;
    PyObject* weakrefs;  // the list of weak references to this object, managed by the interpreter
    // What logging keeps for this connection (common/oplog), made when first needed.
    std::unique_ptr<OpLogState> oplog;
};

// Makes the connection type (ldap.Connection) for the module, into state->connection_type.
int make_connection_type(PyObject* module, ModuleState* state);
// A new connection object of the extension module `module`, owning the session, or null with an
// exception set (the session has then been ended).
PyObject* new_connection(PyObject* module, LDAP* ld);
// True (with ldap.error raised) when the connection has been unbound.
bool not_valid(LDAPObject* self);

// The module state of the connection that owns this session. Every session the module hands to
// the library belongs to a connection object; null only for one that does not (nothing raised).
ModuleState* state_of_session(LDAP* ld);
// Whether the calling thread holds the interpreter lock of its interpreter. Safe to ask on any
// thread, one the interpreter has never seen included.
bool holds_interpreter_lock();

// The span of one blocking library call: the interpreter lock is given up for exactly its scope,
// and the thread's state waits ("parked") in the connection's _save slot, where a library callback
// on this thread can borrow it (see ResumedCall). The constructor fails, with ldap.error raised and
// nothing entered, when the calling thread is itself inside a blocking call on this connection (a
// rebind function calling back into it): test the object before the call.
class BlockingCall {
public:
    explicit BlockingCall(LDAPObject* self);
    ~BlockingCall();
    explicit operator bool() const { return entered_; }
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

private:
    LDAPObject* self_;
    bool entered_ = false;
};

// For a library callback inside a blocking call: takes this thread's parked state back from the
// connection's _save slot, so that the interpreter lock is held for the scope, and parks it again
// when the scope ends, on every path. It takes nothing (and is false) unless the slot holds the
// calling thread's own state; then nothing here may touch the interpreter.
class ResumedCall {
public:
    explicit ResumedCall(LDAPObject* self);
    ~ResumedCall();
    explicit operator bool() const { return state_ != nullptr; }
    ResumedCall(const ResumedCall&) = delete;
    ResumedCall& operator=(const ResumedCall&) = delete;

private:
    LDAPObject* self_;
    PyThreadState* state_ = nullptr;
};

// Requests at least this large give up the interpreter lock for their start call (UnlockedStart).
inline constexpr size_t kLargeRequest = size_t{1} << 20;

// The interpreter lock given up around one start call that carries a large request, once its
// arguments are held, so that other threads run while the library encodes and copies it out. A
// start call never blocks, so unlike BlockingCall it does not wait its turn behind a blocking
// call on the connection; the session is retained, as for any call that may overlap an unbind.
// Nothing in its scope may touch the interpreter. With `release` false it does nothing.
class UnlockedStart {
public:
    UnlockedStart(LDAPObject* self, bool release);
    ~UnlockedStart();
    UnlockedStart(const UnlockedStart&) = delete;
    UnlockedStart& operator=(const UnlockedStart&) = delete;

private:
    LDAPObject* self_;
    PyThreadState* state_ = nullptr;
};

// What open() was asked for, copied out of its arguments, so that another thread may run it.
struct OpenRequest {
    std::string host;
    int port = 0;
    std::optional<timeval> timeout;
    std::optional<std::string> cafile, certfile, keyfile, server_name;
    bool verify = true;
    bool referrals = true;  // the session's OPT_REFERRALS bit
    LDAPSessionOptions session;  // the window, the operations' timeout, keepalive
    LDAPTLSOptions tls() const;  // pointing into this request
};
// Parses open()'s arguments with `format` (open's own, under the caller's name); false with an
// exception set.
bool parse_open(PyObject* args, PyObject* kwargs, const char* format, OpenRequest& out);
// Opens the session (blocking: without the interpreter lock); null with `failure` filled.
LDAP* run_open(OpenRequest& request, LDAPOpenError& failure);
// Raises what a failed open calls for. Always returns null.
PyObject* open_failed(ModuleState* state, const LDAPOpenError& failure);

// Module function open(host [, port], *, timeout=None); `module` is the extension module.
PyObject* open_connection(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char open_doc[];

// Attribute slots (attributes.cpp).
PyObject* connection_getattro(PyObject* self, PyObject* name);
int connection_setattro(PyObject* self, PyObject* name, PyObject* value);
PyObject* connection_repr(PyObject* self);
// The same attributes as descriptors of the type, for introspection.
extern PyGetSetDef connection_attributes[];

inline LDAPObject* as_connection(PyObject* self) { return reinterpret_cast<LDAPObject*>(self); }

}  // namespace ldapmodule
