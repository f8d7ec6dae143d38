#include "session/session.hpp"

#include <poll.h>
#include <pthread.h>
#include <string.h>  // explicit_bzero
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include "features/referral.hpp"

LDAP::~LDAP() {
    if (wake_fd >= 0) close(wake_fd);
}

namespace ldapc {

// ---- queues ---------------------------------------------------------------------------------------

namespace {

// A drained send queue keeps at most this much room for the next requests.
constexpr size_t kSendQueueKeep = size_t{64} << 10;

}  // namespace

SendQueue::~SendQueue() { wipe_all(); }

void SendQueue::wipe_all() {
    if (secret_) explicit_bzero(bytes_.data(), bytes_.size());
    secret_ = false;
}

void SendQueue::append(const uint8_t* header, size_t header_len, const std::vector<uint8_t>& op,
                       bool secret, const std::vector<uint8_t>* controls) {
    size_t add = header_len + op.size() + (controls ? controls->size() : 0);
    if (bytes_.size() + add > bytes_.capacity()) {
        // Grow by hand, so that a buffer that held a credential is wiped before it is released.
        std::vector<uint8_t> fresh;
        fresh.reserve(std::max(2 * (size() + add), size_t{4096}));
        fresh.insert(fresh.end(), data(), data() + size());
        bool held_secret = secret_;
        wipe_all();
        bytes_.swap(fresh);
        head_ = 0;
        secret_ = held_secret;
    }
    bytes_.insert(bytes_.end(), header, header + header_len);
    bytes_.insert(bytes_.end(), op.begin(), op.end());
    if (controls) bytes_.insert(bytes_.end(), controls->begin(), controls->end());
    secret_ = secret_ || secret;
}

void SendQueue::take_from(SendQueue& other) {
    if (other.empty()) return;
    std::vector<uint8_t> none;
    append(other.data(), other.size(), none, other.secret_);
    other.consume(other.size());
}

void SendQueue::consume(size_t n) {
    head_ += n;
    if (head_ < bytes_.size()) return;
    wipe_all();
    bytes_.clear();
    head_ = 0;
    if (bytes_.capacity() > kSendQueueKeep) std::vector<uint8_t>().swap(bytes_);
}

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

namespace {

constexpr int kReadsPerRound = 64;  // bounds one reader round, so waiters see progress
// While a streamed answer is open on a connection, a round reads about one buffer's worth
// (256 KiB), so that the socket is read no faster than the answer is taken. Counted in bytes, not
// reads: the room left in a receive chunk can be small, and one small read a round would crawl.
constexpr size_t kStreamedBytes = Framer::kChunkSize;
// An event loop's round (collect_now) reads at most this much from each connection, so that the
// loop's other work runs between the parts of a large answer: 64 KiB is a few hundred entries.
constexpr size_t kLoopBytes = size_t{64} << 10;

std::atomic<uint64_t> next_serial{1};

struct ThreadError {
    uint64_t serial = 0;
    LDAPErrorState state;
};
thread_local ThreadError thread_error;
thread_local bool thread_awaits_own = false;  // awaits_own_requests

using RequestIt = std::unordered_map<int, Request>::iterator;

// Requests that may carry a credential: binds, and extended operations (Password Modify).
bool holds_secret(uint8_t op) { return op == kBindRequest || op == kExtendedRequest; }

// Appends one whole message to a send queue: the envelope header, the protocolOp, the controls.
void append_message(SendQueue& queue, int msgid, uint8_t op, const ber::Encoder& encoded,
                    const std::vector<uint8_t>* controls = nullptr) {
    uint8_t header[kEnvelopeMax];
    size_t header_len =
        envelope_header(msgid, encoded.size() + (controls ? controls->size() : 0), header);
    queue.append(header, header_len, encoded.bytes(), holds_secret(op), controls);
}

void wake_reader(LDAP* ld) {
    ld->woken.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(ld->wake_fd, &one, sizeof one);
}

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

}  // namespace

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

namespace {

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

int flush_locked(Connection* conn) REQUIRES(conn->io_mu);

// Whether a request sent before a bind still waits for its answer on the connection (lock held).
bool outstanding_before(LDAP* ld, Connection* conn, int except) REQUIRES(ld->mu) {
    return std::any_of(ld->requests.begin(), ld->requests.end(), [&](const auto& r) {
        const Request& req = r.second;
        return req.conn == conn && r.first != except && !req.final_seen && !req.abandoned &&
               !req.parked;
    });
}

// Moves bytes to where the connection sends from: behind a layer change that holds the output,
// or into the queue, sent now unless the event loop flushes it (io_mu held). Whether bytes are
// left for the reader to send, and the code the connection fails with.
int put_out(Connection* conn, SendQueue& bytes, bool& pending) REQUIRES(conn->io_mu) {
    pending = false;
    if (conn->holding) {
        conn->held.take_from(bytes);
        return 0;
    }
    conn->out.take_from(bytes);
    if (conn->corked) {
        // The event loop flushes it; woken, it learns that there is something to flush.
        conn->writing.store(true, std::memory_order_release);
        pending = true;
        return 0;
    }
    int code = flush_locked(conn);
    pending = !conn->out.empty();
    return code;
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

// Sends what the connection's queue holds, as far as the stream takes it now (io_mu held).
// Returns 0, or the code the connection fails with.
int flush_locked(Connection* conn) REQUIRES(conn->io_mu) {
    while (!conn->out.empty()) {
        size_t put = 0;
        IoStatus st = conn->stream->write(conn->out.data(), conn->out.size(), put);
        if (st == IoStatus::kWouldBlock) break;
        if (st != IoStatus::kDone) return LDAP_SERVER_DOWN;
        conn->out.consume(put);
    }
    conn->writing.store(!conn->out.empty(), std::memory_order_release);
    return 0;
}

struct Received {
    Connection* conn;
    Framed framed;
};

// Moves what can move on one connection without blocking: sends what is queued, then reads and
// frames what has arrived. Runs without the session lock: only the reader touches a connection's
// read side. Returns 0, or the code the connection fails with.
int pump(Connection* conn, std::vector<Received>& out, size_t budget) {
    if (conn->writing.load(std::memory_order_acquire)) {
        MutexLock io(conn->io_mu);
        if (int code = flush_locked(conn)) return code;
    }
    std::vector<Framed> framed;
    conn->more_to_read = false;
    size_t taken = 0;
    for (int round = 0; round < kReadsPerRound; ++round) {
        std::span<uint8_t> space = conn->framer.space();
        // No read goes past the budget: an event loop's round is bounded in bytes (and so in
        // the work of taking them), not only in reads.
        size_t want = budget == SIZE_MAX ? space.size() : std::min(space.size(), budget - taken);
        size_t got = 0;
        IoStatus st;
        bool buffered;
        {
            MutexLock io(conn->io_mu);
            st = conn->stream->read(space.data(), want, got);
            buffered = conn->stream->buffered();
        }
        if (st == IoStatus::kWouldBlock) break;
        if (st != IoStatus::kDone) return LDAP_SERVER_DOWN;
        int code = conn->framer.commit(got, framed);
        for (Framed& f : framed) out.push_back({conn, std::move(f)});
        framed.clear();
        if (code) return code;
        if (got < want && !buffered) break;  // drained for now
        taken += got;
        if (taken >= budget || round + 1 == kReadsPerRound) {
            conn->more_to_read = true;  // the next round reads on without a poll first
            break;
        }
    }
    return 0;
}

// One round of the reader: reads what every live connection has, polling first (until something
// arrives or the deadline passes) unless a connection is known to have more, then files what came.
// `now` skips the poll: the caller knows that something is ready (an event loop said so), and what
// is not is simply not read. Lock held on entry and exit, released for the I/O. Returns false when
// a signal interrupted the wait.
bool read_round(LDAP* ld, const Deadline& deadline, bool now = false) REQUIRES(ld->mu) {
    ReaderTurn turn(ld);
    std::vector<Connection*> live;
    std::vector<size_t> budgets;
    for (auto& c : ld->conns) {
        if (c->failure) continue;
        live.push_back(c.get());
        budgets.push_back(now ? kLoopBytes : c->streamed ? kStreamedBytes : SIZE_MAX);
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
    });
    for (auto& r : got) dispatch(ld, r.conn, std::move(r.framed));
    for (auto& [conn, code] : failed) fail_connection(ld, conn, code);
    advance_barriers(ld);  // answers that came may let a bind, or what waits behind one, go
    return !interrupted;
}

enum class Take { kNone, kMessage, kFailed };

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

}  // namespace

namespace {

// The calling process's id, kept up to date across fork by the child's handler: a check costs no
// system call.
std::atomic<int> current_pid{0};

void note_new_process() { current_pid.store(static_cast<int>(getpid())); }

int process_id() {
    static const bool registered = [] {
        note_new_process();
        pthread_atfork(nullptr, nullptr, note_new_process);
        return true;
    }();
    (void)registered;
    return current_pid.load(std::memory_order_relaxed);
}

}  // namespace

bool inherited(const LDAP* ld) { return ld->owner_pid != process_id(); }

void refuse_inherited(LDAP* ld) {
    thread_error.serial = ld->serial;
    thread_error.state = {LDAP_SERVER_DOWN,
                          std::string("the connection belongs to the parent process"),
                          std::nullopt};
}

void set_error(LDAP* ld, int code, std::optional<std::string> error,
               std::optional<std::string> matched) {
    LDAPErrorState state{code, std::move(error), std::move(matched)};
    {
        MutexLock lk(ld->mu);
        ld->error = state;
    }
    thread_error.serial = ld->serial;
    thread_error.state = std::move(state);
}

void set_result_error(LDAP* ld, const LDAPMessage& result) {
    set_error(ld, result.code, std::string(result.error), std::string(result.matched));
}

LDAPErrorState thread_error_state(LDAP* ld) {
    if (thread_error.serial == ld->serial) return thread_error.state;
    MutexLock lk(ld->mu);
    return ld->error;
}

LDAP* new_session(std::unique_ptr<Connection> conn, TlsSettings settings,
                  std::shared_ptr<const TlsContext> context) {
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) return nullptr;
    auto ld = std::make_unique<LDAP>();
    ld->serial = next_serial.fetch_add(1);
    ld->owner_pid = process_id();
    ld->wake_fd = wake;
    ld->origin = conn->where;
    ld->tls_settings = std::move(settings);
    {
        MutexLock lk(ld->mu);
        ld->tls_context = std::move(context);
        ld->tls_protected = conn->where.tls;
        ld->conns.push_back(std::move(conn));
    }
    return ld.release();
}

