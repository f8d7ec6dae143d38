// The request table: dispatch of what arrives, the answers taken out of it, referral children
// joining their roots, and binds as barriers, as bookkeeping over request records alone.
#include "session/requests.hpp"

#include <algorithm>
#include <cassert>

#include "session/cache.hpp"
#include "wire/protocol.hpp"

namespace ldapc {

namespace {

bool legal(Phase from, Phase to) {
    switch (to) {
    case Phase::kFinalSeen:
    case Phase::kFailed:
        return from == Phase::kAwaiting;
    case Phase::kDone:
        return from == Phase::kFinalSeen;
    case Phase::kAbandoned:
        return true;
    case Phase::kAwaiting:
        return false;
    }
    return false;
}

}  // namespace

void transition(Request& req, Phase to) {
    assert(legal(req.phase, to));
    (void)legal;
    req.phase = to;
}

// ---- the message queue ---------------------------------------------------------------------

void MessageQueue::push(MessagePtr m) {
    LDAPMessage* raw = m.release();
    raw->next = nullptr;
    if (tail_)
        tail_->next = raw;
    else
        head_ = raw;
    tail_ = raw;
}

LDAPMessage* MessageQueue::take_all() {
    tail_ = nullptr;
    return std::exchange(head_, nullptr);
}

LDAPMessage* MessageQueue::take_front() {
    LDAPMessage* m = head_;
    if (!m) return nullptr;
    head_ = m->next;
    if (!head_) tail_ = nullptr;
    m->next = nullptr;
    return m;
}

// ---- records -------------------------------------------------------------------------------

Request* RequestTable::find(int msgid) {
    auto it = requests_.find(msgid);
    return it == requests_.end() ? nullptr : &it->second;
}

const Request* RequestTable::find(int msgid) const {
    auto it = requests_.find(msgid);
    return it == requests_.end() ? nullptr : &it->second;
}

const RequestTable::Line* RequestTable::find_line(Connection* conn) const {
    auto it = lines_.find(conn);
    return it == lines_.end() ? nullptr : &it->second;
}

// Ends a request's record; its waiters see it gone.
void RequestTable::drop(RequestIt it, Effects& fx) {
    if (it->second.cache_ticket) {
        CacheStep step;
        step.kind = CacheStep::kEnd;
        step.ticket = it->second.cache_ticket;
        fx.cache.push_back(std::move(step));
    }
    if (it->second.streamed && it->second.conn) --line(it->second.conn).streamed;
    leave_window(it->second);
    requests_.erase(it);
    fx.wake = true;
}

// Lists a request that has something for the collector.
void RequestTable::mark_ready(Request& req) {
    if (!collecting_ || req.listed || req.root || req.awaited) return;
    req.listed = true;
    ready_.push_back(req.msgid);
}

Request& RequestTable::open(int msgid, uint8_t op, Connection* conn, bool awaited,
                            const std::function<void(Request&)>& init) {
    Request& req = requests_[msgid];
    req.msgid = msgid;
    req.op = op;
    req.conn = conn;
    req.awaited = awaited;
    if (init) init(req);
    if (req.streamed) ++line(conn).streamed;
    return req;
}

void RequestTable::open_answered(int msgid, uint8_t op, bool awaited,
                                 std::vector<MessagePtr> answer, Effects& fx) {
    Request& req = requests_[msgid];
    req.msgid = msgid;
    req.op = op;
    req.awaited = awaited;
    for (MessagePtr& m : answer) {
        m->seq = ++seq_;
        req.received.push(std::move(m));
    }
    req.phase = Phase::kDone;
    req.done_seq = seq_;
    mark_ready(req);
    fx.wake = true;
}

void RequestTable::end_unsent(int msgid, int code, Effects& fx) {
    auto it = requests_.find(msgid);
    if (it == requests_.end()) return;
    if (it->second.root)
        end_child(it, code, fx);
    else
        drop(it, fx);
}

// ---- answers -------------------------------------------------------------------------------

// Files a message under the root's answer: it joins the root's queue under the root's message
// id, and the copy kept for the cache.
void RequestTable::deliver(Request& root, MessagePtr m) {
    m->msgid = root.msgid;
    m->seq = ++seq_;
    if (!root.cache_key.empty()) root.cache_copy.push_back(clone_message(*m));
    root.received.push(std::move(m));
    if (root.streamed) mark_ready(root);
}

// A root whose final result and every referral followed for it have come in is done: its final
// result joins the queue.
void RequestTable::check_done(Request& root, Effects& fx) {
    if (root.outstanding > 0 || root.phase == Phase::kDone) return;
    MessagePtr final = std::move(root.final);
    if (!final) return;  // cannot happen: a root is counted down only after a final arrived
    if (root.chase_failure) {
        final->code = root.chase_failure;
        final->note = std::string("referral not followed: ") + ldap_err2string(root.chase_failure);
        if (!root.chase_reason.empty()) final->note += ": " + root.chase_reason;
        final->error = final->note;
        final->matched = {};
    }
    // An update may have been applied at any time up to its answer: what was answered meanwhile
    // may predate it.
    if (root.op == kAddRequest || root.op == kModifyRequest || root.op == kDelRequest ||
        root.op == kModDNRequest) {
        CacheStep step;
        step.kind = CacheStep::kUncache;
        step.dn = root.target_dn;
        fx.cache.push_back(std::move(step));
    }
    int type = final->type;
    int code = final->code;
    deliver(root, std::move(final));
    if (!root.cache_key.empty()) {
        CacheStep step;
        step.kind = CacheStep::kStore;
        step.ticket = root.cache_ticket;
        step.msgid = root.msgid;
        step.type = type;
        step.code = code;
        step.key = std::move(root.cache_key);
        step.dn = root.target_dn;
        step.copies = std::move(root.cache_copy);
        fx.cache.push_back(std::move(step));
    } else if (root.cache_ticket) {
        CacheStep step;
        step.kind = CacheStep::kEnd;
        step.ticket = root.cache_ticket;
        fx.cache.push_back(std::move(step));
    }
    root.cache_ticket = 0;
    root.cache_copy.clear();
    root.cache_key.clear();
    transition(root, Phase::kDone);
    root.done_seq = seq_;
    mark_ready(root);
}

void RequestTable::end_child(int child, int failure, Effects& fx) {
    auto it = requests_.find(child);
    if (it != requests_.end()) end_child(it, failure, fx);
}

// A child request ends: its root has one thing less to wait for.
void RequestTable::end_child(RequestIt child, int failure, Effects& fx) {
    int root_id = child->second.root;
    MessagePtr reference = std::move(child->second.reference);
    std::string url = std::move(child->second.followed_url);
    bool from_reference = child->second.from_reference;
    drop(child, fx);
    auto root = requests_.find(root_id);
    if (root == requests_.end() || root->second.phase == Phase::kAbandoned) return;
    if (failure && from_reference) {
        // A reference that led nowhere leaves the rest of the search standing.
        if (reference)
            reference_unfollowed(root->second, std::move(reference),
                                 url + ": " + ldap_err2string(failure), failure);
    } else if (failure && !root->second.chase_failure) {
        root->second.chase_failure = failure;
    }
    --root->second.outstanding;
    check_done(root->second, fx);
}

void RequestTable::reference_unfollowed(Request& root, MessagePtr reference, std::string why,
                                        int failure) {
    reference->note = std::move(why);
    reference->code = failure;
    reference->error = reference->note;
    deliver(root, std::move(reference));
}

void RequestTable::referral_failed(int root_id, int failure, std::string why, Effects& fx) {
    auto root = requests_.find(root_id);
    if (root == requests_.end() || root->second.phase == Phase::kAbandoned) return;
    if (failure && !root->second.chase_failure) {
        root->second.chase_failure = failure;
        root->second.chase_reason = std::move(why);
    }
    --root->second.outstanding;
    check_done(root->second, fx);
    fx.wake = true;
}

// A request fails before its answer is complete: a root keeps the failure for its waiter, a
// child counts it against its root.
void RequestTable::fail_request(RequestIt it, int code, Effects& fx) {
    Request& req = it->second;
    if (req.root) {
        end_child(it, code, fx);
        return;
    }
    leave_window(req);
    req.failure = code;
    transition(req, Phase::kFailed);
    mark_ready(req);
    fx.wake = true;
}

void RequestTable::fail_connection(Connection* conn, int code, Effects& fx, bool server_closed) {
    Line& l = line(conn);
    if (server_closed && l.failure_why.empty()) {
        // Said once, before the requests fail: they point at this text.
        int n = l.sent;
        l.failure_why = n == 0 ? "the server closed the connection"
                               : "the server closed the connection with " + std::to_string(n) +
                                     (n == 1 ? " request outstanding" : " requests outstanding");
    }
    const char* why = l.failure_why.empty() ? nullptr : l.failure_why.c_str();
    std::vector<int> failed;
    for (auto& [id, req] : requests_) {
        if (req.conn == conn && req.awaiting()) failed.push_back(id);
    }
    for (int id : failed) {
        auto it = requests_.find(id);
        if (it == requests_.end()) continue;
        it->second.failure_why = why;
        fail_request(it, code, fx);
    }
    // What waited behind a bind or past the window failed with the rest: nothing of it is sent.
    l.failed = true;
    l.parked.clear();
    l.barrier = 0;
    l.barrier_is_exchange = false;
    fx.wake = true;
}

void RequestTable::file(Connection* conn, Framed framed, const ReferralPolicy& policy,
                        Effects& fx) {
    if (!framed.message) {
        // Well framed, but its contents do not decode: that request fails, the stream goes on.
        auto it = requests_.find(framed.undecodable_msgid);
        if (it != requests_.end() && it->second.conn == conn && it->second.awaiting())
            fail_request(it, LDAP_DECODING_ERROR, fx);
        return;
    }
    MessagePtr m = std::move(framed.message);
    if (m->msgid == 0) {
        // Unsolicited notification: the server is about to close the connection.
        if (m->type == LDAP_RES_EXTENDED) fx.failed.emplace_back(conn, LDAP_SERVER_DOWN);
        return;
    }
    auto it = requests_.find(m->msgid);
    if (it == requests_.end()) return;
    Request& req = it->second;
    if (req.conn != conn || !req.awaiting()) return;
    if (req.discard) {
        if (m->is_result()) drop(it, fx);
        return;
    }
    auto root_it = req.root ? requests_.find(req.root) : it;
    if (root_it == requests_.end() || root_it->second.phase == Phase::kAbandoned) {
        drop(it, fx);  // the root was abandoned
        return;
    }
    Request& root = root_it->second;

    bool follow = !req.op_bytes.empty() && policy.follow && req.hops < policy.hop_limit;
    auto queue_chase = [&](std::vector<std::string> urls, bool from_reference,
                           MessagePtr reference) {
        Chase chase;
        chase.root = root.msgid;
        chase.urls = std::move(urls);
        chase.op_bytes = req.op_bytes;
        chase.op_controls = req.op_controls;
        chase.hops = req.hops + 1;
        chase.from_reference = from_reference;
        chase.reference = std::move(reference);
        root.chases.push_back(std::move(chase));
        ++chases_queued_;
        ++root.outstanding;
    };

    if (m->type == LDAP_RES_SEARCH_REFERENCE) {
        if (follow && !m->referrals.empty()) {
            std::vector<std::string> urls(m->referrals.begin(), m->referrals.end());
            queue_chase(std::move(urls), true, std::move(m));
        } else if (!req.op_bytes.empty() && policy.follow) {
            reference_unfollowed(root, std::move(m),
                                 "hop limit of " + std::to_string(policy.hop_limit) + " reached",
                                 LDAP_REFERRAL);
        } else {
            deliver(root, std::move(m));
        }
        return;
    }
    if (!m->is_result()) {
        deliver(root, std::move(m));
        return;
    }

    transition(req, Phase::kFinalSeen);
    leave_window(req);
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
        reference_unfollowed(root, std::move(req.reference), std::move(why), m->code);
    }
    if (&req == &root) {
        --root.outstanding;
        check_done(root, fx);
    } else {
        end_child(it, 0, fx);
    }
}

