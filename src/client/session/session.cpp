#include "session/session.hpp"

#include "features/referral.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

LDAP::~LDAP() {
    for (auto& [id, req] : requests) ldapc::free_chain(req.head);
    for (auto& c : conns) {
        if (c->fd >= 0) close(c->fd);
    }
    if (wake_fd >= 0) close(wake_fd);
}

namespace ldapc {

namespace {

constexpr size_t kChunkSize = size_t{256} << 10;
constexpr int kReadsPerRound = 64;  // bounds one reader round, so waiters see progress

std::atomic<uint64_t> next_serial{1};

struct ThreadError {
    uint64_t serial = 0;
    LDAPErrorState state;
};
thread_local ThreadError thread_error;

void append(Request& req, LDAPMessage* m) {
    m->next = nullptr;
    if (req.tail)
        req.tail->next = m;
    else
        req.head = m;
    req.tail = m;
}

void drop_request(LDAP* ld, std::unordered_map<int, Request>::iterator it) {
    free_chain(it->second.head);
    ld->requests.erase(it);
}

// Files a message under the root's answer (lock held): it joins the root's queue under the
// root's message id, and the copy kept for the cache.
void deliver(LDAP* ld, Request& root, MessagePtr m) {
    m->msgid = root.msgid;
    m->seq = ++ld->seq;
    if (!root.cache_key.empty()) root.cache_copy.push_back(clone_message(*m));
    append(root, m.release());
}

// A root whose final result and every referral followed for it have come in is done: its final
// result joins the queue (lock held).
void check_done(LDAP* ld, Request& root) {
    if (root.outstanding > 0 || root.done) return;
    MessagePtr final = std::move(root.final);
    if (!final) return;  // cannot happen: a root is counted down only after a final arrived
    if (root.chase_failure) {
        final->code = root.chase_failure;
        final->note = std::string("referral not followed: ") + ldap_err2string(root.chase_failure);
        final->error = final->note;
        final->matched = {};
    }
    bool cache = !root.cache_key.empty() && ld->cache.wants(final->type, final->code);
    deliver(ld, root, std::move(final));
    if (cache) ld->cache.store(root.cache_key, root.msgid, root.target_dn, std::move(root.cache_copy));
    root.cache_copy.clear();
    root.cache_key.clear();
    root.done = true;
    root.done_seq = ld->seq;
}

}  // namespace

// A child request ends (lock held): its root has one thing less to wait for.
void end_child(LDAP* ld, std::unordered_map<int, Request>::iterator child, int failure) {
    int root_id = child->second.root;
    drop_request(ld, child);
    auto root = ld->requests.find(root_id);
    if (root == ld->requests.end()) return;
    if (failure && !root->second.chase_failure) root->second.chase_failure = failure;
    --root->second.outstanding;
    check_done(ld, root->second);
}

namespace {

void fail_connection(LDAP* ld, Connection* conn, int code) {
    if (conn->failure) return;
    conn->failure = code;
    if (conn->fd >= 0) shutdown(conn->fd, SHUT_RDWR);
    std::vector<int> children;
    for (auto& [id, req] : ld->requests) {
        if (req.conn != conn || req.done) continue;
        if (req.root)
            children.push_back(id);
        else
            req.failure = code;
    }
    for (int id : children) {
        auto it = ld->requests.find(id);
        if (it != ld->requests.end()) end_child(ld, it, code);
    }
}

// Files one received message under its request (lock held). Messages for requests that are no
// longer outstanding (abandoned) are dropped. Referrals are queued for a waiting thread to follow.
void dispatch(LDAP* ld, Connection* conn, MessagePtr m) {
    if (m->msgid == 0) {
        // Unsolicited notification: the server is about to close the connection.
        if (m->type == LDAP_RES_EXTENDED) fail_connection(ld, conn, LDAP_SERVER_DOWN);
        return;
    }
    auto it = ld->requests.find(m->msgid);
    if (it == ld->requests.end()) return;
    Request& req = it->second;
    auto root_it = req.root ? ld->requests.find(req.root) : it;
    if (root_it == ld->requests.end()) {  // the root was abandoned
        drop_request(ld, it);
        return;
    }
    Request& root = root_it->second;

    bool follow = !req.op_bytes.empty() && (ld->options.load() & LDAP_OPT_REFERRALS) &&
                  req.hops < ld->refhoplimit.load();
    auto queue_chase = [&](std::vector<std::string> urls, bool from_reference) {
        Chase chase;
        chase.root = root.msgid;
        chase.urls = std::move(urls);
        chase.op_bytes = req.op_bytes;
        chase.hops = req.hops + 1;
        chase.from_reference = from_reference;
        root.chases.push_back(std::move(chase));
        ++root.outstanding;
    };

    if (m->type == LDAP_RES_SEARCH_REFERENCE) {
        if (follow && !m->referrals.empty()) {
            queue_chase({m->referrals.begin(), m->referrals.end()}, true);
            ld->arrived.notify_all();
        } else {
            deliver(ld, root, std::move(m));
        }
        return;
    }
    if (!m->is_result()) {
        deliver(ld, root, std::move(m));
        return;
    }

    std::vector<std::string> urls = follow && req.op != kBindRequest ? referral_urls(*m)
                                                                       : std::vector<std::string>{};
    if (!urls.empty()) {
        queue_chase(std::move(urls), req.from_reference);
        // The referral stands as the answer should following it fail or run out of hops.
        if (!req.from_reference) root.final = std::move(m);
        ld->arrived.notify_all();
    } else if (&req == &root || !req.from_reference) {
        root.final = std::move(m);
    }
    if (&req == &root) {
        --root.outstanding;
        check_done(ld, root);
    } else {
        end_child(ld, it, 0);
    }
}

struct Received {
    Connection* conn;
    MessagePtr message;
};

// Reads what one connection has and frames it into messages. Runs without the session lock: only
// the reader touches a connection's read side. Returns 0, or the code the connection fails with.
int read_connection(Connection* conn, std::vector<Received>& out) {
    for (int round = 0; round < kReadsPerRound; ++round) {
        if (!conn->chunk || conn->end == conn->chunk->capacity()) {
            size_t partial = conn->end - conn->begin;
            size_t need = kChunkSize;
            size_t total = 0;
            if (conn->chunk &&
                ber::frame(conn->chunk->data() + conn->begin, partial, ber::kDefaultMaxMessage,
                           total) == ber::Frame::kNeedMore &&
                total > need) {
                need = total;
            }
            if (partial > need / 2) need = std::max(need, partial * 2);
            if (conn->chunk && conn->chunk.use_count() == 1 && conn->chunk->capacity() >= need) {
                std::memmove(conn->chunk->data(), conn->chunk->data() + conn->begin, partial);
            } else {
                auto fresh = std::make_shared<Chunk>(need);
                if (partial) std::memcpy(fresh->data(), conn->chunk->data() + conn->begin, partial);
                conn->chunk = std::move(fresh);
            }
            conn->begin = 0;
            conn->end = partial;
        }
        size_t got = 0;
        size_t asked = conn->chunk->capacity() - conn->end;
        RecvStatus status = recv_some(conn->fd, conn->chunk->data() + conn->end, asked, got);
        if (status == RecvStatus::kWouldBlock) return 0;
        if (status != RecvStatus::kData) return LDAP_SERVER_DOWN;
        conn->end += got;

        for (;;) {
            const uint8_t* at = conn->chunk->data() + conn->begin;
            size_t total = 0;
            size_t avail = conn->end - conn->begin;
            if (avail == 0) break;
            // Every LDAP message is a SEQUENCE: anything else is refused at its first byte,
            // rather than waited for.
            if (at[0] != ber::kSequence) return LDAP_DECODING_ERROR;
            ber::Frame f = ber::frame(at, avail, ber::kDefaultMaxMessage, total);
            if (f == ber::Frame::kNeedMore) break;
            if (f != ber::Frame::kComplete) return LDAP_DECODING_ERROR;
            MessagePtr m = decode_message(conn->chunk, at, total);
            if (!m) return LDAP_DECODING_ERROR;
            out.push_back({conn, std::move(m)});
            conn->begin += total;
        }
        if (conn->begin == conn->end && conn->chunk.use_count() == 1) {
            conn->begin = conn->end = 0;  // nothing refers to the chunk: start it over
        }
        if (got < asked) return 0;  // the socket is drained for now
    }
    return 0;
}

// One round of the reader: poll every live connection until something arrives or the deadline
// passes, then file what came (lock held on entry and exit, released while polling).
// Returns false when the wait was interrupted by a signal.
bool read_round(LDAP* ld, std::unique_lock<std::mutex>& lk, const Deadline& deadline) {
    ld->reading = true;
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    for (auto& c : ld->conns) {
        if (c->failure == 0 && c->fd >= 0) {
            fds.push_back({c->fd, POLLIN, 0});
            polled.push_back(c.get());
        }
    }
    fds.push_back({ld->wake_fd, POLLIN, 0});
    lk.unlock();

    int rc = poll(fds.data(), fds.size(), poll_timeout(deadline));
    bool interrupted = rc < 0 && errno == EINTR;
    std::vector<Received> got;
    std::vector<std::pair<Connection*, int>> failed;
    if (rc > 0) {
        for (size_t i = 0; i < polled.size(); ++i) {
            if (!fds[i].revents) continue;
            int code = read_connection(polled[i], got);
            if (code) failed.emplace_back(polled[i], code);
        }
        if (fds.back().revents) {
            uint64_t drained;
            [[maybe_unused]] ssize_t n = read(ld->wake_fd, &drained, sizeof drained);
        }
    }

    lk.lock();
    ld->reading = false;
    for (auto& r : got) dispatch(ld, r.conn, std::move(r.message));
    for (auto& [conn, code] : failed) fail_connection(ld, conn, code);
    ld->arrived.notify_all();
    return !interrupted;
}

enum class Take { kNone, kMessage, kFailed };

// Takes what msgid/all asks for out of the queues (lock held).
Take try_take(LDAP* ld, int msgid, int all, LDAPMessage** res, int& type, int& failure) {
    auto deliver_whole = [&](std::unordered_map<int, Request>::iterator it) {
        *res = it->second.head;
        type = it->second.tail->type;
        it->second.head = it->second.tail = nullptr;
        ld->requests.erase(it);
        return Take::kMessage;
    };
    auto deliver_received = [&](std::unordered_map<int, Request>::iterator it) {
        Request& req = it->second;
        *res = req.head;
        type = req.tail->type;
        req.head = req.tail = nullptr;
        if (req.done) ld->requests.erase(it);
        return Take::kMessage;
    };
    auto deliver_one = [&](std::unordered_map<int, Request>::iterator it) {
        Request& req = it->second;
        LDAPMessage* m = req.head;
        req.head = m->next;
        if (!req.head) req.tail = nullptr;
        m->next = nullptr;
        *res = m;
        type = m->type;
        if (m->is_result()) ld->requests.erase(it);
        return Take::kMessage;
    };
    auto report_failure = [&](std::unordered_map<int, Request>::iterator it) {
        failure = it->second.failure;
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
        if (all == 0 && req.head) return deliver_one(it);
        if (all == kReceived && req.head) return deliver_received(it);
        if (all == 1 && req.done) return deliver_whole(it);
        if (req.failure) return report_failure(it);
        return Take::kNone;
    }

    auto best = ld->requests.end();
    for (auto it = ld->requests.begin(); it != ld->requests.end(); ++it) {
        const Request& req = it->second;
        if (req.root) continue;
        if (all != 1) {
            if (req.head && (best == ld->requests.end() || req.head->seq < best->second.head->seq))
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
        if (!it->second.root && it->second.failure && !it->second.head) return report_failure(it);
    }
    return Take::kNone;
}

}  // namespace

void set_error(LDAP* ld, int code, std::optional<std::string> error,
               std::optional<std::string> matched) {
    LDAPErrorState state{code, std::move(error), std::move(matched)};
    {
        std::lock_guard lk(ld->mu);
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
    std::lock_guard lk(ld->mu);
    return ld->error;
}

LDAP* new_session(int fd, Endpoint where) {
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) return nullptr;
    auto ld = std::make_unique<LDAP>();
    ld->serial = next_serial.fetch_add(1);
    ld->wake_fd = wake;
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    conn->where = std::move(where);
    ld->conns.push_back(std::move(conn));
    return ld.release();
}

UfnSettings& ufn_settings(LDAP* ld) { return ld->ufn; }

int new_msgid(LDAP* ld) {
    int msgid = ld->next_msgid.fetch_add(1);
    if (msgid >= INT_MAX - 1) ld->next_msgid.store(1);
    return msgid;
}

int send_request(LDAP* ld, uint8_t op, const ber::Encoder& encoded, CacheUse cache) {
    int msgid = new_msgid(ld);

    std::string key;
    {
        std::lock_guard lk(ld->mu);
        if (cache.kind == CacheUse::kUncaches) ld->cache.uncache_entry(cache.dn);
        if (cache.kind == CacheUse::kCacheable && ld->cache.enabled() && !ld->closed) {
            key.assign(reinterpret_cast<const char*>(encoded.bytes().data()), encoded.size());
            std::vector<MessagePtr> hit = ld->cache.lookup(key, msgid);
            if (!hit.empty()) {
                Request& req = ld->requests[msgid];
                req.msgid = msgid;
                req.op = op;
                for (MessagePtr& m : hit) {
                    m->seq = ++ld->seq;
                    append(req, m.release());
                }
                req.done = true;
                req.done_seq = ld->seq;
                ld->arrived.notify_all();
                return msgid;
            }
        }
    }
    Connection* conn;
    {
        std::lock_guard lk(ld->mu);
        conn = ld->conns.empty() ? nullptr : ld->conns[0].get();
    }
    return send_on(ld, conn, msgid, op, encoded, [&](Request& req) {
        if (!key.empty()) {
            req.cache_key = std::move(key);
            req.target_dn.assign(cache.dn);
        }
        if (op != kBindRequest && (ld->options.load() & LDAP_OPT_REFERRALS))
            req.op_bytes = encoded.bytes();
    });
}

int send_on(LDAP* ld, Connection* conn, int msgid, uint8_t op, const ber::Encoder& encoded,
            const std::function<void(Request&)>& init) {
    std::vector<uint8_t> wire = encode_message(msgid, encoded);
    {
        std::lock_guard lk(ld->mu);
        if (ld->closed || !conn || conn->failure) {
            int code = ld->closed || !conn ? LDAP_SERVER_DOWN : conn->failure;
            ld->error = {code, std::nullopt, std::nullopt};
            thread_error = {ld->serial, ld->error};
            return -1;
        }
        if (op != kAbandonRequest && op != kUnbindRequest) {
            Request& req = ld->requests[msgid];
            req.msgid = msgid;
            req.op = op;
            req.conn = conn;
            if (init) init(req);
        }
    }
    bool sent;
    {
        std::lock_guard wlk(conn->write_mu);
        sent = send_all(conn->fd, wire.data(), wire.size());
    }
    if (op == kBindRequest) explicit_bzero(wire.data(), wire.size());  // it holds a password
    if (!sent) {
        {
            std::lock_guard lk(ld->mu);
            auto it = ld->requests.find(msgid);
            if (it != ld->requests.end()) {
                if (it->second.root)
                    end_child(ld, it, LDAP_SERVER_DOWN);
                else
                    drop_request(ld, it);
            }
            fail_connection(ld, conn, LDAP_SERVER_DOWN);
            ld->arrived.notify_all();
        }
        set_error(ld, LDAP_SERVER_DOWN);
        return -1;
    }
    return msgid;
}

void referral_failed(LDAP* ld, int root_id, int failure) {
    std::lock_guard lk(ld->mu);
    auto root = ld->requests.find(root_id);
    if (root == ld->requests.end()) return;
    if (failure && !root->second.chase_failure) root->second.chase_failure = failure;
    --root->second.outstanding;
    check_done(ld, root->second);
    ld->arrived.notify_all();
}

int wait_result(LDAP* ld, int msgid, int all, const Deadline& deadline, LDAPMessage** res,
                bool follow_referrals) {
    *res = nullptr;
    std::unique_lock lk(ld->mu);
    for (;;) {
        int type = 0, failure = 0;
        Take t = try_take(ld, msgid, all, res, type, failure);
        if (t == Take::kMessage) return type;
        if (follow_referrals && !ld->closed) {
            // Any waiting thread follows any referral that is waiting: connecting and binding
            // happen here, without the lock.
            auto with_work = std::find_if(ld->requests.begin(), ld->requests.end(),
                                          [](const auto& r) { return !r.second.chases.empty(); });
            if (with_work != ld->requests.end()) {
                Chase chase = std::move(with_work->second.chases.back());
                with_work->second.chases.pop_back();
                lk.unlock();
                follow_referral(ld, std::move(chase), deadline);
                lk.lock();
                continue;
            }
        }
        if (t == Take::kFailed || ld->closed) {
            int code = t == Take::kFailed ? failure : LDAP_SERVER_DOWN;
            std::optional<std::string> why;
            if (code == LDAP_PARAM_ERROR) why = "no such outstanding operation";
            lk.unlock();
            set_error(ld, code, why);
            return -1;
        }
        if (msgid == LDAP_RES_ANY && ld->requests.empty() && !deadline) {
            lk.unlock();
            set_error(ld, LDAP_PARAM_ERROR, "no outstanding operation to wait for");
            return -1;
        }
        if (deadline && Clock::now() >= *deadline) return 0;
        if (ld->reading) {
            if (deadline)
                ld->arrived.wait_until(lk, *deadline);
            else
                ld->arrived.wait(lk);
            continue;
        }
        if (!read_round(ld, lk, deadline) && !(ld->options.load() & LDAP_OPT_RESTART)) {
            lk.unlock();
            set_error(ld, LDAP_USER_CANCELLED, "interrupted while waiting for the server");
            return -1;
        }
    }
}

int finish_request(LDAP* ld, int msgid, const Deadline& deadline, LDAPMessage** res) {
    if (res) *res = nullptr;
    LDAPMessage* chain = nullptr;
    int rc = wait_result(ld, msgid, 1, deadline, &chain);
    if (rc == 0) {
        abandon_request(ld, msgid);
        set_error(ld, LDAP_TIMEOUT, "timed out waiting for the server");
        return LDAP_TIMEOUT;
    }
    if (rc < 0) {
        if (thread_error_state(ld).code == LDAP_USER_CANCELLED) abandon_request(ld, msgid);
        return thread_error_state(ld).code;
    }
    LDAPMessage* last = chain;
    while (last->next) last = last->next;
    set_result_error(ld, *last);
    int code = last->code;
    if (res)
        *res = chain;
    else
        free_chain(chain);
    return code;
}

int abandon_request(LDAP* ld, int msgid) {
    {
        std::lock_guard lk(ld->mu);
        auto it = ld->requests.find(msgid);
        if (it != ld->requests.end()) drop_request(ld, it);
    }
    ber::Encoder op;
    encode_abandon(op, msgid);
    return send_request(ld, kAbandonRequest, op) < 0 ? -1 : 0;
}

int unbind_session(LDAP* ld) {
    std::vector<Connection*> open;
    {
        std::lock_guard lk(ld->mu);
        if (ld->closed) return 0;
        ld->closed = true;
        for (auto& c : ld->conns) open.push_back(c.get());
    }
    ber::Encoder op;
    encode_unbind(op);
    std::vector<uint8_t> wire = encode_message(ld->next_msgid.fetch_add(1), op);
    for (Connection* c : open) {
        // Best effort: a server that is gone already has nothing to be told.
        std::unique_lock wlk(c->write_mu, std::try_to_lock);
        if (wlk.owns_lock() && c->failure == 0)
            [[maybe_unused]] ssize_t n = send(c->fd, wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        shutdown(c->fd, SHUT_RDWR);
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(ld->wake_fd, &one, sizeof one);
    {
        std::lock_guard lk(ld->mu);
        ld->arrived.notify_all();
    }
    return 0;
}

}  // namespace ldapc
