#include "features/pump.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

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
        if (was_empty)
            pump->taken.swap(items);
        else
            pump->taken.insert(pump->taken.end(), items.begin(), items.end());
    }
    items.clear();
    if (was_empty) signal_fd(pump->ready_fd);
}

void run(LDAPPump* pump) {
    set_thread_interrupt(pump->stop_fd);
    std::vector<Collected> collected;
    std::vector<LDAPPumped> items;
    for (;;) {
        std::function<void()> job;
        int job_id = 0;
        LDAP* ld;
        {
            UniqueLock lk(pump->mu);
            if (pump->stopping) return;
            if (!pump->jobs.empty()) {
                job_id = pump->jobs.front().first;
                job = std::move(pump->jobs.front().second);
                pump->jobs.pop_front();
            }
            ld = pump->ld;
        }
        if (job) {
            job();
            job = nullptr;
            LDAPPumped done;
            done.job = job_id;
            done.done = true;
            items.push_back(done);
            hand_over(pump, items);
            continue;
        }
        int code = ld ? collect_ready(ld, std::nullopt, collected) : LDAP_SERVER_DOWN;
        for (const Collected& c : collected) {
            LDAPPumped item;
            item.msgid = c.msgid;
            item.failure = c.failure;
            item.why = c.why;
            item.chain = c.chain;
            item.done = c.done;
            items.push_back(item);
        }
        collected.clear();
        if (!items.empty()) {
            hand_over(pump, items);
        } else if (code) {
            // Nothing to collect (no session yet, or it has ended): wait for a job or the stop.
            UniqueLock lk(pump->mu);
            while (!pump->stopping && pump->jobs.empty()) pump->wanted.wait(lk);
        }
    }
}

}  // namespace

LDAPPump* start_pump() {
    auto pump = std::make_unique<LDAPPump>();
    pump->ready_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    pump->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pump->ready_fd < 0 || pump->stop_fd < 0) return nullptr;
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
    if (ld) kick_collector(ld);  // a thread inside the collector comes out for the job
    return id;
}

void attach_session(LDAPPump* pump, LDAP* ld) {
    ldap_session_retain(ld);
    start_collecting(ld);
    MutexLock lk(pump->mu);
    if (pump->ld) ldap_session_release(pump->ld);
    pump->ld = ld;
}

void take_pumped(LDAPPump* pump, std::vector<LDAPPumped>& out) {
    // Drained before the list is taken: an item handed over after this read writes it again.
    uint64_t count;
    [[maybe_unused]] ssize_t n = read(pump->ready_fd, &count, sizeof count);
    MutexLock lk(pump->mu);
    if (out.empty())
        out.swap(pump->taken);
    else {
        out.insert(out.end(), pump->taken.begin(), pump->taken.end());
        pump->taken.clear();
    }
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
