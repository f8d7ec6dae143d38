// The operations, connects and TLS handshakes on the "ldap" logger of Python's logging module, and
// the protocol trace on "ldap.protocol". Each operation says what it is in one line; everything
// else is here. While both loggers are off for DEBUG, an operation costs the level checks that
// logging itself caches, and nothing else: no record, no text, no trace.
//
// Every record carries its fields as attributes as well (record.msgid, record.kind, record.dn,
// record.scope, record.filter, record.result, record.entries, record.ms, record.phase), None where
// a field does not apply. No credential reaches a record: binds log the DN alone, and the
// library masks the trace.
#pragma once

#include "common/pyref.hpp"
#include "api.hpp"

#include <chrono>
#include <string>
#include <optional>
#include <unordered_map>

namespace ldapmodule {

struct LDAPObject;
struct ModuleState;
struct OpenRequest;

// What a connection keeps for logging: whether its session traces, and the operations started
// without waiting whose answers are still to come (only while DEBUG records are taken).
struct OpLogState {
    struct Pending {
        std::chrono::steady_clock::time_point started;
        const char* kind = nullptr;
        std::optional<std::string> dn, filter;
        int scope = -1;
        long entries = 0;
        const char* extra_key = nullptr;
        std::optional<std::string> extra_value;
    };
    bool tracing = false;
    std::unordered_map<int, Pending> pending;
};

// Makes the two loggers and what the checks need, into the module state; -1 with an exception.
int init_oplog(ModuleState* state);
void clear_oplog(ModuleState* state);

// What one operation is: its kind ("search", "add", ...), DN or base, scope (-1: none) and filter
// (null: none); `extra_key` names one more field for the record (a SASL mechanism, an OID).
struct OpTarget {
    const char* kind;
    const char* dn = nullptr;
    int scope = -1;
    const char* filter = nullptr;
    const char* extra_key = nullptr;
    const char* extra_value = nullptr;
};

// A blocking operation, from before its call to after it: the start record at construction (the
// message id is the library's to give, so it is None there), the end record at end(), or at
// destruction (result None) when the call never ran. The interpreter lock is held at both ends.
class LoggedCall {
public:
    LoggedCall(LDAPObject* self, OpTarget target);
    LoggedCall(LDAPObject* self, const char* kind, const char* dn = nullptr, int scope = -1,
               const char* filter = nullptr)
        : LoggedCall(self, OpTarget{kind, dn, scope, filter}) {}
    ~LoggedCall();
    LoggedCall(const LoggedCall&) = delete;
    LoggedCall& operator=(const LoggedCall&) = delete;

    // The call returned `rc`; a search's entries are those in `list` and in the chain `more`.
    void end(int rc, PyObject* list = nullptr, LDAPMessage* more = nullptr);

private:
    LDAPObject* self_;
    OpTarget target_;
    bool debug_ = false;
    bool ended_ = false;
    std::chrono::steady_clock::time_point started_;
};

// An operation started without waiting: declared before its start call, it logs the start record
// once the call has returned (at the end of the scope, the returned value made), with the message
// id the library gave, and keeps what the end record needs until result() or ldap.aio hands the
// answer back.
class LoggedStart {
public:
    LoggedStart(LDAPObject* self, OpTarget target);
    LoggedStart(LDAPObject* self, const char* kind, const char* dn = nullptr, int scope = -1,
                const char* filter = nullptr)
        : LoggedStart(self, OpTarget{kind, dn, scope, filter}) {}
    ~LoggedStart();
    LoggedStart(const LoggedStart&) = delete;
    LoggedStart& operator=(const LoggedStart&) = delete;

private:
    LDAPObject* self_;
    OpTarget target_;
    bool debug_ = false;
};

// An operation that runs as a job of ldap.aio's pump (a SASL bind, StartTLS), known by its key
// (minus the job's number): its start now, its end when log_answer hears of the key.
void log_job_started(LDAPObject* self, int key, OpTarget target);

// An answer handed back for msgid (result(), ldap.aio): its entries are counted, and once it is
// `final`, the end record of a started operation is logged with `code`. Costs a lookup in an
// empty table while nothing was started with DEBUG on.
void log_answer(LDAPObject* self, int msgid, bool final, int code, long entries);
// result() handing back `chain` of type `type` (the library's -1 and 0 included).
void log_result_chain(LDAPObject* self, int type, LDAPMessage* chain);
// The operation was abandoned: its end is never logged.
void forget_started(LDAPObject* self, int msgid);
// Logs the protocol trace kept so far on "ldap.protocol" (ldap.aio's collect).
void drain_trace(LDAPObject* self);

// A connect at INFO: the target asked for, the endpoint reached (or why none was) and the time.
// A session on TLS from the first byte logs its handshake too.
void log_connect(ModuleState* state, const std::string& target, LDAP* ld,
                 const LDAPOpenError* failure, double ms);
// A TLS handshake at INFO (version, cipher, peer), after StartTLS or an ldaps connect.
void log_tls(ModuleState* state, LDAP* ld, const char* how);

// Milliseconds since `since`.
double ms_since(std::chrono::steady_clock::time_point since);

}  // namespace ldapmodule
