// An I/O thread for a session that an event loop drives: the thread runs the jobs handed to it
// (connecting, handshakes, SASL exchanges: whatever may block), and between them collects every
// answer that arrives, for the loop to take. A descriptor is readable while something waits to be
// taken, so the loop watches that one descriptor and never blocks.
#pragma once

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

    std::thread thread;
};

namespace ldapc {

// Starts the thread; null when a descriptor or the thread cannot be had (errno set).
LDAPPump* start_pump();
int post_job(LDAPPump* pump, std::function<void()> job);
void attach_session(LDAPPump* pump, LDAP* ld);
void take_pumped(LDAPPump* pump, std::vector<LDAPPumped>& out);
// Stops the thread and waits for it; what was not taken is released.
void stop_pump(LDAPPump* pump);

}  // namespace ldapc
