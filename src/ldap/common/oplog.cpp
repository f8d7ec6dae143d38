/*
 * Turns LDAP operations, connects and TLS handshakes into Python logging records, each with a
 * one-line message and the same facts in the `extra` dict. LoggedCall covers a blocking operation,
 * from its constructor to end() or the destructor. LoggedStart and log_job_started instead leave
 * an entry in the connection's `pending` table, which log_answer completes and removes when the
 * final answer arrives. These paths fill a Fields for log_operation, which hands message and dict
 * to emit. The session's last message id and its trace lines are shared state: the id is taken
 * once before an operation to discard a stale one, and the trace is switched at the start and
 * drained afterwards.
 */
#include "common/oplog.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "connection/connection.hpp"
#include "module/state.hpp"

namespace ldapmodule {

namespace {

// The numeric values of logging.DEBUG and logging.INFO.
constexpr int kDebug = 10;
constexpr int kInfo = 20;

// Drops what a call into logging raised. A signal's handler may run inside any such call, and
// Ctrl-C's KeyboardInterrupt is no failure to log: it is armed again, so that the caller's own
// check of signals still sees it.
void drop_error() {
    // PyErr_ExceptionMatches may only be called while an exception is set, so this test has to
    // come first.
    if (!PyErr_Occurred()) return;
    bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    PyErr_Clear();
    if (interrupt) PyErr_SetInterrupt();
}

// The error indicator set aside for the scope: logging runs beside an exception being raised,
// and neither may disturb the other. A failure to log is dropped (logging reports its handlers'
// own failures itself).
class ErrorKept {
public:
    // The fetch also clears the indicator, so the code in the scope starts without an exception.
    // With nothing set, all three pointers are null, and restoring them leaves nothing set.
    ErrorKept() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~ErrorKept() {
        // PyErr_Restore would discard a pending exception by itself, KeyboardInterrupt included.
        // drop_error goes first so that an interrupt is armed again and not lost.
        drop_error();
        PyErr_Restore(type_, value_, traceback_);
    }
    // A copy would restore, and so give away, the same three references twice.
    ErrorKept(const ErrorKept&) = delete;
    ErrorKept& operator=(const ErrorKept&) = delete;

private:
    PyObject *type_, *value_, *traceback_;
};

// logger.isEnabledFor(level), which logging answers from its own cache.
bool enabled(ModuleState* st, PyObject* logger, PyObject* level) {
    // The logger is null once clear_oplog has run.
    if (!logger) return false;
    if (PyErr_Occurred()) {  // beside an exception being raised: it stays as it is
        // The guard empties the indicator, so the inner call takes the direct path below and the
        // recursion is one level deep. Its answer is computed before the guard puts the exception
        // back.
        ErrorKept kept;
        return enabled(st, logger, level);
    }
    PyObject* args[] = {logger, level};
    // The count of 2 includes the logger itself, which is the method's self as args[0].
    PyObject* answer = PyObject_VectorcallMethod(st->is_enabled_for, args, 2, nullptr);
    if (!answer) {
        drop_error();
        return false;
    }
    // PyObject_IsTrue gives -1 when it fails. That counts as off, and the error is dropped below.
    bool on = answer == Py_True || PyObject_IsTrue(answer) == 1;
    Py_DECREF(answer);
    drop_error();
    return on;
}

// Returns a new reference and never null: text that cannot be turned into a str becomes None.
// Callers may therefore use the result without a test.
PyObject* str_or_none(const char* text) {
    if (!text) Py_RETURN_NONE;
    PyObject* s = text_to_str(text, static_cast<Py_ssize_t>(std::strlen(text)));
    if (!s) {
        drop_error();
        Py_RETURN_NONE;
    }
    return s;
}

PyObject* str_or_none(const std::optional<std::string>& text) {
    return str_or_none(text ? text->c_str() : nullptr);
}

// Unlike str_or_none, this can return null with an exception set, when the int cannot be made, so
// callers test the result.
PyObject* int_or_none(long value, bool present) {
    if (!present) Py_RETURN_NONE;
    return PyLong_FromLong(value);
}

// Null for -1 and for an unknown scope, which keeps the scope out of the message. The record's
// field still carries the number of an unknown scope that is not negative.
const char* scope_name(int scope) {
    switch (scope) {
        case LDAP_SCOPE_BASE: return "base";
        case LDAP_SCOPE_ONELEVEL: return "one";
        case LDAP_SCOPE_SUBTREE: return "sub";
        default: return nullptr;
    }
}

// A substring test, so a longer kind that contains "search" counts too. It decides between "base="
// and "dn=" in the message and whether a record has an entry count. `kind` must not be null.
bool counts_entries(const char* kind) { return std::strstr(kind, "search") != nullptr; }

// logger.log(level, "%s", message, extra=extra); consumes `extra`.
void emit(PyObject* logger, int level, const std::string& message, PyObject* extra) {
    // Ownership is taken before any test, so every return below releases the dict. A null `extra`
    // means that building it failed. Exceptions raised here stay set, and the ErrorKept that each
    // caller holds drops them.
    PyRef extra_owned(extra);
    if (!extra) return;
    PyRef log(PyObject_GetAttrString(logger, "log"));
    PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                    "replace"));
    if (!log || !text) return;
    // The message is the argument of a constant "%s" format, so a percent sign in a DN or filter
    // is plain text and not a conversion.
    PyRef args(Py_BuildValue("(isO)", level, "%s", text.get()));
    PyRef kwargs(Py_BuildValue("{sO}", "extra", extra));
    if (!args || !kwargs) return;
    PyRef done(PyObject_Call(log.get(), args.get(), kwargs.get()));
}