// ---- taking --------------------------------------------------------------------------------

RequestTable::Take RequestTable::take(int msgid, int all, LDAPMessage** res, int& type,
                                      int& failure, Effects& fx, const char** why) {
    auto deliver_whole = [&](RequestIt it) {
        type = it->second.received.back()->type;
        *res = it->second.received.take_all();
        drop(it, fx);
        return Take::kMessage;
    };
    auto deliver_received = [&](RequestIt it) {
        Request& req = it->second;
        type = req.received.back()->type;
        *res = req.received.take_all();
        if (req.phase == Phase::kDone) drop(it, fx);
        return Take::kMessage;
    };
    auto deliver_one = [&](RequestIt it) {
        Request& req = it->second;
        LDAPMessage* m = req.received.take_front();
        *res = m;
        type = m->type;
        if (req.phase == Phase::kDone && req.received.empty()) drop(it, fx);
        return Take::kMessage;
    };
    auto report_failure = [&](RequestIt it) {
        failure = it->second.failure;
        if (why) *why = it->second.failure_why;
        if (it->second.phase == Phase::kAbandoned && it->second.waiters > 0) {
            // The record stays for the other waiters; the last one to leave erases it.
            return Take::kFailed;
        }
        drop(it, fx);
        return Take::kFailed;
    };

    if (msgid != LDAP_RES_ANY) {
        auto it = requests_.find(msgid);
        if (it == requests_.end() || it->second.root) {
            failure = LDAP_PARAM_ERROR;
            return Take::kFailed;
        }
        Request& req = it->second;
        if (req.phase == Phase::kAbandoned) return report_failure(it);
        if (all == 0 && !req.received.empty()) return deliver_one(it);
        if (all == kReceived && !req.received.empty()) return deliver_received(it);
        if (all == 1 && req.phase == Phase::kDone) return deliver_whole(it);
        if (req.failure) return report_failure(it);
        return Take::kNone;
    }

    auto best = requests_.end();
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        const Request& req = it->second;
        if (req.root || req.phase == Phase::kAbandoned) continue;
        if (all != 1) {
            if (!req.received.empty() &&
                (best == requests_.end() ||
                 req.received.front()->seq < best->second.received.front()->seq))
                best = it;
        } else if (req.phase == Phase::kDone) {
            if (best == requests_.end() || req.done_seq < best->second.done_seq) best = it;
        }
    }
    if (best != requests_.end()) {
        if (all == 0) return deliver_one(best);
        return all == 1 ? deliver_whole(best) : deliver_received(best);
    }
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        const Request& req = it->second;
        if (!req.root && req.phase != Phase::kAbandoned && req.failure && req.received.empty())
            return report_failure(it);
    }
    return Take::kNone;
}