UfnSettings& ufn_settings(LDAP* ld) { return ld->ufn; }

int new_msgid(LDAP* ld) {
    // Ids run from 1 to INT_MAX - 1 and start over, never negative, whatever threads race here.
    int msgid = ld->next_msgid.load(std::memory_order_relaxed);
    int next;
    do {
        next = msgid >= INT_MAX - 1 ? 1 : msgid + 1;
    } while (!ld->next_msgid.compare_exchange_weak(msgid, next, std::memory_order_relaxed));
    return msgid;
}

int send_request(LDAP* ld, uint8_t op, const ber::Encoder& encoded, CacheUse cache,
                 const std::vector<uint8_t>* controls) {
    int msgid = new_msgid(ld);

    std::string key;
    Connection* conn = nullptr;
    {
        MutexLock lk(ld->mu);
        if (cache.kind == CacheUse::kUncaches) ld->cache.uncache_entry(cache.dn);
        if (cache.kind == CacheUse::kCacheable && ld->cache.enabled() && !ld->closed) {
            key.assign(reinterpret_cast<const char*>(encoded.bytes().data()), encoded.size());
            std::vector<MessagePtr> hit = ld->cache.lookup(key, msgid);
            if (!hit.empty()) {
                Request& req = ld->requests[msgid];
                req.msgid = msgid;
                req.op = op;
                req.awaited = thread_awaits_own;
                for (MessagePtr& m : hit) {
                    m->seq = ++ld->seq;
                    req.received.push(std::move(m));
                }
                req.done = req.final_seen = true;
                req.done_seq = ld->seq;
                mark_ready(ld, req);
                ld->arrived.notify_all();
                return msgid;
            }
        }
        conn = ld->conns.empty() ? nullptr : ld->conns[0].get();
    }
    return send_on(ld, conn, msgid, op, encoded, [&](Request& req) REQUIRES(ld->mu) {
        if (!key.empty()) {
            req.cache_key = std::move(key);
            req.target_dn.assign(cache.dn);
            req.cache_ticket = ld->cache.begin_request();
        } else if (cache.kind == CacheUse::kUncaches) {
            req.target_dn.assign(cache.dn);
        }
        if (op != kBindRequest && (ld->options.load() & LDAP_OPT_REFERRALS))
            req.op_bytes = encoded.bytes();
        // A collector hands search answers over as they arrive, so that a large one is taken
        // (and read) in parts, between which its event loop runs.
        if (op == kSearchRequest && ld->collecting) req.streamed = true;
    }, controls);
}

