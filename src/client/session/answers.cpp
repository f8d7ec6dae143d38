// What the session keeps for each outstanding request, and what it does with each message that
// arrives: filing it under its request, referrals, failures, binds as barriers, and handing the
// answers out to the threads and the event loop that take them.
#include <algorithm>
#include <climits>

// TODO(integrator): referral_urls moves into wire/; this include goes with it.
#include "features/referral.hpp"
#include "session/connection.hpp"
#include "session/internal.hpp"
#include "session/reader.hpp"
#include "session/session.hpp"

namespace ldapc {

// Ends a request's record (lock held); its waiters see it gone.
void drop_request(LDAP* ld, RequestIt it) REQUIRES(ld->mu) {
    ld->cache.end_request(it->second.cache_ticket);
    if (it->second.streamed && it->second.conn) --it->second.conn->streamed;
    ld->requests.erase(it);
    ld->arrived.notify_all();
}

// Lists a request that has something for the collector (lock held).
void mark_ready(LDAP* ld, Request& req) REQUIRES(ld->mu) {
    if (!ld->collecting || req.listed || req.root || req.awaited) return;
    req.listed = true;
    ld->ready.push_back(req.msgid);
}

// Files a message under the root's answer (lock held): it joins the root's queue under the
// root's message id, and the copy kept for the cache.
void deliver(LDAP* ld, Request& root, MessagePtr m) REQUIRES(ld->mu) {
    m->msgid = root.msgid;
    m->seq = ++ld->seq;
    if (!root.cache_key.empty()) root.cache_copy.push_back(clone_message(*m));
    root.received.push(std::move(m));
    if (root.streamed) mark_ready(ld, root);
}

// A root whose final result and every referral followed for it have come in is done: its final
// result joins the queue (lock held).
void check_done(LDAP* ld, Request& root) REQUIRES(ld->mu) {
    if (root.outstanding > 0 || root.done) return;
    MessagePtr final = std::move(root.final);
    if (!final) return;  // cannot happen: a root is counted down only after a final arrived
    if (root.chase_failure) {
        final->code = root.chase_failure;
        final->note = std::string("referral not followed: ") + ldap_err2string(root.chase_failure);
        if (!root.chase_reason.empty()) final->note += ": " + root.chase_reason;
        final->error = final->note;
        final->matched = {};
    }
    bool cache = !root.cache_key.empty() && ld->cache.wants(final->type, final->code);
    // An update may have been applied at any time up to its answer: what was answered meanwhile
    // may predate it.
    if (root.op == kAddRequest || root.op == kModifyRequest || root.op == kDelRequest ||
        root.op == kModDNRequest)
        ld->cache.uncache_entry(root.target_dn);
    deliver(ld, root, std::move(final));
    if (cache)
        ld->cache.store(root.cache_key, root.cache_ticket, root.msgid, root.target_dn,
                        std::move(root.cache_copy));
    else
        ld->cache.end_request(root.cache_ticket);
    root.cache_ticket = 0;
    root.cache_copy.clear();
    root.cache_key.clear();
    root.done = true;
    root.done_seq = ld->seq;
    mark_ready(ld, root);
}

// A child request ends (lock held): its root has one thing less to wait for.
void end_child(LDAP* ld, RequestIt child, int failure) {
    int root_id = child->second.root;
    MessagePtr reference = std::move(child->second.reference);
    std::string url = std::move(child->second.followed_url);
    bool from_reference = child->second.from_reference;
    drop_request(ld, child);
    auto root = ld->requests.find(root_id);
    if (root == ld->requests.end() || root->second.abandoned) return;
    if (failure && from_reference) {
        // A reference that led nowhere leaves the rest of the search standing.
        if (reference)
            reference_unfollowed(ld, root->second, std::move(reference),
                                 url + ": " + ldap_err2string(failure));
    } else if (failure && !root->second.chase_failure) {
        root->second.chase_failure = failure;
    }
    --root->second.outstanding;
    check_done(ld, root->second);
}

void reference_unfollowed(LDAP* ld, Request& root, MessagePtr reference, std::string why) {
    reference->note = std::move(why);
    reference->error = reference->note;
    deliver(ld, root, std::move(reference));
}

// A request fails before its answer is complete (lock held): a root keeps the failure for its
// waiter, a child counts it against its root.
void fail_request(LDAP* ld, RequestIt it, int code) REQUIRES(ld->mu) {
    Request& req = it->second;
    if (req.root) {
        end_child(ld, it, code);
        return;
    }
    req.failure = code;
    req.final_seen = true;
    mark_ready(ld, req);
    ld->arrived.notify_all();
}

void fail_connection(LDAP* ld, Connection* conn, int code) REQUIRES(ld->mu) {
    if (conn->failure) return;
    conn->failure = code;
    ++ld->conns_changed;
    conn->socket->shutdown();
    std::vector<int> failed;
    for (auto& [id, req] : ld->requests) {
        if (req.conn == conn && !req.final_seen && !req.abandoned) failed.push_back(id);
    }
    for (int id : failed) {
        auto it = ld->requests.find(id);
        if (it != ld->requests.end()) fail_request(ld, it, code);
    }
    // What waited behind a bind failed with the rest: nothing of it is sent.
    conn->parked.clear();
    conn->barrier = 0;
    conn->barrier_is_exchange = false;
    ld->arrived.notify_all();
}

// ---- binds as barriers ------------------------------------------------------------------------

// Whether a request sent before a bind still waits for its answer on the connection (lock held).
bool outstanding_before(LDAP* ld, Connection* conn, int except) REQUIRES(ld->mu) {
    return std::any_of(ld->requests.begin(), ld->requests.end(), [&](const auto& r) {
        const Request& req = r.second;
        return req.conn == conn && r.first != except && !req.final_seen && !req.abandoned &&
               !req.parked;
    });
}

// Whether a message started on the connection must wait behind a bind; a bind that need not
// wait becomes the connection's barrier as it goes out (lock held).
bool must_park(LDAP* ld, Connection* conn, int msgid, uint8_t op) REQUIRES(ld->mu) {
    if (op == kUnbindRequest) return false;
    // An abandon of a request sent before a waiting bind goes out ahead of it; once the bind is
    // out, nothing may follow it before its answer.
    if (op == kAbandonRequest) return conn->barrier != 0;
    if (conn->barrier || !conn->parked.empty()) return true;
    if (op != kBindRequest) return false;
    if (outstanding_before(ld, conn, msgid)) return true;
    conn->barrier = msgid;
    conn->barrier_is_exchange = false;
    return false;
}

void park(LDAP* ld, Connection* conn, int msgid, uint8_t op, const ber::Encoder& encoded,
          const std::vector<uint8_t>* controls) REQUIRES(ld->mu) {
    ParkedMessage parked;
    parked.msgid = msgid;
    parked.barrier = op == kBindRequest;
    parked.bytes = std::make_unique<SendQueue>();
    append_message(*parked.bytes, msgid, op, encoded, controls);
    conn->parked.push_back(std::move(parked));
    auto it = ld->requests.find(msgid);
    if (it != ld->requests.end()) it->second.parked = true;
}

// Drops a parked message, if msgid has one: it was never sent, so nothing is said of it.
bool unpark(Connection* conn, int msgid) {
    auto it = std::find_if(conn->parked.begin(), conn->parked.end(),
                           [&](const ParkedMessage& m) { return m.msgid == msgid; });
    if (it == conn->parked.end()) return false;
    conn->parked.erase(it);
    return true;
}

// Lets out what may go now (lock held): once the bind that is out has its answer, the messages
// parked behind it up to the next bind, and that bind once nothing before it is outstanding.
// Returns the code the connection fails with, for the caller to fail it.
int advance_barrier(LDAP* ld, Connection* conn) REQUIRES(ld->mu) {
    if (conn->failure) return 0;
    if (conn->barrier) {
        if (conn->barrier_is_exchange) return 0;
        auto it = ld->requests.find(conn->barrier);
        if (it != ld->requests.end() && !it->second.final_seen && !it->second.abandoned)
            return 0;
        conn->barrier = 0;
    }
    SendQueue going;
    bool released = false;
    while (!conn->parked.empty()) {
        ParkedMessage& front = conn->parked.front();
        if (front.barrier) {
            if (outstanding_before(ld, conn, front.msgid)) break;
            conn->barrier = front.msgid;
            conn->barrier_is_exchange = front.exchange;
        }
        auto it = ld->requests.find(front.msgid);
        if (it != ld->requests.end()) it->second.parked = false;
        if (front.bytes) going.take_from(*front.bytes);
        bool was_barrier = front.barrier;
        conn->parked.pop_front();
        released = true;
        if (was_barrier) break;
    }
    if (!released) return 0;
    ld->arrived.notify_all();  // an exchange waiting for its turn
    int code;
    bool pending;
    {
        MutexLock io(conn->io_mu);
        code = put_out(conn, going, pending);
    }
    if (pending && !code) wake_reader(ld);
    return code;
}

void advance_barriers(LDAP* ld) REQUIRES(ld->mu) {
    for (auto& c : ld->conns) {
        if (c->failure || (!c->barrier && c->parked.empty())) continue;
        if (int code = advance_barrier(ld, c.get())) fail_connection(ld, c.get(), code);
    }
}

// Files one received message under its request (lock held). Messages for requests that are no
// longer outstanding (collected, abandoned, or whose final result came already) are dropped.
// Referrals are queued for a waiting thread to follow.
void dispatch(LDAP* ld, Connection* conn, Framed framed) REQUIRES(ld->mu) {
    if (!framed.message) {
        // Well framed, but its contents do not decode: that request fails, the stream goes on.
        auto it = ld->requests.find(framed.undecodable_msgid);
        if (it != ld->requests.end() && it->second.conn == conn && !it->second.final_seen &&
            !it->second.abandoned)
            fail_request(ld, it, LDAP_DECODING_ERROR);
        return;
    }
    MessagePtr m = std::move(framed.message);
    if (m->msgid == 0) {
        // Unsolicited notification: the server is about to close the connection.
        if (m->type == LDAP_RES_EXTENDED) fail_connection(ld, conn, LDAP_SERVER_DOWN);
        return;
    }
    auto it = ld->requests.find(m->msgid);
    if (it == ld->requests.end()) return;
    Request& req = it->second;
    if (req.conn != conn || req.final_seen || req.abandoned) return;
    if (req.discard) {
        if (m->is_result()) drop_request(ld, it);
        return;
    }
    auto root_it = req.root ? ld->requests.find(req.root) : it;
    if (root_it == ld->requests.end() || root_it->second.abandoned) {  // the root was abandoned
        drop_request(ld, it);
        return;
    }
    Request& root = root_it->second;

    bool follow = !req.op_bytes.empty() && (ld->options.load() & LDAP_OPT_REFERRALS) &&
                  req.hops < ld->refhoplimit.load();
    auto queue_chase = [&](std::vector<std::string> urls, bool from_reference,
                           MessagePtr reference) {
        Chase chase;
        chase.root = root.msgid;
        chase.urls = std::move(urls);
        chase.op_bytes = req.op_bytes;
        chase.hops = req.hops + 1;
        chase.from_reference = from_reference;
        chase.reference = std::move(reference);
        root.chases.push_back(std::move(chase));
        ++root.outstanding;
    };

    if (m->type == LDAP_RES_SEARCH_REFERENCE) {
        if (follow && !m->referrals.empty()) {
            std::vector<std::string> urls(m->referrals.begin(), m->referrals.end());
            queue_chase(std::move(urls), true, std::move(m));
        } else if (!req.op_bytes.empty() && (ld->options.load() & LDAP_OPT_REFERRALS)) {
            reference_unfollowed(ld, root, std::move(m),
                                 "hop limit of " + std::to_string(ld->refhoplimit.load()) +
                                     " reached");
        } else {
            deliver(ld, root, std::move(m));
        }
        return;
    }
    if (!m->is_result()) {
        deliver(ld, root, std::move(m));
        return;
    }

    req.final_seen = true;
    // Only a response of the request's own type can refer elsewhere.
    bool refers = follow && req.op != kBindRequest && m->type == expected_response(req.op);
    std::vector<std::string> urls = refers ? referral_urls(*m) : std::vector<std::string>{};
    if (!urls.empty()) {
        queue_chase(std::move(urls), req.from_reference, std::move(req.reference));
        // The referral stands as the answer should following it fail or run out of hops.
        if (!req.from_reference) root.final = std::move(m);
    } else if (&req == &root || !req.from_reference) {
        root.final = std::move(m);
    } else if (m->code != LDAP_SUCCESS && req.reference) {
        // The referred server's error is no answer to the search, but it must not pass unseen.
        std::string why = req.followed_url + ": " + ldap_err2string(m->code);
        if (!m->error.empty()) why += ": " + std::string(m->error);
        reference_unfollowed(ld, root, std::move(req.reference), std::move(why));
    }
    if (&req == &root) {
        --root.outstanding;
        check_done(ld, root);
    } else {
        end_child(ld, it, 0);
    }
}

// Takes what msgid/all asks for out of the queues (lock held).
Take try_take(LDAP* ld, int msgid, int all, LDAPMessage** res, int& type, int& failure)
    REQUIRES(ld->mu) {
    auto deliver_whole = [&](RequestIt it) REQUIRES(ld->mu) {
        type = it->second.received.back()->type;
        *res = it->second.received.take_all();
        drop_request(ld, it);
        return Take::kMessage;
    };
    auto deliver_received = [&](RequestIt it) REQUIRES(ld->mu) {
        Request& req = it->second;
        type = req.received.back()->type;
        *res = req.received.take_all();
        if (req.done) drop_request(ld, it);
        return Take::kMessage;
    };
    auto deliver_one = [&](RequestIt it) REQUIRES(ld->mu) {
        Request& req = it->second;
        LDAPMessage* m = req.received.take_front();
        *res = m;
        type = m->type;
        if (req.done && req.received.empty()) drop_request(ld, it);
        return Take::kMessage;
    };
    auto report_failure = [&](RequestIt it) REQUIRES(ld->mu) {
        failure = it->second.failure;
        if (it->second.abandoned && it->second.waiters > 0) {
            // The record stays for the other waiters; the last one to leave erases it.
            return Take::kFailed;
        }
        drop_request(ld, it);
        return Take::kFailed;
    };

    if (msgid != LDAP_RES_ANY) {
        auto it = ld->requests.find(msgid);
        if (it == ld->requests.end() || it->second.root) {
            failure = LDAP_PARAM_ERROR;
            return Take::kFailed;
        }
        Request& req = it->second;
        if (req.abandoned) return report_failure(it);
        if (all == 0 && !req.received.empty()) return deliver_one(it);
        if (all == kReceived && !req.received.empty()) return deliver_received(it);
        if (all == 1 && req.done) return deliver_whole(it);
        if (req.failure) return report_failure(it);
        return Take::kNone;
    }

    auto best = ld->requests.end();
    for (auto it = ld->requests.begin(); it != ld->requests.end(); ++it) {
        const Request& req = it->second;
        if (req.root || req.abandoned) continue;
        if (all != 1) {
            if (!req.received.empty() &&
                (best == ld->requests.end() ||
                 req.received.front()->seq < best->second.received.front()->seq))
                best = it;
        } else if (req.done) {
            if (best == ld->requests.end() || req.done_seq < best->second.done_seq) best = it;
        }
    }
    if (best != ld->requests.end()) {
        if (all == 0) return deliver_one(best);
        return all == 1 ? deliver_whole(best) : deliver_received(best);
    }
    for (auto it = ld->requests.begin(); it != ld->requests.end(); ++it) {
        const Request& req = it->second;
        if (!req.root && !req.abandoned && req.failure && req.received.empty())
            return report_failure(it);
    }
    return Take::kNone;
}

// Whether anything may still arrive for a RES_ANY wait (lock held).
bool anything_outstanding(LDAP* ld) REQUIRES(ld->mu) {
    return std::any_of(ld->requests.begin(), ld->requests.end(),
                       [](const auto& r) { return !r.second.root && !r.second.abandoned; });
}

void referral_failed(LDAP* ld, int root_id, int failure, std::string why) {
    MutexLock lk(ld->mu);
    auto root = ld->requests.find(root_id);
    if (root == ld->requests.end() || root->second.abandoned) return;
    if (failure && !root->second.chase_failure) {
        root->second.chase_failure = failure;
        root->second.chase_reason = std::move(why);
    }
    --root->second.outstanding;
    check_done(ld, root->second);
    ld->arrived.notify_all();
}

// Hands over what the listed requests have (lock held).
void take_ready(LDAP* ld, std::vector<Collected>& out) REQUIRES(ld->mu) {
    std::vector<int> listed;
    listed.swap(ld->ready);
    for (int id : listed) {
        auto it = ld->requests.find(id);
        if (it == ld->requests.end()) continue;
        Request& req = it->second;
        req.listed = false;
        if (req.root || req.abandoned) continue;
        if (!req.received.empty() && (req.done || req.streamed)) {
            Collected got;
            got.msgid = id;
            got.done = req.done;
            int last_type = req.received.back()->type;
            got.chain = req.received.take_all();
            int expected = expected_response(req.op);
            if (got.done && expected && last_type != expected) {
                free_chain(got.chain);
                got.chain = nullptr;
                got.failure = LDAP_DECODING_ERROR;
                got.why = "the server answered with a response of another operation";
            }
            out.push_back(got);
            if (req.done) {
                drop_request(ld, it);
                continue;
            }
        }
        if (req.failure) {
            // A streamed request's entries that came before the failure were handed over above.
            req.received.clear();
            Collected failed;
            failed.msgid = id;
            failed.failure = req.failure;
            failed.done = true;
            out.push_back(failed);
            drop_request(ld, it);
        }
    }
}

}  // namespace ldapc