// The fields of an operation's record, every one present (None where it does not apply).
struct Fields {
    // Has to stay the first member: callers write Fields f{"end"}, which initialises members in
    // order.
    const char* phase;
    int msgid = 0;  // 0: not known
    // Must be set before log_operation, which builds a std::string from it and would fail on null.
    const char* kind;
    std::optional<std::string> dn, filter;
    int scope = -1;
    bool has_result = false;
    int result = 0;
    bool has_entries = false;
    long entries = 0;
    bool has_ms = false;
    double ms = 0;
    const char* extra_key = nullptr;
    const char* extra_value = nullptr;
};

// Builds the message from the fields that apply, for example "search #5 end base=dc=x scope=sub
// filter=(cn=a) result=0 entries=2 ms=1.250". With msgid 0 the "#5" part is left out. The caller
// holds an ErrorKept, since a failure here returns with the exception still set.
void log_operation(ModuleState* st, const Fields& f) {
    std::string message = f.kind;
    if (f.msgid) message += " #" + std::to_string(f.msgid);
    message += ' ';
    message += f.phase;
    if (f.dn) message += (counts_entries(f.kind) ? " base=" : " dn=") + *f.dn;
    if (const char* scope = scope_name(f.scope)) message += std::string(" scope=") + scope;
    if (f.filter) message += " filter=" + *f.filter;
    // An extra field without a value is left out of the message, but the record still gets its
    // key, with None.
    if (f.extra_key && f.extra_value)
        message += std::string(" ") + f.extra_key + "=" + f.extra_value;
    if (f.has_result) message += " result=" + std::to_string(f.result);
    if (f.has_entries) message += " entries=" + std::to_string(f.entries);
    if (f.has_ms) {
        char ms[32];
        std::snprintf(ms, sizeof ms, " ms=%.3f", f.ms);
        message += ms;
    }
    // PyRef takes over a reference, so None needs one of its own: borrowed() adds it and release()
    // passes it on.
    PyRef scope(f.scope >= 0 ? PyLong_FromLong(f.scope) : PyRef::borrowed(Py_None).release());
    // Rounded to three decimals like the message: 1.23456 becomes 1234.56, then 1235, then 1.235.
    PyRef ms(f.has_ms ? PyFloat_FromDouble(std::round(f.ms * 1000) / 1000)
                      : PyRef::borrowed(Py_None).release());
    PyRef msgid(int_or_none(f.msgid, f.msgid > 0));
    PyRef result(int_or_none(f.result, f.has_result));
    PyRef entries(int_or_none(f.entries, f.has_entries));
    PyRef kind(str_or_none(f.kind)), dn(str_or_none(f.dn)), filter(str_or_none(f.filter));
    // dn and filter need no test here, because str_or_none does not return null.
    if (!scope || !ms || !msgid || !result || !entries || !kind) return;
    PyObject* extra = Py_BuildValue("{sssOsOsOsOsOsOsOsO}", "phase", f.phase, "msgid", msgid.get(),
                                    "kind", kind.get(), "dn", dn.get(), "scope", scope.get(),
                                    "filter", filter.get(), "result", result.get(), "entries",
                                    entries.get(), "ms", ms.get());
    // logging raises KeyError for an extra key that a LogRecord already has, such as "name" or
    // "args". With such an extra_key the whole record would be lost, as the failure is dropped.
    if (extra && f.extra_key) {
        PyRef value(str_or_none(f.extra_value));
        if (value) PyDict_SetItemString(extra, f.extra_key, value.get());
    }
    emit(st->logger, kDebug, message, extra);
}