void RequestTable::take_ready(std::vector<Collected>& out, Effects& fx) {
    std::vector<int> listed;
    listed.swap(ready_);
    for (int id : listed) {
        auto it = requests_.find(id);
        if (it == requests_.end()) continue;
        Request& req = it->second;
        req.listed = false;
        if (req.root || req.phase == Phase::kAbandoned) continue;
        bool done = req.phase == Phase::kDone;
        if (!req.received.empty() && (done || req.streamed)) {
            Collected got;
            got.msgid = id;
            got.done = done;
            int last_type = req.received.back()->type;
            got.chain = req.received.take_all();
            int expected = expected_response(req.op);
            if (got.done && expected && last_type != expected) {
                free_chain(got.chain);
                got.chain = nullptr;
                got.failure = LDAP_DECODING_ERROR;
                got.why = kOtherOperationAnswer;
            }
            out.push_back(got);
            if (done) {
                drop(it, fx);
                continue;
            }
        }
        if (req.failure) {
            // A streamed request's entries that came before the failure were handed over above.
            req.received.clear();
            Collected failed;
            failed.msgid = id;
            failed.failure = req.failure;
            failed.why = req.failure_why;
            failed.done = true;
            out.push_back(failed);
            drop(it, fx);
        }
    }
}

bool RequestTable::anything_outstanding() const {
    return std::any_of(requests_.begin(), requests_.end(), [](const auto& r) {
        return !r.second.root && r.second.phase != Phase::kAbandoned;
    });
}

