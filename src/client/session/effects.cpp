// Carrying out what the request table answers: the cache steps, the bytes a bind let go, the
// connections that fail and the waiters to wake, done by the session under its lock.
#include <utility>

#include "session/connection.hpp"
#include "session/internal.hpp"
#include "session/reader.hpp"
#include "session/session.hpp"

namespace ldapc {

namespace {

// Deleter of the handle that held_bytes makes: taking the raw pointer back into a unique_ptr
// destroys the queue on return, which wipes any credential copied into it.
void release_held(SendQueue* bytes) { std::unique_ptr<SendQueue> owned(bytes); }

// Sends what a bind let go on one connection, as one piece; fails the connection should that fail.
void put_released(LDAP* ld, Connection* conn, SendQueue& going) REQUIRES(ld->mu) {
    int code;
    bool pending;
    {
        MutexLock io(conn->io_mu);
        code = put_out(conn, going, pending);
    }
    // Wakes the reader only once io_mu is free: its poll may have begun before these bytes were
    // queued, and so may not be watching for writability.
    if (pending && !code && !thread_collecting) wake_reader(ld);
    if (code) fail_connection(ld, conn, code, code == LDAP_SERVER_DOWN);
}

}  // namespace

HeldBytes held_bytes() { return HeldBytes(std::make_unique<SendQueue>().release(), release_held); }

// read_round calls this for each message it files, so a changed option counts from the next
// message on.
ReferralPolicy referral_policy(LDAP* ld) {
    return {(ld->options.load() & LDAP_OPT_REFERRALS) != 0, ld->refhoplimit.load()};
}

// Can re-enter itself: a failed send or a failed connection leads to fail_connection, which
// applies an Effects of its own.
void apply(LDAP* ld, Effects& fx) {
    for (CacheStep& step : fx.cache) {
        switch (step.kind) {
        case CacheStep::kEnd:
            ld->cache.end_request(step.ticket);
            break;
        case CacheStep::kUncache:
            ld->cache.uncache_entry(step.dn);
            break;
        case CacheStep::kStore:
            // An answer the cache does not want must still end its ticket.
            if (ld->cache.wants(step.type, step.code))
                ld->cache.store(step.key, step.ticket, step.msgid, step.dn, std::move(step.copies));
            else
                ld->cache.end_request(step.ticket);
            break;
        }
    }
    fx.cache.clear();
    if (!fx.released.empty()) {
        std::vector<Effects::Release> released = std::move(fx.released);
        fx.released.clear();
        // Merges neighbouring entries of one connection into a single put_out: A, A, B makes two
        // calls, while A, B, A makes three and keeps the order. An entry without bytes adds
        // nothing.
        for (size_t i = 0; i < released.size();) {
            Connection* conn = released[i].conn;
            SendQueue going;
            for (; i < released.size() && released[i].conn == conn; ++i) {
                if (released[i].bytes) going.take_from(*released[i].bytes);
            }
            put_released(ld, conn, going);
        }
    }
    if (!fx.failed.empty()) {
        std::vector<std::pair<Connection*, int>> failed = std::move(fx.failed);
        fx.failed.clear();
        // A notice of disconnection: the server is closing the connection.
        for (auto& [conn, code] : failed) fail_connection(ld, conn, code, true);
    }
    if (fx.wake) ld->arrived.notify_all();
    fx.wake = false;
}

void fail_connection(LDAP* ld, Connection* conn, int code, bool server_closed) {
    // The first failure wins. Setting the code before apply also ends the recursion, since a
    // nested failure of the same connection returns here.
    if (conn->failure) return;
    conn->failure = code;
    ++ld->conns_changed;
    // Needs no io_mu, so a thread busy in the stream cannot delay it.
    conn->socket->shutdown();
    Effects fx;
    ld->requests.fail_connection(conn, code, fx, server_closed);
    apply(ld, fx);
    ld->arrived.notify_all();
}

void advance_barrier(LDAP* ld, Connection* conn) {
    if (conn->failure) return;
    Effects fx;
    ld->requests.advance_barrier(conn, fx);
    apply(ld, fx);
}

void advance_barriers(LDAP* ld) {
    for (auto& c : ld->conns) {
        // Skips connections with nothing held back, sparing them an empty pass through the table
        // and apply.
        if (c->failure || !ld->requests.held_back(c.get())) continue;
        advance_barrier(ld, c.get());
    }
}

// Takes the session lock itself, unlike its neighbours, so the caller must not already hold it.
void referral_failed(LDAP* ld, int root, int failure, std::string why) {
    MutexLock lk(ld->mu);
    Effects fx;
    ld->requests.referral_failed(root, failure, std::move(why), fx);
    apply(ld, fx);
}

// Has no effects to apply, so nothing is sent and no waiter is woken from here.
void reference_unfollowed(LDAP* ld, Request& root, MessagePtr reference, std::string why,
                          int failure) {
    ld->requests.reference_unfollowed(root, std::move(reference), std::move(why), failure);
}

}  // namespace ldapc