namespace {

// Queues one message on a connection and sends what the stream takes now, without blocking; the
// reader sends the rest. Returns 0, or the code the connection fails with.
int queue_message(LDAP* ld, Connection* conn, int msgid, uint8_t op, const ber::Encoder& encoded,
                  const std::vector<uint8_t>* controls, bool past_hold) {
    int code;
    bool pending;
    {
        MutexLock io(conn->io_mu);
        if (conn->holding && !past_hold) {
            append_message(conn->held, msgid, op, encoded, controls);
            return 0;
        }
        append_message(conn->out, msgid, op, encoded, controls);
        if (conn->corked && !past_hold) {
            // The loop's next flush_now sends it (or a reader sends it first).
            conn->writing.store(true, std::memory_order_release);
            return 0;
        }
        code = flush_locked(conn);
        pending = !conn->out.empty();
    }
    // A reader inside poll must learn that it has bytes to send as well.
    if (pending && !code) wake_reader(ld);
    return code;
}

}  // namespace

int send_on(LDAP* ld, Connection* conn, int msgid, uint8_t op, const ber::Encoder& encoded,
            const std::function<void(Request&)>& init, const std::vector<uint8_t>* controls,
            bool past_hold) {
    if (inherited(ld)) {
        refuse_inherited(ld);
        return -1;
    }
    {
        MutexLock lk(ld->mu);
        if (ld->closed || !conn || conn->failure) {
            int code = ld->closed || !conn ? LDAP_SERVER_DOWN : conn->failure;
            ld->error = {code, std::nullopt, std::nullopt};
            thread_error = {ld->serial, ld->error};
            return -1;
        }
        // What may go by now goes first, so that this message finds the barrier as it stands;
        // an abandon goes ahead of what the request it abandons was holding up.
        if (!past_hold && op != kAbandonRequest && (conn->barrier || !conn->parked.empty())) {
            if (int code = advance_barrier(ld, conn)) {
                fail_connection(ld, conn, code);
                ld->error = {code, std::nullopt, std::nullopt};
                thread_error = {ld->serial, ld->error};
                return -1;
            }
        }
        if (op != kAbandonRequest && op != kUnbindRequest) {
            Request& req = ld->requests[msgid];
            req.msgid = msgid;
            req.op = op;
            req.conn = conn;
            req.awaited = thread_awaits_own;
            if (init) init(req);
            if (req.streamed) ++conn->streamed;
        }
        if (!past_hold && must_park(ld, conn, msgid, op)) {
            park(ld, conn, msgid, op, encoded, controls);
            return msgid;
        }
    }
    int code = queue_message(ld, conn, msgid, op, encoded, controls, past_hold);
    if (code) {
        {
            MutexLock lk(ld->mu);
            auto it = ld->requests.find(msgid);
            if (it != ld->requests.end()) {
                if (it->second.root)
                    end_child(ld, it, code);
                else
                    drop_request(ld, it);
            }
            fail_connection(ld, conn, code);
        }
        set_error(ld, code);
        return -1;
    }
    return msgid;
}

