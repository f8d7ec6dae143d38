// Who reads the session's connections, and how the other threads wait meanwhile.
//
// Locking. The session lock `mu` guards the session's shared state and is held only for short steps
// that never block. One thread at a time is the reader: it polls and reads every connection without
// the session lock, while other waiters sleep on `arrived`. A connection's `io_mu` serialises the
// calls into its stream (a TLS stream allows one at a time); it is a leaf lock, taken with or
// without `mu` but never the other way round. Every change a waiter must see (an answer, a failure,
// an abandon, an unbind) notifies `arrived` and, for a reader inside poll, writes `wake_fd`.
#pragma once

#include "session/session.hpp"

namespace ldapc {

// Runs blocking work with the lock given up, and takes it back on every way out. To the analysis
// the lock stays held across the call; the work itself (a lambda, checked on its own) may touch
// nothing the lock guards.
template <typename Work>
void without_lock(Mutex& mu, Work&& work) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    mu.unlock();
    try {
        work();
    } catch (...) {
        mu.lock();
        throw;
    }
    mu.lock();
}

// The reader's turn: the flag is set for one round and cleared, with the waiters woken to elect
// the next reader, on every way out of it (lock held at both ends).
class ReaderTurn {
public:
    explicit ReaderTurn(LDAP* ld) REQUIRES(ld->mu) : ld_(ld) { ld_->reading = true; }
    // Runs at the end of the round, with the lock held again (the analysis cannot see that).
    ~ReaderTurn() NO_THREAD_SAFETY_ANALYSIS {
        ld_->reading = false;
        ld_->arrived.notify_all();
    }
    ReaderTurn(const ReaderTurn&) = delete;
    ReaderTurn& operator=(const ReaderTurn&) = delete;

private:
    LDAP* ld_;
};

// Wakes the reader out of poll.
void wake_reader(LDAP* ld);

// The reader's turn kept for a whole exchange that changes a connection's layers (StartTLS, a
// security layer added), while the lock is given up for the exchange's own I/O. take() has it
// (lock held); release() hands it back with the lock held, and the destructor on any other way
// out, taking the lock itself: so the holder never outlives a scope that holds the lock.
class ExclusiveReader {
public:
    explicit ExclusiveReader(LDAP* ld) : ld_(ld) {}
    ~ExclusiveReader();
    ExclusiveReader(const ExclusiveReader&) = delete;
    ExclusiveReader& operator=(const ExclusiveReader&) = delete;

    // Makes the calling thread the reader (lock held, through `lk`): a reader in poll is woken,
    // and no waiter starts a round meanwhile. 0 with the turn had, or the code it could not be
    // had with.
    int take(UniqueLock& lk, const Deadline& deadline);
    // Gives the turn back, the waiters woken to elect the next reader (lock held).
    void release();

private:
    LDAP* ld_;
    bool held_ = false;
};

// One round of the reader: reads what every live connection has, polling first (until something
// arrives or the deadline passes) unless a connection is known to have more, then files what came.
// `now` skips the poll: the caller knows that something is ready (an event loop said so), and what
// is not is simply not read. Lock held on entry and exit, released for the I/O. Returns false when
// a signal interrupted the wait.
bool read_round(LDAP* ld, const Deadline& deadline, bool now = false) REQUIRES(ld->mu);

// One step of a wait: sleeps until woken while another thread reads, else reads a round itself.
// False when a signal, or the thread's interrupt, cut the round short.
bool wait_step(LDAP* ld, UniqueLock& lk, const Deadline& deadline) REQUIRES(ld->mu);

}  // namespace ldapc