// The filter as records show it: password attributes' values masked.
std::optional<std::string> shown_filter(const char* filter) {
    if (!filter) return std::nullopt;
    std::string text;
    if (ldap_filter_for_log(filter, &text) == 0) return text;
    return std::string(filter);  // one that does not parse is refused before anything is sent
}

// An owned copy lets an entry in `pending` outlive the argument texts of the call that started it.
std::optional<std::string> copy(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

// The state is made on first need. Elsewhere a null oplog means that nothing is pending and the
// session is not tracing.
OpLogState& oplog_of(LDAPObject* self) {
    if (!self->oplog) self->oplog = std::make_unique<OpLogState>();
    return *self->oplog;
}

// Turns the session's protocol trace on or off as "ldap.protocol" asks now.
void sync_tracing(LDAPObject* self) {
    ModuleState* st = self->state;
    bool trace = enabled(st, st->protocol_logger, st->level_debug);
    bool tracing = self->oplog && self->oplog->tracing;
    // The session is touched only when the answer changes, so a new level on "ldap.protocol" takes
    // effect at the next operation that starts.
    if (trace == tracing) return;
    oplog_of(self).tracing = trace;
    ldap_set_trace(self->ldap, trace ? 1 : 0);
    if (!trace) {  // what was kept since the last call is no longer asked for
        // drain_trace returns early while tracing is off, so lines left in the session would
        // otherwise turn up late, after tracing is turned on again.
        std::vector<LDAPTraceLine> dropped;
        ldap_take_trace(self->ldap, &dropped);
    }
}

}  // namespace

