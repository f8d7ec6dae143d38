// The session: its creation, its error records, sending requests, waiting for their answers,
// bind exchanges, abandon and unbind, and what a forked child may do with an inherited session.
#include "session/session.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>

#include "session/internal.hpp"
#include "session/reader.hpp"

LDAP::~LDAP() {
    if (wake_fd >= 0) close(wake_fd);
}

namespace ldapc {

namespace {

std::atomic<uint64_t> next_serial{1};

struct ThreadError {
    uint64_t serial = 0;
    LDAPErrorState state;
};
thread_local ThreadError thread_error;

}  // namespace

constinit thread_local bool thread_awaits_own = false;  // awaits_own_requests
constinit thread_local bool thread_collecting = false;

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

LDAPErrorState session_error(LDAP* ld) {
    MutexLock lk(ld->mu);
    return ld->error;
}

LDAP* new_session(std::unique_ptr<Connection> conn, TlsSettings settings,
                  std::shared_ptr<const TlsContext> context, SessionHooks hooks) {
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) return nullptr;
    auto ld = std::make_unique<LDAP>();
    ld->serial = next_serial.fetch_add(1);
    ld->owner_pid = process_id();
    ld->wake_fd = wake;
    ld->origin = conn->where;
    ld->tls_settings = std::move(settings);
    ld->hooks = std::move(hooks);
    {
        MutexLock lk(ld->mu);
        ld->tls_context = std::move(context);
        ld->tls_protected = conn->where.tls;
        ld->conns.push_back(std::move(conn));
        ld->requests.set_window(kDefaultWindow);
    }
    return ld.release();
}

int new_msgid(LDAP* ld) {
    // Ids run from 1 to INT_MAX - 1 and start over, never negative, whatever threads race here.
    int msgid = ld->next_msgid.load(std::memory_order_relaxed);
    int next;
    do {
        next = msgid >= INT_MAX - 1 ? 1 : msgid + 1;
    } while (!ld->next_msgid.compare_exchange_weak(msgid, next, std::memory_order_relaxed));
    return msgid;
}

Deadline op_deadline(LDAP* ld, const Deadline& own) {
    if (own) return own;
    int64_t us = ld->op_timeout_us.load(std::memory_order_relaxed);
    if (us < 0) return std::nullopt;
    return Clock::now() + std::chrono::microseconds(us);
}

void apply_keepalive(LDAP* ld, Connection* conn) {
    int seconds = ld->keepalive.load(std::memory_order_relaxed);
    if (seconds > 0) set_keepalive(conn->socket->fd(), seconds);
}

void configure_session(LDAP* ld, int window, int64_t op_timeout_us, int keepalive) {
    ld->op_timeout_us.store(op_timeout_us);
    int before = ld->keepalive.exchange(keepalive);
    MutexLock lk(ld->mu);
    ld->requests.set_window(window);
    if (keepalive != before) {
        for (auto& c : ld->conns) {
            if (!c->failure) set_keepalive(c->socket->fd(), keepalive);
        }
    }
    // A wider window (or none) lets parked requests go now.
    advance_barriers(ld);
}

