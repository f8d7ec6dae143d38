// What the session's files share about the outstanding requests: carrying out what the request
// table answers (effects.cpp), under the session lock.
#pragma once

#include "session/connection.hpp"
#include "session/requests.hpp"
#include "session/session.hpp"

namespace ldapc {

// Marks the requests the calling thread starts as its own (awaits_own_requests).
extern constinit thread_local bool thread_awaits_own;
// The calling thread is inside collect_now, which sends what answers let out of the window
// itself: nobody need be woken to send it.
extern constinit thread_local bool thread_collecting;

// Does what a call into the table said must be done (lock held): the cache steps, the bytes a
// bind let go, the connections to fail, the wake-up of the waiters. Leaves `fx` empty.
void apply(LDAP* ld, Effects& fx) REQUIRES(ld->mu);

// The referral settings the table files a message under, as the session's options say now.
ReferralPolicy referral_policy(LDAP* ld);

// A connection fails (lock held): so do the requests outstanding on it. `server_closed`: the
// server ended it (what the requests' failure then says).
void fail_connection(LDAP* ld, Connection* conn, int code, bool server_closed = false)
    REQUIRES(ld->mu);

// Lets out what may go now behind the binds on one connection, or on every connection, sending
// it and failing the connection should that fail (lock held).
void advance_barrier(LDAP* ld, Connection* conn) REQUIRES(ld->mu);
void advance_barriers(LDAP* ld) REQUIRES(ld->mu);

// A buffer for a message parked behind a bind, owned by the table until it may go.
HeldBytes held_bytes();

// Counts a thread waiting for one message id (lock held at both ends), so that an abandon keeps the
// request's record until the waiter has seen it.
class WaiterMark {
public:
    WaiterMark(LDAP* ld, int msgid) REQUIRES(ld->mu) : ld_(ld), msgid_(msgid) {
        if (msgid_ == LDAP_RES_ANY) return;
        if (!ld_->requests.add_waiter(msgid_)) msgid_ = LDAP_RES_ANY;
    }
    // Runs where the waiter leaves wait_result, with the lock held (the analysis cannot see that).
    ~WaiterMark() NO_THREAD_SAFETY_ANALYSIS {
        if (msgid_ == LDAP_RES_ANY) return;
        Effects fx;
        ld_->requests.remove_waiter(msgid_, fx);
        apply(ld_, fx);
    }
    WaiterMark(const WaiterMark&) = delete;
    WaiterMark& operator=(const WaiterMark&) = delete;

private:
    LDAP* ld_;
    int msgid_;
};

// Follows one referral that waits to be followed, if there is one: connecting and binding happen
// here, without the lock, within `deadline`. Whether there was one.
bool follow_waiting_referral(LDAP* ld, const Deadline& deadline) REQUIRES(ld->mu);

}  // namespace ldapc
