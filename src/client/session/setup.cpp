// Opening, protecting and publishing the session's connections: connecting, the TLS handshake,
// StartTLS (on a private connection or the session's first), and making a connection one of the
// session's.
#include "session/setup.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "session/internal.hpp"
#include "session/reader.hpp"
#include "session/session.hpp"

namespace ldapc {

int handshake_on(Connection* conn, std::shared_ptr<const TlsContext> context,
                 const Deadline& deadline, std::string& why) {
    {
        MutexLock io(conn->io_mu);
        // The place a session is kept for: a later connection there may resume it.
        const Endpoint& at = conn->where;
        const std::string place = !at.local_path.empty() ? at.local_path
                                                         : at.host + ':' + std::to_string(at.port);
        std::unique_ptr<TlsStream> tls =
            TlsStream::make(std::move(context), conn->stream, at.host, why, place);
        if (!tls) return LDAP_LOCAL_ERROR;
        conn->tls = tls.get();
        conn->stream = std::move(tls);
    }
    Stall stall;
    auto step = [&](short& events) -> int {
        MutexLock io(conn->io_mu);
        IoStatus st = conn->tls->handshake_step(why);
        if (st == IoStatus::kDone) return 0;
        if (st != IoStatus::kWouldBlock) return LDAP_SERVER_DOWN;
        events = conn->tls->events(false);
        return kStepWaits;
    };
    int code = drive(conn, deadline, step, stall);
    if (stall.kind == Stall::kTimeout)
        why = "timed out during the TLS handshake";
    else if (stall.kind == Stall::kInterrupted)
        why = "interrupted during the TLS handshake";
    else if (stall.kind == Stall::kFailed)
        why = std::strerror(stall.error);
    return code;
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

std::unique_ptr<Connection> connect_endpoint(const Endpoint& where, const ContextSource& context,
                                             const Deadline& deadline, SetupFailure& failure,
                                             std::string& why) {
    int fd = connect_any({where}, deadline, why);
    if (fd < 0) {
        failure.at_connect = true;
        failure.err = errno;
        failure.code = failure.err == ETIMEDOUT ? LDAP_TIMEOUT
                       : failure.err == EINTR   ? LDAP_USER_CANCELLED
                                                : LDAP_SERVER_DOWN;
        return nullptr;
    }
    auto conn = std::make_unique<Connection>(std::make_unique<SocketStream>(fd), where);
    if (where.tls) {
        std::shared_ptr<const TlsContext> tls = context(why);
        int code = tls ? handshake_on(conn.get(), std::move(tls), deadline, why) : LDAP_LOCAL_ERROR;
        if (code) {
            failure.code = code;
            return nullptr;
        }
    }
    return conn;
}

std::unique_ptr<Connection> open_connection(LDAP* ld, const Endpoint& where,
                                            const Deadline& deadline, int& failure,
                                            std::string& why) {
    SetupFailure failed;
    std::unique_ptr<Connection> conn = connect_endpoint(
        where, [&](std::string& no_context) { return session_tls_context(ld, no_context); },
        deadline, failed, why);
    if (!conn) {
        failure = failed.code;
        if (failed.at_connect && why.empty()) why = std::strerror(failed.err);
        return nullptr;
    }
    bool protect;
    {
        MutexLock lk(ld->mu);
        protect = ld->tls_protected;
    }
    if (!where.tls && protect && where.local_path.empty()) {
        // never a bind in clear
        if (int code = private_start_tls(ld, conn.get(), deadline, why)) {
            failure = code;
            return nullptr;
        }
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
        if (!ld->requests.awaiting_on(c)) fail_connection(ld, c, LDAP_SERVER_DOWN);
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
    ExclusiveReader turn(ld);
    {
        UniqueLock lk(ld->mu);
        if (ld->closed || ld->conns.empty()) {
            code = LDAP_SERVER_DOWN;
        } else {
            conn = ld->conns[0].get();
            bool busy = ld->requests.awaiting_on(conn);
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
            code = turn.take(lk, deadline);
        }
        if (!code) {
            // Requests started from now on are queued behind it and go out over TLS.
            ber::Encoder request;
            encode_extended(request, kStartTlsOid, nullptr);
            if (ld->tracing.load(std::memory_order_relaxed))
                trace_sent(ld, msgid, request, nullptr);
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
    if (!code && ld->tracing.load(std::memory_order_relaxed)) trace_received(ld, *reply);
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
        turn.release();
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
        apply_keepalive(ld, published);
        ld->conns.push_back(std::move(conn));
        ++ld->conns_changed;
    }
    wake_reader(ld);  // the reader polls the new connection from its next round on
    return published;
}

bool tls_details(LDAP* ld, TlsDetails& details) {
    Connection* conn = first_connection(ld);
    if (!conn) return false;
    MutexLock io(conn->io_mu);
    if (!conn->tls) return false;
    details = conn->tls->details();
    return true;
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

}  // namespace ldapc
