#include "features/pump.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "net/transport.hpp"
#include "session/session.hpp"
#include "wire/protocol.hpp"

namespace ldapc {

namespace {

void signal_fd(int fd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

// Hands items to the loop: the descriptor is written only when the list was empty, since the loop
// takes the whole list each time it wakes.
void hand_over(LDAPPump* pump, std::vector<LDAPPumped>& items) {
    bool was_empty;
    {
        MutexLock lk(pump->mu);
        was_empty = pump->taken.empty();
        pump->has_taken.store(true, std::memory_order_release);
        if (was_empty)
            pump->taken.swap(items);
        else
            pump->taken.insert(pump->taken.end(), items.begin(), items.end());
    }
    items.clear();
    if (was_empty) signal_fd(pump->ready_fd);
}

void append_collected(std::vector<Collected>& collected, std::vector<LDAPPumped>& items) {
    for (const Collected& c : collected) {
        LDAPPumped item;
        static_cast<Collected&>(item) = c;
        items.push_back(item);
    }
    collected.clear();
}

void run(LDAPPump* pump) {
    set_thread_interrupt(pump->stop_fd);
    // A job that waits for its own request (a SASL bind's step) takes its answer itself; the
    // children of referrals it starts deliver into roots the loop collects.
    awaits_own_requests();
    std::vector<LDAPPumped> items;
    for (;;) {
        std::function<void()> job;
        int job_id = 0;
        {
            UniqueLock lk(pump->mu);
            while (!pump->stopping && pump->jobs.empty()) pump->wanted.wait(lk);
            if (pump->stopping) return;
            job_id = pump->jobs.front().first;
            job = std::move(pump->jobs.front().second);
            pump->jobs.pop_front();
        }
        job();
        job = nullptr;
        LDAPPumped done;
        done.job = job_id;
        done.done = true;
        items.push_back(done);
        hand_over(pump, items);
    }
}

}  // namespace

LDAPPump* start_pump() {
    auto pump = std::make_unique<LDAPPump>();
    pump->ready_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    pump->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pump->ready_fd < 0 || pump->stop_fd < 0) return nullptr;
    pump->owner_pid = static_cast<int>(getpid());
    pump->thread = std::thread(run, pump.get());
    return pump.release();
}

int post_job(LDAPPump* pump, std::function<void()> job) {
    int id;
    LDAP* ld;
    {
        MutexLock lk(pump->mu);
        if (pump->stopping) return -1;
        id = ++pump->next_job;
        pump->jobs.emplace_back(id, std::move(job));
        pump->wanted.notify_all();
        ld = pump->ld;
    }
    return id;
}

void attach_session(LDAPPump* pump, LDAP* ld, const timeval* setup_timeout) {
    ldap_session_retain(ld);
    start_collecting(ld);
    if (setup_timeout) {
        pump->setup_timeout = std::chrono::seconds(setup_timeout->tv_sec) +
                              std::chrono::microseconds(setup_timeout->tv_usec);
    }
    MutexLock lk(pump->mu);
    if (pump->ld) ldap_session_release(pump->ld);
    pump->ld = ld;
}

int collect_pumped(LDAPPump* pump, std::vector<LDAPPumped>& out) {
    int flags = 0;
    LDAP* ld;
    {
        MutexLock lk(pump->mu);
        ld = pump->ld;
    }
    if (pump->has_taken.load(std::memory_order_acquire)) {
        // Drained before the list is taken: an item handed over after this read writes it again.
        uint64_t count;
        [[maybe_unused]] ssize_t n = read(pump->ready_fd, &count, sizeof count);
        size_t first = out.size();
        {
            MutexLock lk(pump->mu);
            pump->has_taken.store(false, std::memory_order_relaxed);
            out.insert(out.end(), pump->taken.begin(), pump->taken.end());
            pump->taken.clear();
        }
        for (size_t i = first; i < out.size(); ++i) {
            if (out[i].job) flags |= LDAP_PUMP_JOB_ENDED;
        }
    }
    if (!ld) return flags;
    std::vector<Collected> collected;
    int got = collect_now(ld, collected, pump->seen_conns);
    append_collected(collected, out);
    flags |= got & kCollectHandedOn;
    if ((got & kCollectReferrals) && !pump->following.exchange(true)) {
        // Connecting and binding for a referral may block: the thread does it, and the loop
        // collects what the referred servers answer, once it watches their sockets too.
        auto each = pump->setup_timeout;
        if (post_job(pump, [pump, ld, each] {
                follow_referrals(ld, each);
                pump->following.store(false, std::memory_order_release);
            }) < 0)
            pump->following.store(false);
    }
    return flags;
}

int flush_pumped(LDAPPump* pump) {
    LDAP* ld;
    {
        MutexLock lk(pump->mu);
        ld = pump->ld;
    }
    return ld && (flush_now(ld) & kCollectWriting) ? LDAP_PUMP_WRITING : 0;
}

void pumped_sockets(LDAPPump* pump, std::vector<int>& reads, std::vector<int>& writes) {
    LDAP* ld;
    {
        MutexLock lk(pump->mu);
        ld = pump->ld;
    }
    if (!ld) return;
    watched_sockets(ld, reads, writes);
    reads.push_back(ld->wake_fd);
}

// No lock is taken: one held by a thread of the parent at the fork is never released here.
bool forsake_inherited_pump(LDAPPump* pump) NO_THREAD_SAFETY_ANALYSIS {
    if (pump->owner_pid == static_cast<int>(getpid())) return false;
    // The thread can be neither joined nor detached here (EINVAL), and destroying a condition
    // variable that a thread of the parent waited on never returns: the pump's memory stays.
    if (pump->ready_fd >= 0) close(pump->ready_fd);
    if (pump->stop_fd >= 0) close(pump->stop_fd);
    pump->ready_fd = pump->stop_fd = -1;
    if (LDAP* ld = std::exchange(pump->ld, nullptr)) ldap_session_release(ld);
    return true;
}

void stop_pump(LDAPPump* pump) {
    {
        MutexLock lk(pump->mu);
        pump->stopping = true;
        pump->wanted.notify_all();
    }
    signal_fd(pump->stop_fd);  // every wait of the thread ends now
    if (pump->thread.joinable()) pump->thread.join();
}

}  // namespace ldapc

LDAPPump::~LDAPPump() {
    for (LDAPPumped& item : taken) ldapc::free_chain(item.chain);
    if (ld) ldap_session_release(ld);
    if (ready_fd >= 0) close(ready_fd);
    if (stop_fd >= 0) close(stop_fd);
}
