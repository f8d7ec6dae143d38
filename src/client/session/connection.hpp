// One server connection's bytes: what waits to go out, the stream and its layers, the framed
// reads, and the steps that move bytes between them, apart from the session's bookkeeping.
#pragma once

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "net/stream.hpp"
#include "net/tls.hpp"
#include "net/transport.hpp"
#include "wire/ber.hpp"
#include "wire/framer.hpp"
#include "wire/protocol.hpp"
#include "session/thread_safety.hpp"

struct LDAP;

namespace ldapc {

// Bytes waiting to go out on one connection, in order. Small messages are copied in behind one
// another, so that a pass's requests go out in one write; a large message's protocolOp is not
// copied but shared with the encoder that made it (and with its request's record), and sent from
// there. Bytes copied in that held a credential are wiped: once sent, and whenever the buffer
// grows; shared bytes that hold one are wiped by their last owner.
class SendQueue {
public:
    SendQueue() = default;
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;
    ~SendQueue();

    // Queues one message: its envelope header, its encoded protocolOp, then its controls if any.
    void append(const uint8_t* header, size_t header_len, const ber::Encoder& op, bool secret,
                const std::vector<uint8_t>* controls = nullptr);
    bool empty() const { return pieces_.empty() && head_ == tail_.size(); }
    // The bytes to write next: the rest of the first piece.
    std::span<const uint8_t> front() const;
    // Everything still queued, in bytes.
    size_t size() const;
    void consume(size_t n);
    // Moves everything `other` holds to the end of this queue.
    void take_from(SendQueue& other);

private:
    // A piece before the tail: bytes copied in, or a protocolOp shared.
    struct Piece {
        std::vector<uint8_t> own;
        std::shared_ptr<const SharedBytes> shared;
        bool secret = false;  // `own` held a credential
        std::span<const uint8_t> bytes() const {
            return shared ? std::span<const uint8_t>(shared->bytes()) : std::span<const uint8_t>(own);
        }
    };
    // Makes room for `add` more bytes in the tail, growing it by hand (wiping what it held).
    void tail_room(size_t add);
    // Closes the tail as a piece of its own, so that a shared piece may follow it.
    void close_tail();
    // Copies bytes in behind the tail's.
    void append_own(std::span<const uint8_t> bytes, bool secret);
    static void drop(Piece& piece);
    void wipe_tail();

    std::deque<Piece> pieces_;     // before the tail, in order
    std::vector<uint8_t> tail_;    // the last bytes copied in, where the next small message goes
    size_t head_ = 0;              // bytes of the first piece (or of the tail) already sent
    bool secret_ = false;          // the tail held a credential
};

struct Connection {
    Connection(std::unique_ptr<Stream> s, Endpoint w)
        : where(std::move(w)), socket(s.get()), stream(std::move(s)) {}

    const Endpoint where;
    // The socket at the bottom of the stream's layers: its descriptor, and a shutdown that any
    // thread may call at any time.
    Stream* const socket;
    Framer framer;  // the read side: touched only by the session's reader (or before publication)

    Mutex io_mu;  // one call into the stream at a time
    std::unique_ptr<Stream> stream GUARDED_BY(io_mu);  // layers may be added (StartTLS)
    TlsStream* tls GUARDED_BY(io_mu) = nullptr;        // the TLS layer, once there is one
    SendQueue out GUARDED_BY(io_mu);
    // While an exchange that changes the stream's layers runs (StartTLS, a SASL bind with a
    // security layer), the requests started meanwhile wait here, unsent, for the new layers.
    bool holding GUARDED_BY(io_mu) = false;
    SendQueue held GUARDED_BY(io_mu);
    std::atomic<bool> writing{false};   // out holds bytes: the reader polls for writing as well
    // Requests started here are only queued, and go out together at the event loop's next
    // flush_now (or with the next reader): one write for all the requests of a pass of the loop.
    bool corked GUARDED_BY(io_mu) = false;
    bool more_to_read = false;          // the reader's alone: the last read filled its buffer