namespace {

// Sends what is queued on a connection and reads until the final result of msgid, polling until
// the deadline; the stream is locked only for each call into it. For a connection that no other
// thread reads. Returns 0 with the result in `reply`, or the code the exchange failed with.
int await_reply(Connection* conn, int msgid, const Deadline& deadline, MessagePtr& reply) {
    std::vector<Framed> framed;
    for (;;) {
        short events;
        {
            MutexLock io(conn->io_mu);
            if (int code = flush_locked(conn)) return code;
            bool writing = !conn->out.empty();
            for (;;) {
                std::span<uint8_t> space = conn->framer.space();
                size_t got = 0;
                IoStatus st = conn->stream->read(space.data(), space.size(), got);
                if (st == IoStatus::kWouldBlock) break;
                if (st != IoStatus::kDone) return LDAP_SERVER_DOWN;
                if (int code = conn->framer.commit(got, framed)) return code;
                for (Framed& f : framed) {
                    if (f.message && f.message->msgid == 0) return LDAP_SERVER_DOWN;  // a notice
                    int id = f.message ? f.message->msgid : f.undecodable_msgid;
                    if (id != msgid) continue;
                    if (!f.message) return LDAP_DECODING_ERROR;
                    if (f.message->is_result()) {
                        reply = std::move(f.message);
                        return 0;
                    }
                }
                framed.clear();
            }
            events = conn->stream->events(false);
            if (writing) events |= conn->stream->events(true);
        }
        pollfd p{conn->socket->fd(), events, 0};
        int rc = wait_fds(&p, 1, deadline);
        if (rc == 0) return LDAP_TIMEOUT;
        if (rc < 0) return errno == EINTR ? LDAP_USER_CANCELLED : LDAP_SERVER_DOWN;
    }
}


}  // namespace

int handshake_on(Connection* conn, std::shared_ptr<const TlsContext> context,
                 const Deadline& deadline, std::string& why) {
    {
        MutexLock io(conn->io_mu);
        std::unique_ptr<TlsStream> tls =
            TlsStream::make(std::move(context), conn->stream, conn->where.host, why);
        if (!tls) return LDAP_LOCAL_ERROR;
        conn->tls = tls.get();
        conn->stream = std::move(tls);
    }
    for (;;) {
        short events;
        {
            MutexLock io(conn->io_mu);
            IoStatus st = conn->tls->handshake_step(why);
            if (st == IoStatus::kDone) return 0;
            if (st != IoStatus::kWouldBlock) return LDAP_SERVER_DOWN;
            events = conn->tls->events(false);
        }
        pollfd p{conn->socket->fd(), events, 0};
        int rc = wait_fds(&p, 1, deadline);
        if (rc == 0) {
            why = "timed out during the TLS handshake";
            return LDAP_TIMEOUT;
        }
        if (rc < 0 && errno == EINTR) {
            why = "interrupted during the TLS handshake";
            return LDAP_USER_CANCELLED;
        }
        if (rc < 0) {
            why = std::strerror(errno);
            return LDAP_SERVER_DOWN;
        }
    }
}

namespace {

// The outcome of a StartTLS extended response: 0 to go on with the handshake, else its code.
int start_tls_answer(const LDAPMessage& reply, std::string& why) {
    if (reply.type != LDAP_RES_EXTENDED) {
        why = "the server answered StartTLS with a response of another operation";
        return LDAP_DECODING_ERROR;
    }
    if (reply.code != LDAP_SUCCESS) why.assign(reply.error);
    return reply.code;
}

}  // namespace

namespace {

// Makes the calling thread the session's reader for an exchange that changes a connection's
// layers (lock held): a reader in poll is woken, and no waiter starts a round meanwhile. 0 with
// the flag set, or the code it could not be had with.
int take_reading(LDAP* ld, UniqueLock& lk, const Deadline& deadline) REQUIRES(ld->mu) {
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
    if (!code) ld->reading = true;
    return code;
}

}  // namespace

int private_exchange(Connection* conn, int msgid, uint8_t op, const ber::Encoder& encoded,
                     const Deadline& deadline, MessagePtr& reply) {
    {
        MutexLock io(conn->io_mu);
        append_message(conn->out, msgid, op, encoded);
    }
    return await_reply(conn, msgid, deadline, reply);
}