bool RequestTable::add_waiter(int msgid) {
    auto it = requests_.find(msgid);
    if (it == requests_.end()) return false;
    ++it->second.waiters;
    return true;
}

void RequestTable::remove_waiter(int msgid, Effects& fx) {
    auto it = requests_.find(msgid);
    if (it == requests_.end()) return;
    --it->second.waiters;
    if (it->second.phase == Phase::kAbandoned && it->second.waiters == 0) drop(it, fx);
}

RequestTable::Abandoned RequestTable::abandon(int msgid, Effects& fx) {
    Abandoned out;
    auto it = requests_.find(msgid);
    if (it == requests_.end() || it->second.root) return out;
    Request& req = it->second;
    out.known = true;
    out.conn = req.conn;
    if (out.conn && req.parked) {
        std::deque<ParkedMessage>& parked = line(out.conn).parked;
        auto p = std::find_if(parked.begin(), parked.end(),
                              [&](const ParkedMessage& m) { return m.msgid == msgid; });
        if (p != parked.end()) {
            // It was never sent, so nothing is said of it.
            parked.erase(p);
            out.never_sent = true;
        }
    }
    // Its place in the window is free now: the server answers an abandoned request no more.
    leave_window(req);
    if (req.waiters > 0) {
        // Its waiters wake to see it gone; the last of them erases the record.
        transition(req, Phase::kAbandoned);
        req.failure = LDAP_USER_CANCELLED;
        req.received.clear();
        req.cache_copy.clear();
        req.chases.clear();
        fx.wake = true;
    } else {
        drop(it, fx);
    }
    return out;
}