// The steady clock does not jump when the system time is set, so a duration cannot come out
// negative.
double ms_since(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

int init_oplog(ModuleState* state) {
    // On failure the members made so far stay in the state, where clear_oplog releases them.
    PyRef logging(PyImport_ImportModule("logging"));
    if (!logging) return -1;
    state->logger = PyObject_CallMethod(logging.get(), "getLogger", "s", "ldap");
    if (!state->logger) return -1;
    state->protocol_logger = PyObject_CallMethod(logging.get(), "getLogger", "s", "ldap.protocol");
    if (!state->protocol_logger) return -1;
    // The method name and the levels are made once here, so that enabled() creates no argument
    // objects for each check.
    state->is_enabled_for = PyUnicode_InternFromString("isEnabledFor");
    state->level_debug = PyLong_FromLong(kDebug);
    state->level_info = PyLong_FromLong(kInfo);
    if (!state->is_enabled_for || !state->level_debug || !state->level_info) return -1;
    return 0;
}

void clear_oplog(ModuleState* state) {
    // Py_CLEAR sets each member to null before releasing it, so a second run does nothing and
    // enabled() answers false from then on.
    Py_CLEAR(state->logger);
    Py_CLEAR(state->protocol_logger);
    Py_CLEAR(state->is_enabled_for);
    Py_CLEAR(state->level_debug);
    Py_CLEAR(state->level_info);
}

void drain_trace(LDAPObject* self) {
    if (!self->oplog || !self->oplog->tracing || !self->ldap) return;
    std::vector<LDAPTraceLine> lines;
    // The lines are moved into a local vector before any logging runs, because handlers are Python
    // code and may use this connection themselves.
    ldap_take_trace(self->ldap, &lines);
    if (lines.empty()) return;
    ErrorKept kept;
    ModuleState* st = self->state;
    for (const LDAPTraceLine& line : lines) {
        std::string message = std::string(line.sent ? "sent " : "received ") + line.text;
        PyRef msgid(int_or_none(line.msgid, line.msgid > 0));
        if (!msgid) continue;
        emit(st->protocol_logger, kDebug, message,
             Py_BuildValue("{sssO}", "direction", line.sent ? "sent" : "received", "msgid",
                           msgid.get()));
    }
}

// target_ holds the caller's pointers and not copies. The kind, DN, filter and extra texts must
// stay valid for the life of this object, since end() and the destructor read them again.
LoggedCall::LoggedCall(LDAPObject* self, OpTarget target) : self_(self), target_(target) {
    ModuleState* st = self->state;
    debug_ = enabled(st, st->logger, st->level_debug);
    // Runs before the test of debug_, because "ldap.protocol" has a level of its own and may be on
    // while "ldap" is off.
    sync_tracing(self);
    if (!debug_) return;
    ldap_take_last_msgid(self->ldap);  // what an earlier call left is not this one's
    // Taken before the start record is logged, so the time spent in that record's handlers is part
    // of ms.
    started_ = std::chrono::steady_clock::now();
    ErrorKept kept;
    Fields f{"start"};
    f.kind = target.kind;
    f.dn = copy(target.dn);
    f.scope = target.scope;
    f.filter = shown_filter(target.filter);
    f.extra_key = target.extra_key;
    f.extra_value = target.extra_value;
    log_operation(st, f);
}

void LoggedCall::end(int rc, PyObject* list, LDAPMessage* more) {
    // Drained first so that the trace lines of this call come before its end record, and also when
    // only the protocol logger is on.
    drain_trace(self_);
    if (!debug_ || ended_) return;
    // Set before logging, so that neither a second end() nor the destructor logs another end
    // record.
    ended_ = true;
    ErrorKept kept;
    Fields f{"end"};
    f.msgid = ldap_take_last_msgid(self_->ldap);
    f.kind = target_.kind;
    f.dn = copy(target_.dn);
    f.scope = target_.scope;
    f.filter = shown_filter(target_.filter);
    f.extra_key = target_.extra_key;
    f.extra_value = target_.extra_value;
    f.has_result = true;
    f.result = rc;
    if (counts_entries(target_.kind)) {
        f.has_entries = true;
        // The two sources are added up: 3 entries in `list` and 2 still in `more` give entries=5.
        // With neither, a search reports 0.
        if (list && PyList_Check(list)) f.entries = static_cast<long>(PyList_GET_SIZE(list));
        if (more) f.entries += ldap_count_entries(self_->ldap, more);
    }
    f.has_ms = true;
    f.ms = ms_since(started_);
    log_operation(self_->state, f);
}

LoggedCall::~LoggedCall() {
    drain_trace(self_);
    if (!debug_ || ended_) return;
    // The call never ran (or its outcome never came back here): the end says so, with no code.
    ErrorKept kept;
    Fields f{"end"};
    f.kind = target_.kind;
    f.dn = copy(target_.dn);
    f.has_ms = true;
    f.ms = ms_since(started_);
    log_operation(self_->state, f);
}

LoggedStart::LoggedStart(LDAPObject* self, OpTarget target) : self_(self), target_(target) {
    ModuleState* st = self->state;
    debug_ = enabled(st, st->logger, st->level_debug);
    sync_tracing(self);
    // Discards an older id, so that a positive one seen by the destructor comes from this start
    // call.
    if (debug_) ldap_take_last_msgid(self->ldap);
}

LoggedStart::~LoggedStart() {
    if (debug_ && self_->ldap) {
        // The destructor may run while an exception from the start call is on its way out, and
        // that exception has to survive the logging.
        ErrorKept kept;
        int msgid = ldap_take_last_msgid(self_->ldap);
        if (msgid > 0) {  // else the start failed, and raised: nothing was sent
            // operator[] may find an entry left under the same id, so every field is written, the
            // entry count included.
            OpLogState::Pending& p = oplog_of(self_).pending[msgid];
            // The call has already returned here, so ms measures the time from then to the final
            // answer.
            p.started = std::chrono::steady_clock::now();
            // kind and extra_key are kept as bare pointers, unlike the copied texts beside them.
            // They must outlive the pending operation, as string literals do.
            p.kind = target_.kind;
            p.dn = copy(target_.dn);
            p.scope = target_.scope;
            p.filter = shown_filter(target_.filter);
            p.entries = 0;
            p.extra_key = target_.extra_key;
            p.extra_value = copy(target_.extra_value);
            Fields f{"start"};
            f.msgid = msgid;
            f.kind = target_.kind;
            f.dn = p.dn;
            f.scope = p.scope;
            f.filter = p.filter;
            f.extra_key = target_.extra_key;
            f.extra_value = target_.extra_value;
            log_operation(self_->state, f);
        }
    }
    // Outside the test of debug_, since the trace has its own logger, and after the start record,
    // so that the trace lines follow it.
    drain_trace(self_);
}

void log_answer(LDAPObject* self, int msgid, bool final, int code, long entries) {
    if (!self->oplog || self->oplog->pending.empty()) return;
    auto it = self->oplog->pending.find(msgid);
    if (it == self->oplog->pending.end()) return;
    OpLogState::Pending& p = it->second;
    // Answers may arrive in parts: three calls with one entry each and a final one with none give
    // entries=3 in the end record.
    p.entries += entries;
    if (!final) return;
    ErrorKept kept;
    ModuleState* st = self->state;
    // The level may have changed since the start. The entry is erased below either way, so that
    // the table does not keep finished operations.
    if (enabled(st, st->logger, st->level_debug)) {
        Fields f{"end"};
        f.msgid = msgid > 0 ? msgid : 0;  // a job's key is no message id
        f.kind = p.kind;
        f.dn = p.dn;
        f.scope = p.scope;
        f.filter = p.filter;
        f.has_result = true;
        f.result = code;
        f.has_entries = counts_entries(p.kind);
        f.entries = p.entries;
        f.extra_key = p.extra_key;
        f.extra_value = p.extra_value ? p.extra_value->c_str() : nullptr;
        f.has_ms = true;
        f.ms = ms_since(p.started);
        log_operation(st, f);
    }
    self->oplog->pending.erase(it);
}

// Keys of jobs and message ids share the `pending` table. Jobs use negative keys, so the two
// cannot collide.
void log_job_started(LDAPObject* self, int key, OpTarget target) {
    ModuleState* st = self->state;
    sync_tracing(self);
    if (!enabled(st, st->logger, st->level_debug)) return;
    ErrorKept kept;
    OpLogState::Pending& p = oplog_of(self).pending[key];
    // Scope, filter and entry count are not set: a new entry already has the defaults for "none".
    p.started = std::chrono::steady_clock::now();
    p.kind = target.kind;
    p.dn = copy(target.dn);
    p.extra_key = target.extra_key;
    p.extra_value = copy(target.extra_value);
    Fields f{"start"};
    f.kind = target.kind;
    f.dn = p.dn;
    f.extra_key = target.extra_key;
    f.extra_value = target.extra_value;
    log_operation(st, f);
}

void log_result_chain(LDAPObject* self, int type, LDAPMessage* chain) {
    // Comes before the tests, so that the trace is logged even when no chain was handed back.
    drain_trace(self);
    if (!chain || !self->oplog || self->oplog->pending.empty()) return;
    // Entries, references and intermediate responses are followed by more messages. Any other type
    // ends the operation.
    bool final = type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE &&
                 type != LDAP_RES_INTERMEDIATE;
    // The last argument 0 leaves the chain unfreed: it still belongs to the caller and is read
    // again below.
    int code = final ? ldap_result2error(nullptr, chain, 0) : 0;
    log_answer(self, ldap_msgid(chain), final, code, ldap_count_entries(self->ldap, chain));
}

void forget_started(LDAPObject* self, int msgid) {
    // Erasing an id that is not in the table does nothing, so operations started without DEBUG
    // need no special case.
    if (self->oplog) self->oplog->pending.erase(msgid);
}

void log_tls(ModuleState* st, LDAP* ld, const char* how) {
    if (!enabled(st, st->logger, st->level_info)) return;
    LDAPTLSInfo info;
    // Anything but 1 means there is no handshake to report. log_connect relies on this when it
    // calls here for every successful connect.
    if (ldap_tls_info(ld, &info) != 1) return;
    ErrorKept kept;
    std::string endpoint;
    // If no endpoint is filled in, the string stays empty and the record is logged all the same.
    ldap_get_endpoint(ld, &endpoint);
    std::string message = std::string("TLS handshake (") + how + ") with " + endpoint + ": " +
                          info.version + " " + info.cipher + ", peer " + info.peer +
                          (info.verified ? ", verified" : ", not verified");
    PyRef version(str_or_none(info.version.c_str())), cipher(str_or_none(info.cipher.c_str())),
        peer(str_or_none(info.peer.c_str())), where(str_or_none(endpoint.c_str()));
    emit(st->logger, kInfo, message,
         Py_BuildValue("{sOsOsOsOsO}", "version", version.get(), "cipher", cipher.get(), "peer",
                       peer.get(), "verified", info.verified ? Py_True : Py_False, "endpoint",
                       where.get()));
}

void log_connect(ModuleState* st, const std::string& target, LDAP* ld,
                 const LDAPOpenError* failure, double ms) {
    if (!enabled(st, st->logger, st->level_info)) return;
    {
        ErrorKept kept;
        std::string endpoint;
        if (ld) ldap_get_endpoint(ld, &endpoint);
        char took[32];
        std::snprintf(took, sizeof took, "%.3f", ms);
        // A null `ld` means the connect failed. The reason is added only when there is one, as in
        // "connect to T failed after 12.500 ms: reason".
        std::string message =
            ld ? "connected to " + target + " at " + endpoint + " in " + took + " ms"
               : "connect to " + target + " failed after " + took + " ms" +
                     (failure && !failure->text.empty() ? ": " + failure->text : std::string());
        PyRef t(str_or_none(target.c_str()));
        PyRef e(ld ? str_or_none(endpoint.c_str()) : PyRef::borrowed(Py_None).release());
        PyRef m(PyFloat_FromDouble(std::round(ms * 1000) / 1000));
        if (!t || !e || !m) return;
        emit(st->logger, kInfo, message,
             Py_BuildValue("{sOsOsO}", "target", t.get(), "endpoint", e.get(), "ms", m.get()));
    }
    // Not limited to ldaps here: without TLS on the session, log_tls returns without a record.
    if (ld) log_tls(st, ld, "ldaps");
}

}  // namespace ldapmodule