std::shared_ptr<const TlsContext> session_tls_context(LDAP* ld, std::string& why) {
    {
        MutexLock lk(ld->mu);
        if (ld->tls_context) return ld->tls_context;
    }
    std::string file;
    int err = 0;
    std::shared_ptr<const TlsContext> made = TlsContext::make(ld->tls_settings, why, file, err);
    if (!made) return nullptr;
    MutexLock lk(ld->mu);
    if (!ld->tls_context) ld->tls_context = std::move(made);
    return ld->tls_context;
}

int private_handshake(LDAP* ld, Connection* conn, const Deadline& deadline, std::string& why) {
    std::shared_ptr<const TlsContext> context = session_tls_context(ld, why);
    if (!context) return LDAP_LOCAL_ERROR;
    return handshake_on(conn, std::move(context), deadline, why);
}

int private_start_tls(LDAP* ld, Connection* conn, const Deadline& deadline, std::string& why) {
    ber::Encoder request;
    encode_extended(request, kStartTlsOid, nullptr);
    MessagePtr reply;
    int code = private_exchange(conn, new_msgid(ld), kExtendedRequest, request, deadline, reply);
    if (code) return code;
    if ((code = start_tls_answer(*reply, why))) return code;
    return private_handshake(ld, conn, deadline, why);
}

Deadline setup_deadline(LDAP* ld, const Deadline& also) {
    if (!ld->setup_timeout) return also;
    Clock::time_point own = Clock::now() + *ld->setup_timeout;
    return also && *also < own ? *also : own;
}

std::unique_ptr<Connection> open_connection(LDAP* ld, const Endpoint& where,
                                            const Deadline& deadline, int& failure,
                                            std::string& why) {
    int fd = connect_any({where}, deadline, why);
    if (fd < 0) {
        failure = errno == ETIMEDOUT ? LDAP_TIMEOUT
                  : errno == EINTR   ? LDAP_USER_CANCELLED
                                     : LDAP_SERVER_DOWN;
        if (why.empty()) why = std::strerror(errno);
        return nullptr;
    }
    auto conn = std::make_unique<Connection>(std::make_unique<SocketStream>(fd), where);
    bool protect;
    {
        MutexLock lk(ld->mu);
        protect = ld->tls_protected;
    }
    int code = 0;
    if (where.tls)
        code = private_handshake(ld, conn.get(), deadline, why);
    else if (protect && where.local_path.empty())
        code = private_start_tls(ld, conn.get(), deadline, why);  // never a bind in clear
    if (code) {
        failure = code;
        return nullptr;
    }
    return conn;
}

namespace {

// Whether a connection is as protected as a protected session needs: TLS, or a local socket.
bool protected_connection(Connection* conn) {
    if (!conn->where.local_path.empty()) return true;
    MutexLock io(conn->io_mu);
    return conn->tls != nullptr;
}

// The session has just become protected (lock held): the clear connections it opened for
// referrals are closed, so that nothing more goes to them in clear. One still busy with a
// referred request is left to finish it; find_connection never hands it out again.
void close_clear_connections(LDAP* ld) REQUIRES(ld->mu) {
    for (size_t i = 1; i < ld->conns.size(); ++i) {
        Connection* c = ld->conns[i].get();
        if (c->failure || protected_connection(c)) continue;
        bool busy = std::any_of(ld->requests.begin(), ld->requests.end(), [&](const auto& r) {
            return r.second.conn == c && !r.second.final_seen && !r.second.abandoned;
        });
        if (!busy) fail_connection(ld, c, LDAP_SERVER_DOWN);
    }
}

}  // namespace

int start_tls(LDAP* ld, const Deadline& deadline) {
    if (inherited(ld)) {
        refuse_inherited(ld);
        return LDAP_SERVER_DOWN;
    }
    std::string why;
    std::shared_ptr<const TlsContext> context = session_tls_context(ld, why);
    if (!context) {
        set_error(ld, LDAP_LOCAL_ERROR, why);
        return LDAP_LOCAL_ERROR;
    }
    Connection* conn = nullptr;
    int msgid = new_msgid(ld);
    int code = 0;
    {
        UniqueLock lk(ld->mu);
        if (ld->closed || ld->conns.empty()) {
            code = LDAP_SERVER_DOWN;
        } else {
            conn = ld->conns[0].get();
            bool busy = std::any_of(ld->requests.begin(), ld->requests.end(), [&](const auto& r) {
                return r.second.conn == conn && !r.second.final_seen && !r.second.abandoned;
            });
            if (conn->failure) {
                code = conn->failure;
            } else if (ld->tls_protected) {
                code = LDAP_OPERATIONS_ERROR;
                why = "the connection is protected by TLS already";
            } else if (busy) {
                code = LDAP_OPERATIONS_ERROR;
                why = "other operations are outstanding on the connection";
            }
        }
        if (!code) {
            // This thread becomes the reader for the whole exchange, so that nobody else reads
            // the connection while its layers change.
            code = take_reading(ld, lk, deadline);
        }
        if (!code) {
            ld->reading = true;
            // Requests started from now on are queued behind it and go out over TLS.
            ber::Encoder request;
            encode_extended(request, kStartTlsOid, nullptr);
            MutexLock io(conn->io_mu);
            append_message(conn->out, msgid, kExtendedRequest, request);
            conn->holding = true;
        }
    }
    if (code) {
        set_error(ld, code, why.empty() ? std::nullopt : std::optional<std::string>(why));
        return code;
    }

    MessagePtr reply;
    code = await_reply(conn, msgid, deadline, reply);
    bool refused = false;
    if (!code) {
        code = start_tls_answer(*reply, why);
        refused = code != 0;  // the connection stays as it was, in clear
    }
    if (!code) code = handshake_on(conn, std::move(context), deadline, why);
    bool failed_connection = code && !refused;
    {
        MutexLock io(conn->io_mu);
        conn->holding = false;
        if (failed_connection) {
            conn->held.consume(conn->held.size());  // their requests fail with the connection
        } else {
            conn->out.take_from(conn->held);
            flush_locked(conn);
        }
    }
    {
        MutexLock lk(ld->mu);
        ld->reading = false;
        if (!code) {
            ld->tls_protected = true;
            close_clear_connections(ld);
        }
        if (failed_connection) fail_connection(ld, conn, LDAP_SERVER_DOWN);
        ld->arrived.notify_all();
    }
    wake_reader(ld);
    // A deadline or an interrupt that cut the exchange short says so; the connection is unusable
    // all the same, as after any other broken handshake.
    if (failed_connection && code != LDAP_TIMEOUT && code != LDAP_USER_CANCELLED)
        code = LDAP_SERVER_DOWN;
    if (code)
        set_error(ld, code, why.empty() ? std::nullopt : std::optional<std::string>(why),
                  reply && refused ? std::optional<std::string>(std::string(reply->matched))
                                   : std::nullopt);
    else
        set_error(ld, LDAP_SUCCESS);
    return code;
}