int send_request(LDAP* ld, uint8_t op, const ber::Encoder& encoded, CacheUse cache,
                 const std::vector<uint8_t>* controls) {
    int msgid = new_msgid(ld);

    std::string key;
    Connection* conn = nullptr;
    {
        MutexLock lk(ld->mu);
        if (cache.kind == CacheUse::kUncaches) ld->cache.uncache_entry(cache.dn);
        // The cache key is the protocolOp alone, and what controls change of an answer is the
        // server's to say: a request with controls is not cached.
        if (cache.kind == CacheUse::kCacheable && !controls && ld->cache.enabled() && !ld->closed) {
            key.assign(reinterpret_cast<const char*>(encoded.bytes().data()), encoded.size());
            std::vector<MessagePtr> hit = ld->cache.lookup(key, msgid);
            if (!hit.empty()) {
                Effects fx;
                ld->requests.open_answered(msgid, op, thread_awaits_own, std::move(hit), fx);
                apply(ld, fx);
                note_started(ld, msgid);
                return msgid;
            }
        }
        conn = ld->conns.empty() ? nullptr : ld->conns[0].get();
    }
    note_started(ld, msgid);
    return send_on(ld, conn, msgid, op, encoded, [&](Request& req) REQUIRES(ld->mu) {
        if (!key.empty()) {
            req.cache_key = std::move(key);
            req.target_dn.assign(cache.dn);
            req.cache_ticket = ld->cache.begin_request();
        } else if (cache.kind == CacheUse::kUncaches) {
            req.target_dn.assign(cache.dn);
        }
        if (op != kBindRequest && (ld->options.load() & LDAP_OPT_REFERRALS)) {
            req.op_bytes = KeptBytes(encoded.share(holds_secret(op)));
            if (controls) req.op_controls = KeptBytes(*controls, holds_secret(op));
        }
        // A collector hands search answers over as they arrive, so that a large one is taken
        // (and read) in parts, between which its event loop runs.
        if (op == kSearchRequest && ld->requests.collecting()) req.streamed = true;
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
    if (ld->tracing.load(std::memory_order_relaxed)) trace_sent(ld, msgid, encoded, controls);
    {
        MutexLock lk(ld->mu);
        if (ld->closed || !conn || conn->failure) {
            int code = ld->closed || !conn ? LDAP_SERVER_DOWN : conn->failure;
            const char* why = ld->closed || !conn ? nullptr : ld->requests.failure_why(conn);
            ld->error = {code, why ? std::optional<std::string>(why) : std::nullopt,
                         std::nullopt};
            thread_error = {ld->serial, ld->error};
            return -1;
        }
        // What may go by now goes first, so that this message finds the barrier as it stands;
        // an abandon goes ahead of what the request it abandons was holding up.
        if (!past_hold && op != kAbandonRequest && ld->requests.held_back(conn)) {
            advance_barrier(ld, conn);
            if (int code = conn->failure) {
                ld->error = {code, std::nullopt, std::nullopt};
                thread_error = {ld->serial, ld->error};
                return -1;
            }
        }
        if (op != kAbandonRequest && op != kUnbindRequest) {
            ld->requests.open(msgid, op, conn, thread_awaits_own, init);
        }
        if (!past_hold && ld->requests.must_park(conn, msgid, op)) {
            HeldBytes bytes = held_bytes();
            append_message(*bytes, msgid, op, encoded, controls);
            ld->requests.park(conn, msgid, op, std::move(bytes));
            return msgid;
        }
    }
    int code = queue_message(ld, conn, msgid, op, encoded, controls, past_hold);
    if (code) {
        std::optional<std::string> why;
        {
            MutexLock lk(ld->mu);
            Effects fx;
            ld->requests.end_unsent(msgid, code, fx);
            apply(ld, fx);
            fail_connection(ld, conn, code, code == LDAP_SERVER_DOWN);
            if (const char* text = ld->requests.failure_why(conn)) why = text;
        }
        set_error(ld, code, std::move(why));
        return -1;
    }
    return msgid;
}

// Follows one referral that waits to be followed, if there is one: connecting and binding happen
// here, without the lock, within `deadline`. Whether there was one.
bool follow_waiting_referral(LDAP* ld, const Deadline& deadline) REQUIRES(ld->mu) {
    Chase chase;
    if (!ld->requests.take_chase(chase)) return false;
    without_lock(ld->mu, [&] {
        if (ld->hooks.follow_referral)
            ld->hooks.follow_referral(ld, std::move(chase), deadline);
        else
            referral_failed(ld, chase.root, 0);  // nobody follows: the referral is the answer
    });
    return true;
}

int enter_exchange(LDAP* ld, Connection* conn, const Deadline& deadline) {
    if (inherited(ld)) {
        refuse_inherited(ld);
        return LDAP_SERVER_DOWN;
    }
    UniqueLock lk(ld->mu);
    if (ld->closed || conn->failure) return ld->closed ? LDAP_SERVER_DOWN : conn->failure;
    int mark = new_msgid(ld);  // never a request's: it names the exchange among the parked
    if (ld->requests.enter_exchange(conn, mark)) return 0;
    bool tried = false;
    for (;;) {
        if (ld->requests.exchange_admitted(conn, mark)) return 0;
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
        Effects fx;
        ld->requests.give_up_exchange(conn, mark, fx);
        apply(ld, fx);
        return code;
    }
}

void leave_exchange(LDAP* ld, Connection* conn) {
    MutexLock lk(ld->mu);
    Effects fx;
    ld->requests.leave_exchange(conn, fx);
    apply(ld, fx);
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
        Effects fx;
        const char* failure_why = nullptr;
        RequestTable::Take t = ld->requests.take(msgid, all, res, type, failure, fx, &failure_why);
        apply(ld, fx);
        if (t == RequestTable::Take::kMessage) return type;
        // Any waiting thread follows any referral that is waiting.
        if (!ld->closed && follow_waiting_referral(ld, deadline)) continue;
        if (t == RequestTable::Take::kFailed) {
            if (failure == LDAP_PARAM_ERROR) why = "no such outstanding operation";
            if (failure == LDAP_USER_CANCELLED) why = "the operation was abandoned";
            if (failure_why) why = failure_why;
            return -1;
        }
        if (ld->closed) {
            failure = LDAP_SERVER_DOWN;
            return -1;
        }
        if (msgid == LDAP_RES_ANY && !ld->requests.anything_outstanding()) {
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

int poll_result(LDAP* ld, int msgid, int all, LDAPMessage** res) {
    *res = nullptr;
    if (inherited(ld)) {
        refuse_inherited(ld);
        return -1;
    }
    int failure = 0;
    {
        UniqueLock lk(ld->mu);
        WaiterMark mark(ld, msgid);
        for (bool looked = false;; looked = true) {
            int type = 0;
            Effects fx;
            RequestTable::Take t = ld->requests.take(msgid, all, res, type, failure, fx);
            apply(ld, fx);
            if (t == RequestTable::Take::kMessage) return type;
            if (t == RequestTable::Take::kFailed) break;
            if (looked || ld->closed || ld->reading || ld->exclusive_wanted) return 0;
            read_round(ld, Clock::now());
        }
    }
    set_error(ld, failure,
              failure == LDAP_USER_CANCELLED ? std::optional<std::string>("the operation was abandoned")
                                             : std::nullopt);
    return -1;
}

int expected_type(LDAP* ld, int msgid) {
    MutexLock lk(ld->mu);
    const Request* req = ld->requests.find(msgid);
    return req ? expected_response(req->op) : 0;
}

Visit visit_place(LDAP* ld, int root_id, const std::string& place,
                  const std::function<std::string()>& origin) {
    MutexLock lk(ld->mu);
    Request* root = ld->requests.find(root_id);
    if (!root) return Visit::kGone;
    auto& visited = root->visited;
    if (visited.empty()) visited.push_back(origin());
    if (std::find(visited.begin(), visited.end(), place) != visited.end()) return Visit::kSeen;
    visited.push_back(place);
    return Visit::kNew;
}

void report_unfollowed(LDAP* ld, int root_id, MessagePtr reference, std::string why, int failure) {
    MutexLock lk(ld->mu);
    Request* root = ld->requests.find(root_id);
    if (root && root->phase != Phase::kAbandoned)
        reference_unfollowed(ld, *root, std::move(reference), std::move(why), failure);
}

namespace {

// A bind whose answer did not come in time: abandoning it would leave the connection's identity
// unknown (RFC 4511 4.11 lets no abandon stop a bind), so the connection is closed and the
// request ends with it. One still waiting for its turn, never sent, is simply dropped.
enum class BindGivenUp { kNotABind, kClosed, kDropped };
BindGivenUp give_up_bind(LDAP* ld, int msgid) {
    MutexLock lk(ld->mu);
    Request* req = ld->requests.find(msgid);
    if (!req || req->op != kBindRequest || !req->conn || !req->awaiting())
        return BindGivenUp::kNotABind;
    Connection* conn = req->conn;
    Effects fx;
    bool sent = !ld->requests.abandon(msgid, fx).never_sent;
    apply(ld, fx);
    if (!sent) {
        advance_barrier(ld, conn);  // what waited behind it may go
        return BindGivenUp::kDropped;
    }
    fail_connection(ld, conn, LDAP_SERVER_DOWN);
    return BindGivenUp::kClosed;
}

}  // namespace

int await_answer(LDAP* ld, int msgid, const Awaited& what, const Deadline& deadline,
                 LDAPMessage** res, LDAPMessage** last) {
    *res = nullptr;
    LDAPMessage* chain = nullptr;
    int type = wait_result(ld, msgid, what.all, op_deadline(ld, deadline), &chain);
    if (type == 0) {
        switch (give_up_bind(ld, msgid)) {
        case BindGivenUp::kClosed:
            set_error(ld, LDAP_TIMEOUT,
                      "timed out waiting for the server's answer to the bind; the connection "
                      "was closed, since what the server made of the bind is unknown");
            return LDAP_TIMEOUT;
        case BindGivenUp::kDropped:
            set_error(ld, LDAP_TIMEOUT,
                      "timed out waiting for the operations outstanding before the bind");
            return LDAP_TIMEOUT;
        case BindGivenUp::kNotABind:
            break;
        }
        abandon_if_outstanding(ld, msgid);
        set_error(ld, LDAP_TIMEOUT, "timed out waiting for the server");
        return LDAP_TIMEOUT;
    }
    if (type < 0) {
        int code = thread_error_state(ld).code;
        if (code == LDAP_USER_CANCELLED) abandon_if_outstanding(ld, msgid);
        return code;
    }
    // The walk to the end is made only for a caller that needs it (a cursor's batch is walked
    // as it is fed).
    if (what.expected || last) {
        LDAPMessage* end = last_message(chain);
        if (what.expected && end->is_result() && end->type != what.expected) {
            free_chain(chain);
            set_error(ld, LDAP_DECODING_ERROR, what.other ? what.other : kOtherOperationAnswer);
            return LDAP_DECODING_ERROR;
        }
        if (last) *last = end;
    }
    *res = chain;
    return 0;
}

int finish_request(LDAP* ld, int msgid, const Deadline& deadline, LDAPMessage** res) {
    if (res) *res = nullptr;
    Awaited what;
    what.expected = expected_type(ld, msgid);
    LDAPMessage* chain = nullptr;
    LDAPMessage* last = nullptr;
    if (int code = await_answer(ld, msgid, what, deadline, &chain, &last)) return code;
    std::unique_ptr<LDAPMessage, decltype(&free_chain)> owned(chain, free_chain);
    set_result_error(ld, *last);
    int code = last->code;
    if (res) *res = owned.release();
    return code;
}

void cache_enable(LDAP* ld, long timeout, long maxmem) {
    MutexLock lk(ld->mu);
    ld->cache.enable(timeout, maxmem);
}

void cache_disable(LDAP* ld) {
    MutexLock lk(ld->mu);
    ld->cache.disable();
}

void cache_set_options(LDAP* ld, unsigned long options) {
    MutexLock lk(ld->mu);
    ld->cache.set_options(options);
}

void cache_destroy(LDAP* ld) {
    MutexLock lk(ld->mu);
    ld->cache.disable();
    ld->cache.flush();
}

void cache_flush(LDAP* ld) {
    MutexLock lk(ld->mu);
    ld->cache.flush();
}

void cache_uncache_entry(LDAP* ld, std::string_view dn) {
    MutexLock lk(ld->mu);
    ld->cache.uncache_entry(dn);
}

void cache_uncache_request(LDAP* ld, int msgid) {
    MutexLock lk(ld->mu);
    ld->cache.uncache_request(msgid);
}

int abandon_request(LDAP* ld, int msgid) {
    Connection* conn = nullptr;
    bool never_sent = false;
    {
        MutexLock lk(ld->mu);
        Effects fx;
        RequestTable::Abandoned gone = ld->requests.abandon(msgid, fx);
        apply(ld, fx);
        conn = gone.conn;
        never_sent = gone.never_sent;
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
        advance_barrier(ld, conn);
    }
    return rc;
}

void abandon_if_outstanding(LDAP* ld, int msgid) {
    {
        MutexLock lk(ld->mu);
        if (!ld->requests.contains(msgid)) return;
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
    if (ld->tracing.load(std::memory_order_relaxed)) trace_sent(ld, msgid, op, nullptr);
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

}  // namespace ldapc
