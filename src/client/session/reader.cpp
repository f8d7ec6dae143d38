// Who reads the session's connections, and how the other threads wait meanwhile (the contract
// is at the top of session/reader.hpp).
#include "session/reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "session/connection.hpp"
#include "session/internal.hpp"

namespace ldapc {

namespace {

// While a streamed answer is open on a connection, a round reads about one buffer's worth
// (256 KiB), so that the socket is read no faster than the answer is taken. Counted in bytes, not
// reads: the room left in a receive chunk can be small, and one small read a round would crawl.
constexpr size_t kStreamedBytes = Framer::kChunkSize;
// An event loop's round (collect_now) reads at most this much from each connection, so that the
// loop's other work runs between the parts of a large answer: 64 KiB is a few hundred entries.
constexpr size_t kLoopBytes = size_t{64} << 10;

}  // namespace

void wake_reader(LDAP* ld) {
    ld->woken.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(ld->wake_fd, &one, sizeof one);
}

// The lock is held through `lk` (the analysis cannot follow it into the member functions).
int ExclusiveReader::take(UniqueLock& lk, const Deadline& deadline) NO_THREAD_SAFETY_ANALYSIS {
    LDAP* ld = ld_;
    ++ld->exclusive_wanted;
    int code = 0;
    while (ld->reading && !ld->closed) {
        wake_reader(ld);
        if (!deadline) {
            ld->arrived.wait(lk);
        } else if (ld->arrived.wait_until(lk, *deadline) == std::cv_status::timeout) {
            code = LDAP_TIMEOUT;
            break;
        }
    }
    --ld->exclusive_wanted;
    if (!code && ld->closed) code = LDAP_SERVER_DOWN;
    if (!code) ld->reading = held_ = true;
    return code;
}

void ExclusiveReader::release() NO_THREAD_SAFETY_ANALYSIS {
    if (!held_) return;
    held_ = false;
    ld_->reading = false;
    ld_->arrived.notify_all();
}

ExclusiveReader::~ExclusiveReader() {
    if (!held_) return;
    MutexLock lk(ld_->mu);
    release();
}

// One round of the reader: reads what every live connection has, polling first (until something
// arrives or the deadline passes) unless a connection is known to have more, then files what came.
// `now` skips the poll: the caller knows that something is ready (an event loop said so), and what
// is not is simply not read. Lock held on entry and exit, released for the I/O. Returns false when
// a signal interrupted the wait.
bool read_round(LDAP* ld, const Deadline& deadline, bool now) REQUIRES(ld->mu) {
    ReaderTurn turn(ld);
    std::vector<Connection*> live;
    std::vector<size_t> budgets;
    for (auto& c : ld->conns) {
        if (c->failure) continue;
        live.push_back(c.get());
        budgets.push_back(now                                 ? kLoopBytes
                          : ld->requests.streamed_on(c.get()) ? kStreamedBytes
                                                              : SIZE_MAX);
    }
    std::vector<Received> got;
    std::vector<std::pair<Connection*, int>> failed;
    bool interrupted = false;
    without_lock(ld->mu, [&] {
        std::vector<size_t> ready;
        bool known_ready = now || std::any_of(live.begin(), live.end(),
                                              [](Connection* c) { return c->more_to_read; });
        if (known_ready) {
            for (size_t i = 0; i < live.size(); ++i) ready.push_back(i);
            if (now && ld->woken.exchange(false)) {
                uint64_t drained;
                [[maybe_unused]] ssize_t n = read(ld->wake_fd, &drained, sizeof drained);
            }
        } else {
            std::vector<pollfd> fds;
            fds.reserve(live.size() + 1);
            for (Connection* c : live) {
                short events;
                {
                    MutexLock io(c->io_mu);
                    events = c->stream->events(false);
                    if (c->writing.load(std::memory_order_acquire)) events |= c->stream->events(true);
                }
                fds.push_back({c->socket->fd(), events, 0});
            }
            fds.push_back({ld->wake_fd, POLLIN, 0});
            int rc = wait_fds(fds.data(), fds.size(), deadline);
            interrupted = rc < 0 && errno == EINTR;
            if (rc > 0) {
                for (size_t i = 0; i < live.size(); ++i) {
                    if (fds[i].revents) ready.push_back(i);
                }
                if (fds.back().revents) {
                    ld->woken.store(false);
                    uint64_t drained;
                    [[maybe_unused]] ssize_t n = read(ld->wake_fd, &drained, sizeof drained);
                }
            }
        }
        for (size_t i : ready) {
            if (int code = pump(live[i], got, budgets[i])) failed.emplace_back(live[i], code);
        }
        if (ld->tracing.load(std::memory_order_relaxed)) {
            for (const Received& r : got) {
                if (r.framed.message) trace_received(ld, *r.framed.message);
            }
        }
    });
    for (auto& r : got) {
        Effects fx;
        ld->requests.file(r.conn, std::move(r.framed), referral_policy(ld), fx);
        apply(ld, fx);
    }
    for (auto& [conn, code] : failed) fail_connection(ld, conn, code, code == LDAP_SERVER_DOWN);
    advance_barriers(ld);  // answers that came may let a bind, or what waits behind one, go
    return !interrupted;
}

// One step of a wait: sleeps until woken while another thread reads, else reads a round itself.
// False when a signal, or the thread's interrupt, cut the round short.
bool wait_step(LDAP* ld, UniqueLock& lk, const Deadline& deadline) REQUIRES(ld->mu) {
    if (ld->reading || ld->exclusive_wanted) {
        if (deadline)
            ld->arrived.wait_until(lk, *deadline);
        else
            ld->arrived.wait(lk);
        return true;
    }
    return read_round(ld, deadline);
}

}  // namespace ldapc