Connection* publish_connection(LDAP* ld, std::unique_ptr<Connection> conn) {
    Connection* published = conn.get();
    {
        MutexLock lk(ld->mu);
        if (ld->closed) return nullptr;
        ld->conns.push_back(std::move(conn));
        ++ld->conns_changed;
    }
    wake_reader(ld);  // the reader polls the new connection from its next round on
    return published;
}


void hold_output(Connection* conn) {
    MutexLock io(conn->io_mu);
    conn->holding = true;
}

void release_hold(LDAP* ld, Connection* conn) {
    int code;
    {
        MutexLock io(conn->io_mu);
        conn->holding = false;
        conn->out.take_from(conn->held);
        code = flush_locked(conn);
    }
    if (code) {
        MutexLock lk(ld->mu);
        fail_connection(ld, conn, code);
    }
    wake_reader(ld);
}

int add_layer(LDAP* ld, Connection* conn,
              const std::function<std::unique_ptr<Stream>(std::unique_ptr<Stream>&)>& wrap) {
    {
        UniqueLock lk(ld->mu);
        if (int code = take_reading(ld, lk, std::nullopt)) return code;
        if (conn->failure) {
            ld->reading = false;
            ld->arrived.notify_all();
            return conn->failure;
        }
    }
    int code = 0;
    {
        MutexLock io(conn->io_mu);
        std::unique_ptr<Stream> top = wrap(conn->stream);
        if (top)
            conn->stream = std::move(top);
        else
            code = LDAP_LOCAL_ERROR;
    }
    MutexLock lk(ld->mu);
    ld->reading = false;
    ld->arrived.notify_all();
    return code;
}

Connection* first_connection(LDAP* ld) {
    MutexLock lk(ld->mu);
    return ld->conns.empty() ? nullptr : ld->conns[0].get();
}

