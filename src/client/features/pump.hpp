// An event loop's way into a session. The loop's own thread reads and sends, never waiting
// (collect_now, when the loop says the socket is ready); a thread of the pump runs the work that
// may block, one job at a time: connecting, handshakes, SASL exchanges, and following referrals,
// whose connections only that thread reads. What a job leaves, or collects, waits in a list, and
// a descriptor is readable while it does.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "api.hpp"
#include "session/thread_safety.hpp"

struct LDAPPump {
    LDAPPump() = default;
    LDAPPump(const LDAPPump&) = delete;
    LDAPPump& operator=(const LDAPPump&) = delete;
    ~LDAPPump();

    int ready_fd = -1;  // readable while `taken` holds something
    int stop_fd = -1;   // the thread's interrupt: written once, when it is to stop

    ldapc::Mutex mu;
    ldapc::CondVar wanted;  // a job or the stop, for a thread with nothing to collect
    std::deque<std::pair<int, std::function<void()>>> jobs GUARDED_BY(mu);
    std::vector<LDAPPumped> taken GUARDED_BY(mu);
    LDAP* ld GUARDED_BY(mu) = nullptr;  // the session collected for (retained), once attached
    bool stopping GUARDED_BY(mu) = false;
    int next_job GUARDED_BY(mu) = 0;
    // A job follows referrals: it is the session's only collector until it ends.
    std::atomic<bool> following{false};
    std::atomic<bool> has_taken{false};  // `taken` is not empty: worth a look

    std::thread thread;
};

namespace ldapc {

// Starts the thread; null when a descriptor or the thread cannot be had (errno set).
LDAPPump* start_pump();
int post_job(LDAPPump* pump, std::function<void()> job);
void attach_session(LDAPPump* pump, LDAP* ld);
// Everything there is for the loop, without waiting: what the thread left, then what reading the
// session now makes ready. The kPump* flags of api.hpp.
int collect_pumped(LDAPPump* pump, std::vector<LDAPPumped>& out);
// Sends what the loop's requests queued: LDAP_PUMP_WRITING when bytes are left.
int flush_pumped(LDAPPump* pump);
// Stops the thread and waits for it; what was not taken is released.
void stop_pump(LDAPPump* pump);

}  // namespace ldapc
