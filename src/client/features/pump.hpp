// An event loop's way into a session. The loop's own thread reads and sends, never waiting
// (collect_now, when the loop says a socket is ready); a thread of the pump runs the work that
// may block, one job at a time: connecting, handshakes, SASL exchanges, and the connects and binds
// of referrals. What a job leaves waits in a list, and a descriptor is readable while it does.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "api.hpp"
#include "net/transport.hpp"
#include "session/thread_safety.hpp"

struct LDAPPump {
    LDAPPump() = default;
    LDAPPump(const LDAPPump&) = delete;
    LDAPPump& operator=(const LDAPPump&) = delete;
    ~LDAPPump();

    int ready_fd = -1;  // readable while `taken` holds something
    int stop_fd = -1;   // the thread's interrupt: written once, when it is to stop

    ldapc::Mutex mu;
    ldapc::CondVar wanted;  // a job or the stop, for the thread between jobs
    std::deque<std::pair<int, std::function<void()>>> jobs GUARDED_BY(mu);
    std::vector<LDAPPumped> taken GUARDED_BY(mu);
    LDAP* ld GUARDED_BY(mu) = nullptr;  // the session served (retained), once attached
    bool stopping GUARDED_BY(mu) = false;
    int next_job GUARDED_BY(mu) = 0;
    std::atomic<bool> following{false};  // a job follows referrals, or is queued to
    // Bounds the connect, handshake and bind of each referral followed (the open's timeout).
    std::optional<ldapc::Clock::duration> setup_timeout;  // written before the session is served
    uint64_t seen_conns = 0;  // the loop's count of connection changes (collect_now)
    std::atomic<bool> has_taken{false};  // `taken` is not empty: worth a look

    std::thread thread;
    int owner_pid = 0;  // the process whose thread it is: a forked child never waits for it
};

namespace ldapc {

// Starts the thread; null when a descriptor or the thread cannot be had (errno set).
LDAPPump* start_pump();
int post_job(LDAPPump* pump, std::function<void()> job);
void attach_session(LDAPPump* pump, LDAP* ld, const timeval* setup_timeout);
// The sockets to watch for reading (the wake-up descriptor among them) and for writing.
void pumped_sockets(LDAPPump* pump, std::vector<int>& reads, std::vector<int>& writes);
// Everything there is for the loop, without waiting: what the thread left, then what reading the
// session now makes ready. The kPump* flags of api.hpp.
int collect_pumped(LDAPPump* pump, std::vector<LDAPPumped>& out);
// Sends what the loop's requests queued: LDAP_PUMP_WRITING when bytes are left.
int flush_pumped(LDAPPump* pump);
// Stops the thread and waits for it; what was not taken is released.
void stop_pump(LDAPPump* pump);
// Ends a pump in a process that inherited it (a child after fork): its thread does not run here
// and a thread of the parent may have waited on its locks, so only its descriptors are closed
// and its session let go of; the rest is left as it is. False when the pump is this process's.
bool forsake_inherited_pump(LDAPPump* pump);

}  // namespace ldapc
