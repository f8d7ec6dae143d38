// What the session's files share about the outstanding requests: the bookkeeping that files each
// message under its request, fails, abandons and hands answers out (answers.cpp).
#pragma once

#include <unordered_map>

#include "session/connection.hpp"
#include "session/record.hpp"
#include "session/session.hpp"

namespace ldapc {

using RequestIt = std::unordered_map<int, Request>::iterator;

// Marks the requests the calling thread starts as its own (awaits_own_requests).
extern constinit thread_local bool thread_awaits_own;

// Ends a request's record (lock held); its waiters see it gone.
void drop_request(LDAP* ld, RequestIt it) REQUIRES(ld->mu);

// Lists a request that has something for the collector (lock held).
void mark_ready(LDAP* ld, Request& req) REQUIRES(ld->mu);

// Counts a thread waiting for one message id (lock held at both ends), so that an abandon keeps the
// request's record until the waiter has seen it.
class WaiterMark {
public:
    WaiterMark(LDAP* ld, int msgid) REQUIRES(ld->mu) : ld_(ld), msgid_(msgid) {
        if (msgid_ == LDAP_RES_ANY) return;
        auto it = ld_->requests.find(msgid_);
        if (it != ld_->requests.end()) ++it->second.waiters;
        else msgid_ = LDAP_RES_ANY;
    }
    // Runs where the waiter leaves wait_result, with the lock held (the analysis cannot see that).
    ~WaiterMark() NO_THREAD_SAFETY_ANALYSIS {
        if (msgid_ == LDAP_RES_ANY) return;
        auto it = ld_->requests.find(msgid_);
        if (it == ld_->requests.end()) return;
        --it->second.waiters;
        if (it->second.abandoned && it->second.waiters == 0) drop_request(ld_, it);
    }
    WaiterMark(const WaiterMark&) = delete;
    WaiterMark& operator=(const WaiterMark&) = delete;

private:
    LDAP* ld_;
    int msgid_;
};

// Files a message under the root's answer (lock held): it joins the root's queue under the
// root's message id, and the copy kept for the cache.
void deliver(LDAP* ld, Request& root, MessagePtr m) REQUIRES(ld->mu);

// A root whose final result and every referral followed for it have come in is done: its final
// result joins the queue (lock held).
void check_done(LDAP* ld, Request& root) REQUIRES(ld->mu);

// A request fails before its answer is complete (lock held): a root keeps the failure for its
// waiter, a child counts it against its root.
void fail_request(LDAP* ld, RequestIt it, int code) REQUIRES(ld->mu);

// A connection fails (lock held): so do the requests outstanding on it.
void fail_connection(LDAP* ld, Connection* conn, int code) REQUIRES(ld->mu);

// Whether a request sent before a bind still waits for its answer on the connection (lock held).
bool outstanding_before(LDAP* ld, Connection* conn, int except) REQUIRES(ld->mu);

// Whether a message started on the connection must wait behind a bind; a bind that need not
// wait becomes the connection's barrier as it goes out (lock held).
bool must_park(LDAP* ld, Connection* conn, int msgid, uint8_t op) REQUIRES(ld->mu);

// Parks a message behind the bind that stands in its way (lock held).
void park(LDAP* ld, Connection* conn, int msgid, uint8_t op, const ber::Encoder& encoded,
          const std::vector<uint8_t>* controls) REQUIRES(ld->mu);

// Drops a parked message, if msgid has one: it was never sent, so nothing is said of it.
bool unpark(Connection* conn, int msgid);

// Lets out what may go now (lock held): once the bind that is out has its answer, the messages
// parked behind it up to the next bind, and that bind once nothing before it is outstanding.
// Returns the code the connection fails with, for the caller to fail it.
int advance_barrier(LDAP* ld, Connection* conn) REQUIRES(ld->mu);

// advance_barrier on every connection, failing those it fails with (lock held).
void advance_barriers(LDAP* ld) REQUIRES(ld->mu);

// Files one received message under its request (lock held). Messages for requests that are no
// longer outstanding (collected, abandoned, or whose final result came already) are dropped.
// Referrals are queued for a waiting thread to follow.
void dispatch(LDAP* ld, Connection* conn, Framed framed) REQUIRES(ld->mu);

enum class Take { kNone, kMessage, kFailed };

// Takes what msgid/all asks for out of the queues (lock held).
Take try_take(LDAP* ld, int msgid, int all, LDAPMessage** res, int& type, int& failure)
    REQUIRES(ld->mu);

// Whether anything may still arrive for a RES_ANY wait (lock held).
bool anything_outstanding(LDAP* ld) REQUIRES(ld->mu);

// Hands over what the listed requests have (lock held).
void take_ready(LDAP* ld, std::vector<Collected>& out) REQUIRES(ld->mu);

// Follows one referral that waits to be followed, if there is one: connecting and binding happen
// here, without the lock, within `deadline`. Whether there was one.
bool follow_waiting_referral(LDAP* ld, const Deadline& deadline) REQUIRES(ld->mu);

}  // namespace ldapc
