// The session's protocol trace and its record of the request a thread started last: what a host
// that logs needs from the session, at the cost of a flag test while nobody asks for it.
#include "session/session.hpp"

#include "wire/describe.hpp"

namespace ldapc {

namespace {

// A host that turned tracing on and never takes the lines loses the newest past this bound,
// rather than the session's memory.
constexpr size_t kTraceMax = 100000;

struct StartedRecord {
    uint64_t serial = 0;
    int msgid = 0;
};
thread_local StartedRecord started_record;

void keep(LDAP* ld, LDAPTraceLine line) {
    MutexLock lk(ld->trace_mu);
    if (ld->trace.size() >= kTraceMax) {
        ++ld->trace_dropped;
        return;
    }
    ld->trace.push_back(std::move(line));
}

}  // namespace

void note_started(LDAP* ld, int msgid) {
    if (msgid > 0) started_record = {ld->serial, msgid};
}

int take_started_msgid(LDAP* ld) {
    if (started_record.serial != ld->serial) return 0;
    started_record.serial = 0;
    return started_record.msgid;
}

void trace_sent(LDAP* ld, int msgid, const ber::Encoder& encoded,
                const std::vector<uint8_t>* controls) {
    std::span<const uint8_t> op(encoded.bytes());
    std::span<const uint8_t> ctl;
    if (controls) ctl = std::span<const uint8_t>(*controls);
    keep(ld, {true, msgid, describe_parts(msgid, op, ctl)});
}

void trace_received(LDAP* ld, const LDAPMessage& message) {
    keep(ld, {false, message.msgid,
              describe_message(std::span<const uint8_t>(message.bytes, message.size))});
}

void set_tracing(LDAP* ld, bool on) {
    ld->tracing.store(on, std::memory_order_relaxed);
}

void take_trace(LDAP* ld, std::vector<LDAPTraceLine>& out) {
    MutexLock lk(ld->trace_mu);
    if (ld->trace.empty() && !ld->trace_dropped) return;
    if (out.empty()) {
        out.swap(ld->trace);
    } else {
        for (LDAPTraceLine& line : ld->trace) out.push_back(std::move(line));
        ld->trace.clear();
    }
    if (ld->trace_dropped) {
        out.push_back({false, 0, std::to_string(ld->trace_dropped) + " messages not traced"});
        ld->trace_dropped = 0;
    }
}

}  // namespace ldapc