    int failure = 0;  // non-zero once the connection is unusable (guarded by the session lock)
    // What is outstanding on it, and the binds that stand as barriers there, are the request
    // table's (session/requests.hpp).
};

struct Received {
    Connection* conn;
    Framed framed;
};

// Holds the requests started from now on behind an exchange that will change the connection's
// layers; release_hold sends them, through whatever layers the connection has by then.
void hold_output(Connection* conn);
void release_hold(LDAP* ld, Connection* conn);

// Adds a layer on top of a connection's stream (a SASL security layer once its bind succeeded):
// `wrap` takes the current top over and gives the new one. Waits until no other thread reads the
// connection, so that the change falls between two reads. 0, or the code it failed with.
int add_layer(LDAP* ld, Connection* conn,
              const std::function<std::unique_ptr<Stream>(std::unique_ptr<Stream>&)>& wrap);

// One request and its answer on a connection that no other thread can see yet (one being set up
// for a referral): sends it whole and reads until its final result, within the deadline. Returns
// 0 with the result in `reply`, or the code the exchange failed with.
int private_exchange(Connection* conn, int msgid, uint8_t op, const ber::Encoder& encoded,
                     const Deadline& deadline, MessagePtr& reply);

// ---- within the session ---------------------------------------------------------------------

// Requests that may carry a credential: binds, and extended operations (Password Modify).
inline bool holds_secret(uint8_t op) { return op == kBindRequest || op == kExtendedRequest; }

// Appends one whole message to a send queue: the envelope header, the protocolOp, the controls.
void append_message(SendQueue& queue, int msgid, uint8_t op, const ber::Encoder& encoded,
                    const std::vector<uint8_t>* controls = nullptr);

// Sends what the connection's queue holds, as far as the stream takes it now (io_mu held).
// Returns 0, or the code the connection fails with.
int flush_locked(Connection* conn) REQUIRES(conn->io_mu);

// Moves bytes to where the connection sends from: behind a layer change that holds the output,
// or into the queue, sent now unless the event loop flushes it (io_mu held). Whether bytes are
// left for the reader to send, and the code the connection fails with.
int put_out(Connection* conn, SendQueue& bytes, bool& pending) REQUIRES(conn->io_mu);

// Moves what can move on one connection without blocking: sends what is queued, then reads and
// frames what has arrived. Runs without the session lock: only the reader touches a connection's
// read side. Returns 0, or the code the connection fails with.
int pump(Connection* conn, std::vector<Received>& out, size_t budget);

// How drive's wait for the socket ended the drive: the deadline passed, a signal came, or poll
// failed (its errno).
struct Stall {
    enum Kind { kNone, kTimeout, kInterrupted, kFailed } kind = kNone;
    int error = 0;
};

// What a step of drive returns to be polled again, `events` saying for what.
inline constexpr int kStepWaits = -1;

// The one wait on a single connection that no other thread reads (a private exchange, a TLS
// handshake): runs step(events) until it returns the outcome (0, or the code it failed with)
// instead of kStepWaits, polling the socket between steps. A step locks the stream (io_mu) for
// its own calls into it; the poll runs without. The deadline passing ends the drive with
// TIMEOUT, a signal with USER_CANCELLED, a failed poll with SERVER_DOWN, and `stall` says which.
template <typename Step>
int drive(Connection* conn, const Deadline& deadline, Step&& step, Stall& stall) {
    for (;;) {
        short events = 0;
        int code = step(events);
        if (code != kStepWaits) return code;
        pollfd p{conn->socket->fd(), events, 0};
        int rc = wait_fds(&p, 1, deadline);
        if (rc > 0) continue;
        if (rc == 0) {
            stall.kind = Stall::kTimeout;
            return LDAP_TIMEOUT;
        }
        stall.error = errno;
        stall.kind = stall.error == EINTR ? Stall::kInterrupted : Stall::kFailed;
        return stall.error == EINTR ? LDAP_USER_CANCELLED : LDAP_SERVER_DOWN;
    }
}

// Sends what is queued on a connection and reads until the final result of msgid, polling until
// the deadline; the stream is locked only for each call into it. For a connection that no other
// thread reads. Returns 0 with the result in `reply`, or the code the exchange failed with.
int await_reply(Connection* conn, int msgid, const Deadline& deadline, MessagePtr& reply);

}  // namespace ldapc