// ---- referrals -----------------------------------------------------------------------------

bool RequestTable::take_chase(Chase& out) {
    if (!has_chases()) return false;
    auto with_work = std::find_if(requests_.begin(), requests_.end(),
                                  [](const auto& r) { return !r.second.chases.empty(); });
    out = std::move(with_work->second.chases.back());
    with_work->second.chases.pop_back();
    --chases_queued_;
    return true;
}

bool RequestTable::has_chases() const {
    // The count only ever overstates (chases also go with their abandoned or failed root): a
    // walk settles it.
    if (chases_queued_ == 0) return false;
    if (std::any_of(requests_.begin(), requests_.end(),
                    [](const auto& r) { return !r.second.chases.empty(); }))
        return true;
    chases_queued_ = 0;
    return false;
}

// ---- binds as barriers ---------------------------------------------------------------------

// Whether a request sent before a bind still waits for its answer on the connection.
bool RequestTable::outstanding_before(Connection* conn, int except) const {
    return std::any_of(requests_.begin(), requests_.end(), [&](const auto& r) {
        const Request& req = r.second;
        return req.conn == conn && r.first != except && req.awaiting() && !req.parked;
    });
}

bool RequestTable::awaiting_on(Connection* conn) const {
    return std::any_of(requests_.begin(), requests_.end(), [&](const auto& r) {
        return r.second.conn == conn && r.second.awaiting();
    });
}

int RequestTable::streamed_on(Connection* conn) const {
    const Line* l = find_line(conn);
    return l ? l->streamed : 0;
}

bool RequestTable::held_back(Connection* conn) const {
    const Line* l = find_line(conn);
    return l && (l->barrier || !l->parked.empty());
}

bool RequestTable::must_park(Connection* conn, int msgid, uint8_t op) {
    if (op == kUnbindRequest) return false;
    Line& l = line(conn);
    // An abandon of a request sent before a waiting bind goes out ahead of it; once the bind is
    // out, nothing may follow it before its answer.
    if (op == kAbandonRequest) return l.barrier != 0;
    if (l.barrier || !l.parked.empty()) return true;
    if (op != kBindRequest) {
        if (window_full(l)) return true;
        enter_window(msgid, l);
        return false;
    }
    if (outstanding_before(conn, msgid)) return true;
    l.barrier = msgid;
    l.barrier_is_exchange = false;
    enter_window(msgid, l);
    return false;
}