Connection* find_connection(LDAP* ld, const Endpoint& where) {
    MutexLock lk(ld->mu);
    for (auto& c : ld->conns) {
        if (c->failure != 0 || !c->where.same_place(where)) continue;
        // A connection opened while the session was clear stays clear: never reused once the
        // session is protected.
        if (ld->tls_protected && !protected_connection(c.get())) continue;
        return c.get();
    }
    return nullptr;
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

namespace {

// Follows one referral that waits to be followed, if there is one: connecting and binding happen
// here, without the lock, within `deadline`. Whether there was one.
bool follow_waiting_referral(LDAP* ld, const Deadline& deadline) REQUIRES(ld->mu) {
    auto with_work = std::find_if(ld->requests.begin(), ld->requests.end(),
                                  [](const auto& r) { return !r.second.chases.empty(); });
    if (with_work == ld->requests.end()) return false;
    Chase chase = std::move(with_work->second.chases.back());
    with_work->second.chases.pop_back();
    without_lock(ld->mu, [&] { follow_referral(ld, std::move(chase), deadline); });
    return true;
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

}  // namespace

int enter_exchange(LDAP* ld, Connection* conn, const Deadline& deadline) {
    if (inherited(ld)) {
        refuse_inherited(ld);
        return LDAP_SERVER_DOWN;
    }
    UniqueLock lk(ld->mu);
    if (ld->closed || conn->failure) return ld->closed ? LDAP_SERVER_DOWN : conn->failure;
    int mark = new_msgid(ld);  // never a request's: it names the exchange among the parked
    if (!conn->barrier && conn->parked.empty() && !outstanding_before(ld, conn, 0)) {
        conn->barrier = mark;
        conn->barrier_is_exchange = true;
        return 0;
    }
    ParkedMessage parked;
    parked.msgid = mark;
    parked.barrier = parked.exchange = true;
    conn->parked.push_back(std::move(parked));
    bool tried = false;
    for (;;) {
        if (conn->barrier == mark) return 0;
        int code = 0;
        if (ld->closed || conn->failure) {
            code = ld->closed ? LDAP_SERVER_DOWN : conn->failure;
        } else if (tried && deadline && Clock::now() >= *deadline) {
            code = LDAP_TIMEOUT;
        } else {
            tried = true;
            if (!wait_step(ld, lk, deadline) &&
                (!(ld->options.load() & LDAP_OPT_RESTART) || interrupt_pending()))
                code = LDAP_USER_CANCELLED;
            continue;
        }
        if (conn->barrier == mark) {
            conn->barrier = 0;
            conn->barrier_is_exchange = false;
        } else {
            unpark(conn, mark);
        }
        if (int failed = advance_barrier(ld, conn)) fail_connection(ld, conn, failed);
        return code;
    }
}

void leave_exchange(LDAP* ld, Connection* conn) {
    MutexLock lk(ld->mu);
    if (conn->barrier && conn->barrier_is_exchange) {
        conn->barrier = 0;
        conn->barrier_is_exchange = false;
    }
    if (int code = advance_barrier(ld, conn)) fail_connection(ld, conn, code);
}

namespace {

// wait_result with the lock held throughout, but for the blocking steps; a failure comes back in
// `failure` and `why`, for the caller to record once the lock is given up.
int wait_locked(LDAP* ld, int msgid, int all, const Deadline& deadline, LDAPMessage** res,
                int& failure, std::optional<std::string>& why) {
    UniqueLock lk(ld->mu);
    WaiterMark mark(ld, msgid);
    bool tried = false;  // the deadline ends a wait only after one look at the sockets
    for (;;) {
        int type = 0;
        Take t = try_take(ld, msgid, all, res, type, failure);
        if (t == Take::kMessage) return type;
        // Any waiting thread follows any referral that is waiting.
        if (!ld->closed && follow_waiting_referral(ld, deadline)) continue;
        if (t == Take::kFailed) {
            if (failure == LDAP_PARAM_ERROR) why = "no such outstanding operation";
            if (failure == LDAP_USER_CANCELLED) why = "the operation was abandoned";
            return -1;
        }
        if (ld->closed) {
            failure = LDAP_SERVER_DOWN;
            return -1;
        }
        if (msgid == LDAP_RES_ANY && !anything_outstanding(ld)) {
            // Nothing can arrive: say why at once rather than wait out the deadline.
            if (ld->conns.empty() || ld->conns[0]->failure) {
                failure = ld->conns.empty() ? LDAP_SERVER_DOWN : ld->conns[0]->failure;
                return -1;
            }
            if (!deadline) {
                failure = LDAP_PARAM_ERROR;
                why = "no outstanding operation to wait for";
                return -1;
            }
        }
        if (tried && deadline && Clock::now() >= *deadline) return 0;
        tried = true;
        if (!wait_step(ld, lk, deadline) &&
            (!(ld->options.load() & LDAP_OPT_RESTART) || interrupt_pending())) {
            failure = LDAP_USER_CANCELLED;
            why = "interrupted while waiting for the server";
            return -1;
        }
    }
}

}  // namespace

int wait_result(LDAP* ld, int msgid, int all, const Deadline& deadline, LDAPMessage** res) {
    *res = nullptr;
    if (inherited(ld)) {
        refuse_inherited(ld);
        return -1;
    }
    int failure = 0;
    std::optional<std::string> why;
    int type = wait_locked(ld, msgid, all, deadline, res, failure, why);
    if (type < 0) set_error(ld, failure, std::move(why));
    return type;
}

int expected_type(LDAP* ld, int msgid) {
    MutexLock lk(ld->mu);
    auto it = ld->requests.find(msgid);
    return it == ld->requests.end() ? 0 : expected_response(it->second.op);
}

int finish_request(LDAP* ld, int msgid, const Deadline& deadline, LDAPMessage** res) {
    if (res) *res = nullptr;
    int expected = expected_type(ld, msgid);
    LDAPMessage* chain = nullptr;
    int rc = wait_result(ld, msgid, 1, deadline, &chain);
    if (rc == 0) {
        abandon_if_outstanding(ld, msgid);
        set_error(ld, LDAP_TIMEOUT, "timed out waiting for the server");
        return LDAP_TIMEOUT;
    }
    if (rc < 0) {
        int code = thread_error_state(ld).code;
        if (code == LDAP_USER_CANCELLED) abandon_if_outstanding(ld, msgid);
        return code;
    }
    std::unique_ptr<LDAPMessage, decltype(&free_chain)> owned(chain, free_chain);
    LDAPMessage* last = chain;
    while (last->next) last = last->next;
    if (expected && last->type != expected) {
        set_error(ld, LDAP_DECODING_ERROR, "the server answered with a response of another operation");
        return LDAP_DECODING_ERROR;
    }
    set_result_error(ld, *last);
    int code = last->code;
    if (res) *res = owned.release();
    return code;
}

int abandon_request(LDAP* ld, int msgid) {
    Connection* conn = nullptr;
    bool never_sent = false;
    {
        MutexLock lk(ld->mu);
        auto it = ld->requests.find(msgid);
        if (it != ld->requests.end() && !it->second.root) {
            Request& req = it->second;
            conn = req.conn;
            never_sent = conn && req.parked && unpark(conn, msgid);
            if (req.waiters > 0) {
                // Its waiters wake to see it gone; the last of them erases the record.
                req.abandoned = true;
                req.failure = LDAP_USER_CANCELLED;
                req.received.clear();
                req.cache_copy.clear();
                req.chases.clear();
                ld->arrived.notify_all();
            } else {
                drop_request(ld, it);
            }
        }
        // Answered from the cache, or unknown: the server is told on the first connection.
        if (!conn && !ld->conns.empty()) conn = ld->conns[0].get();
    }
    wake_reader(ld);  // the reader may be the very thread waiting for it
    int rc = 0;
    if (!never_sent) {
        ber::Encoder op;
        encode_abandon(op, msgid);
        rc = send_on(ld, conn, new_msgid(ld), kAbandonRequest, op) < 0 ? -1 : 0;
    }
    if (conn) {
        // An abandoned request has ended: a bind waiting for it may go, after the abandon.
        MutexLock lk(ld->mu);
        if (int code = advance_barrier(ld, conn)) fail_connection(ld, conn, code);
    }
    return rc;
}

void abandon_if_outstanding(LDAP* ld, int msgid) {
    {
        MutexLock lk(ld->mu);
        if (ld->requests.find(msgid) == ld->requests.end()) return;
    }
    abandon_request(ld, msgid);
}

void forsake_inherited(LDAP* ld) NO_THREAD_SAFETY_ANALYSIS {
    for (auto& c : ld->conns) c->socket->close_descriptor();
    if (ld->wake_fd >= 0) close(ld->wake_fd);
    ld->wake_fd = -1;
}

int unbind_session(LDAP* ld) {
    if (inherited(ld)) {
        // The connections are the parent's: this process closes its own copies of the
        // descriptors and says nothing on them. No lock is taken, since a thread of the parent
        // may have held one at the fork.
        forsake_inherited(ld);
        return 0;
    }
    std::vector<Connection*> open;
    {
        MutexLock lk(ld->mu);
        if (ld->closed) return 0;
        ld->closed = true;
        for (auto& c : ld->conns) {
            if (c->failure == 0) open.push_back(c.get());
        }
    }
    ber::Encoder op;
    encode_unbind(op);
    int msgid = new_msgid(ld);
    for (Connection* c : open) {
        // Best effort, without waiting: a server that is gone already has nothing to be told.
        {
            MutexLock io(c->io_mu);
            append_message(c->out, msgid, kUnbindRequest, op);
            flush_locked(c);
        }
        c->socket->shutdown();
    }
    wake_reader(ld);
    {
        MutexLock lk(ld->mu);
        ld->arrived.notify_all();
    }
    return 0;
}

// ---- the collector ----------------------------------------------------------------------------

void awaits_own_requests() { thread_awaits_own = true; }

void start_collecting(LDAP* ld) {
    Connection* first;
    {
        MutexLock lk(ld->mu);
        ld->collecting = true;
        first = ld->conns.empty() ? nullptr : ld->conns[0].get();
    }
    if (first) {
        MutexLock io(first->io_mu);
        first->corked = true;
    }
}

namespace {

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

}  // namespace

int collect_now(LDAP* ld, std::vector<Collected>& out, uint64_t& seen) {
    int flags = 0;
    UniqueLock lk(ld->mu);
    take_ready(ld, out);  // what another reader filed meanwhile comes first
    if (ld->closed) return flags;
    if (ld->reading || ld->exclusive_wanted) return flags | kCollectBusy;
    read_round(ld, Clock::now(), true);
    take_ready(ld, out);
    for (auto& c : ld->conns) {
        if (c->failure) continue;
        if (c->more_to_read) flags |= kCollectMore;
        bool writing = c->writing.load(std::memory_order_acquire);
        MutexLock io(c->io_mu);
        if (writing || (c->stream->events(false) & POLLOUT)) flags |= kCollectWriting;
    }
    if (std::any_of(ld->requests.begin(), ld->requests.end(),
                    [](const auto& r) { return !r.second.chases.empty(); }))
        flags |= kCollectReferrals;
    if (seen != ld->conns_changed) {
        seen = ld->conns_changed;
        flags |= kCollectConns;
    }
    return flags;
}

int flush_now(LDAP* ld) {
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
            if (!conn->out.empty()) flags |= kCollectWriting;
        }
        if (code) {
            MutexLock lk(ld->mu);
            fail_connection(ld, conn, code);  // its requests are handed over by the next collect
        }
    }
    return flags;
}

void watched_sockets(LDAP* ld, std::vector<int>& reads, std::vector<int>& writes) {
    MutexLock lk(ld->mu);
    for (auto& c : ld->conns) {
        if (c->failure) continue;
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
        if (each) deadline = Clock::now() + *each;
        if (ld->closed || !follow_waiting_referral(ld, deadline)) return;
    }
}

}  // namespace ldapc
