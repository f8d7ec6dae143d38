// The event loop's way in: an event loop's thread collects what has arrived, sends what is
// queued and learns which sockets to watch, without ever blocking.
#include "session/collector.hpp"

#include <poll.h>

#include <algorithm>

#include "session/internal.hpp"
#include "session/reader.hpp"
#include "session/session.hpp"

namespace ldapc {

// ---- the collector ----------------------------------------------------------------------------

void awaits_own_requests() { thread_awaits_own = true; }

void start_collecting(LDAP* ld) {
    Connection* first;
    {
        // ld->mu is released before io_mu is taken. Once corked, the connection queues what
        // put_out is given instead of writing it, and leaves the sending to collect_now or
        // flush_now.
        MutexLock lk(ld->mu);
        ld->requests.start_collecting();
        first = ld->conns.empty() ? nullptr : ld->conns[0].get();
    }
    if (first) {
        MutexLock io(first->io_mu);
        first->corked = true;
    }
}

int collect_now(LDAP* ld, std::vector<Collected>& out, uint64_t& seen) {
    int flags = 0;
    UniqueLock lk(ld->mu);
    Effects fx;
    // Done before the checks below, so that answers already filed are handed over even if the
    // session is closed or another thread is reading.
    ld->requests.take_ready(out, fx);  // what another reader filed meanwhile comes first
    apply(ld, fx);
    if (ld->closed) return flags;
    if (ld->reading || ld->exclusive_wanted) return flags | kCollectBusy;
    {
        // The destructor clears the thread's mark however the block is left, so it covers
        // read_round alone.
        struct Collecting {
            Collecting() { thread_collecting = true; }
            ~Collecting() { thread_collecting = false; }
        } collecting;
        read_round(ld, Clock::now(), true);
    }
    ld->requests.take_ready(out, fx);
    apply(ld, fx);
    std::vector<std::pair<Connection*, int>> failed;
    for (auto& c : ld->conns) {
        if (c->failure) continue;
        if (c->more_to_read) flags |= kCollectMore;
        bool writing = c->writing.load(std::memory_order_acquire);
        MutexLock io(c->io_mu);
        if (writing) {
            // What the answers let out of the window goes in this pass, with what is queued.
            if (int code = flush_locked(c.get())) failed.emplace_back(c.get(), code);
            writing = c->writing.load(std::memory_order_acquire);
        }
        if (writing || (c->stream->events(false) & POLLOUT)) flags |= kCollectWriting;
    }
    for (auto& [conn, code] : failed) fail_connection(ld, conn, code, code == LDAP_SERVER_DOWN);
    // Requests ended by these failures are handed over in this same pass.
    if (!failed.empty()) {
        ld->requests.take_ready(out, fx);
        apply(ld, fx);
    }
    if (ld->requests.has_chases()) flags |= kCollectReferrals;
    // The caller keeps its own count, so several changes raise the flag once: with seen at 2 and
    // conns_changed at 4, seen becomes 4 and the next call is silent.
    if (seen != ld->conns_changed) {
        seen = ld->conns_changed;
        flags |= kCollectConns;
    }
    return flags;
}

int flush_now(LDAP* ld) {
    // The connections are picked under ld->mu but written without it, so a long flush does not
    // hold up the session.
    std::vector<Connection*> live;
    {
        MutexLock lk(ld->mu);
        for (auto& c : ld->conns) {
            if (!c->failure && c->writing.load(std::memory_order_acquire)) live.push_back(c.get());
        }
    }
    int flags = 0;
    for (Connection* conn : live) {
        int code;
        {
            MutexLock io(conn->io_mu);
            code = flush_locked(conn);
            // A failed write leaves its bytes queued, so the flag is set in that case too.
            if (!conn->out.empty()) flags |= kCollectWriting;
        }
        if (code) {
            // Taken only after io_mu is released. collect_now locks ld->mu first and io_mu inside
            // it, and the opposite nesting here could deadlock.
            MutexLock lk(ld->mu);
            fail_connection(ld, conn, code, code == LDAP_SERVER_DOWN);  // its requests are handed over by the next collect
        }
    }
    return flags;
}

void watched_sockets(LDAP* ld, std::vector<int>& reads, std::vector<int>& writes) {
    MutexLock lk(ld->mu);
    for (auto& c : ld->conns) {
        if (c->failure) continue;
        // Both vectors are appended to and not cleared, so the caller passes them empty; a socket
        // may appear in both.
        reads.push_back(c->socket->fd());
        bool writing = c->writing.load(std::memory_order_acquire);
        MutexLock io(c->io_mu);
        if (writing || (c->stream->events(false) & POLLOUT)) writes.push_back(c->socket->fd());
    }
}

void follow_referrals(LDAP* ld, const std::optional<Clock::duration>& each) {
    UniqueLock lk(ld->mu);
    for (;;) {
        Deadline deadline;
        // The deadline starts afresh for each referral: with `each` at 2 seconds, three referrals
        // may take 6 in all. Without `each` it stays unset.
        if (each) deadline = Clock::now() + *each;
        if (ld->closed || !follow_waiting_referral(ld, deadline)) return;
    }
}

}  // namespace ldapc