void RequestTable::enter_window(int msgid, Line& l) {
    Request* req = find(msgid);
    if (!req || req->in_window || !req->awaiting()) return;
    req->in_window = true;
    ++l.sent;
}

void RequestTable::leave_window(Request& req) {
    if (!req.in_window) return;
    req.in_window = false;
    if (req.conn) --line(req.conn).sent;
}

const char* RequestTable::failure_why(Connection* conn) const {
    const Line* l = find_line(conn);
    return l && !l->failure_why.empty() ? l->failure_why.c_str() : nullptr;
}

int RequestTable::in_flight(Connection* conn) const {
    const Line* l = find_line(conn);
    return l ? l->sent : 0;
}

void RequestTable::park(Connection* conn, int msgid, uint8_t op, HeldBytes bytes) {
    ParkedMessage parked;
    parked.msgid = msgid;
    parked.barrier = op == kBindRequest;
    parked.bytes = std::move(bytes);
    line(conn).parked.push_back(std::move(parked));
    if (Request* req = find(msgid)) req->parked = true;
}

void RequestTable::advance_barrier(Connection* conn, Effects& fx) {
    auto found = lines_.find(conn);
    if (found == lines_.end()) return;
    Line& l = found->second;
    if (l.failed) return;
    if (l.barrier) {
        if (l.barrier_is_exchange) return;
        const Request* bind = find(l.barrier);
        if (bind && bind->awaiting()) return;
        l.barrier = 0;
    }
    bool released = false;
    while (!l.parked.empty()) {
        ParkedMessage& front = l.parked.front();
        if (front.barrier) {
            if (outstanding_before(conn, front.msgid)) break;
            l.barrier = front.msgid;
            l.barrier_is_exchange = front.exchange;
        } else if (window_full(l)) {
            // The next answer to come frees a place. Places are given back as they free, not
            // in batches: requests that run long (a search that persists) must never keep the
            // rest waiting while the window has room. The reader releases once a round, after
            // every answer the round brought, so what goes out goes together all the same.
            break;
        }
        if (Request* req = find(front.msgid)) req->parked = false;
        enter_window(front.msgid, l);
        // An exchange's mark goes too, with no bytes: the connection is flushed all the same.
        fx.released.push_back({conn, std::move(front.bytes)});
        bool was_barrier = front.barrier;
        l.parked.pop_front();
        released = true;
        if (was_barrier) break;
    }
    if (released) fx.wake = true;  // an exchange waiting for its turn
}

bool RequestTable::enter_exchange(Connection* conn, int mark) {
    Line& l = line(conn);
    if (!l.barrier && l.parked.empty() && !outstanding_before(conn, 0)) {
        l.barrier = mark;
        l.barrier_is_exchange = true;
        return true;
    }
    ParkedMessage parked;
    parked.msgid = mark;
    parked.barrier = parked.exchange = true;
    l.parked.push_back(std::move(parked));
    return false;
}

bool RequestTable::exchange_admitted(Connection* conn, int mark) const {
    const Line* l = find_line(conn);
    return l && l->barrier == mark;
}

void RequestTable::give_up_exchange(Connection* conn, int mark, Effects& fx) {
    Line& l = line(conn);
    if (l.barrier == mark) {
        l.barrier = 0;
        l.barrier_is_exchange = false;
    } else {
        auto p = std::find_if(l.parked.begin(), l.parked.end(),
                              [&](const ParkedMessage& m) { return m.msgid == mark; });
        if (p != l.parked.end()) l.parked.erase(p);
    }
    advance_barrier(conn, fx);
}

void RequestTable::leave_exchange(Connection* conn, Effects& fx) {
    Line& l = line(conn);
    if (l.barrier && l.barrier_is_exchange) {
        l.barrier = 0;
        l.barrier_is_exchange = false;
    }
    advance_barrier(conn, fx);
}

}  // namespace ldapc
