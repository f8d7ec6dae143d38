// One server connection's bytes: the send queue, the writes that empty it, the framed reads, a
// private exchange on a connection no other thread reads, and the changes of its layers.
#include "session/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "session/internal.hpp"
#include "session/reader.hpp"
#include "session/session.hpp"

namespace ldapc {

// ---- queues ---------------------------------------------------------------------------------------

namespace {

// A drained send queue keeps at most this much room for the next requests.
constexpr size_t kSendQueueKeep = size_t{64} << 10;

}  // namespace

// A protocolOp at least this long is shared with its encoder rather than copied into the queue.
constexpr size_t kShareFrom = size_t{64} << 10;

SendQueue::~SendQueue() {
    for (Piece& p : pieces_) drop(p);
    wipe_tail();
}

void SendQueue::drop(Piece& piece) {
    if (piece.secret) wipe_bytes(piece.own);
    piece.own.clear();
    piece.shared.reset();
}

void SendQueue::wipe_tail() {
    if (secret_) wipe_bytes(tail_);
    secret_ = false;
}

std::span<const uint8_t> SendQueue::front() const {
    std::span<const uint8_t> first = pieces_.empty() ? std::span<const uint8_t>(tail_)
                                                     : pieces_.front().bytes();
    return first.subspan(head_);
}

size_t SendQueue::size() const {
    size_t total = tail_.size();
    for (const Piece& p : pieces_) total += p.bytes().size();
    return total - head_;
}

void SendQueue::tail_room(size_t add) {
    if (tail_.size() + add <= tail_.capacity()) return;
    // Grow by hand, so that a buffer that held a credential is wiped before it is released. What
    // was sent of the tail is left behind when it is the first piece.
    const size_t from = pieces_.empty() ? head_ : 0;
    const size_t kept = tail_.size() - from;
    std::vector<uint8_t> fresh;
    fresh.reserve(std::max(2 * (kept + add), size_t{4096}));
    fresh.insert(fresh.end(), tail_.begin() + static_cast<std::ptrdiff_t>(from), tail_.end());
    bool held_secret = secret_;
    wipe_tail();
    tail_.swap(fresh);
    if (pieces_.empty()) head_ = 0;
    secret_ = held_secret;
}

void SendQueue::close_tail() {
    if (tail_.empty()) return;
    Piece piece;
    piece.own.swap(tail_);
    piece.secret = secret_;
    secret_ = false;
    pieces_.push_back(std::move(piece));
}

void SendQueue::append(const uint8_t* header, size_t header_len, const ber::Encoder& op,
                       bool secret, const std::vector<uint8_t>* controls) {
    const size_t controls_len = controls ? controls->size() : 0;
    if (op.size() < kShareFrom) {
        tail_room(header_len + op.size() + controls_len);
        tail_.insert(tail_.end(), header, header + header_len);
        op.append_to(tail_);
        if (controls) tail_.insert(tail_.end(), controls->begin(), controls->end());
        secret_ = secret_ || secret;
        return;
    }
    // The header ends the tail; the protocolOp follows as it is; the controls start a new tail.
    tail_room(header_len);
    tail_.insert(tail_.end(), header, header + header_len);
    close_tail();
    Piece shared;
    shared.shared = op.share(secret);
    pieces_.push_back(std::move(shared));
    if (controls) {
        tail_room(controls_len);
        tail_.insert(tail_.end(), controls->begin(), controls->end());
        secret_ = secret;
    }
}

void SendQueue::append_own(std::span<const uint8_t> bytes, bool secret) {
    tail_room(bytes.size());
    tail_.insert(tail_.end(), bytes.begin(), bytes.end());
    secret_ = secret_ || secret;
}

void SendQueue::take_from(SendQueue& other) {
    // Bytes copied in are copied again, behind this queue's own, as one buffer to write; shared
    // protocolOps move as they are.
    while (!other.empty()) {
        std::span<const uint8_t> next = other.front();
        if (other.pieces_.empty()) {
            append_own(next, other.secret_);
        } else if (Piece& first = other.pieces_.front(); first.shared && other.head_ == 0) {
            close_tail();
            pieces_.push_back(std::move(first));
            other.pieces_.pop_front();
            continue;
        } else {
            append_own(next, first.secret || (first.shared && first.shared->secret()));
        }
        other.consume(next.size());
    }
}

void SendQueue::consume(size_t n) {
    while (n > 0 && !pieces_.empty()) {
        const size_t left = pieces_.front().bytes().size() - head_;
        if (n < left) {
            head_ += n;
            return;
        }
        n -= left;
        drop(pieces_.front());
        pieces_.pop_front();
        head_ = 0;
    }
    head_ += n;
    if (head_ < tail_.size()) return;
    wipe_tail();
    tail_.clear();
    head_ = 0;
    if (tail_.capacity() > kSendQueueKeep) std::vector<uint8_t>().swap(tail_);
}

namespace {

constexpr int kReadsPerRound = 64;  // bounds one reader round, so waiters see progress

}  // namespace

// Appends one whole message to a send queue: the envelope header, the protocolOp, the controls.
void append_message(SendQueue& queue, int msgid, uint8_t op, const ber::Encoder& encoded,
                    const std::vector<uint8_t>* controls) {
    uint8_t header[kEnvelopeMax];
    size_t header_len =
        envelope_header(msgid, encoded.size() + (controls ? controls->size() : 0), header);
    queue.append(header, header_len, encoded, holds_secret(op), controls);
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

// Sends what the connection's queue holds, as far as the stream takes it now (io_mu held).
// Returns 0, or the code the connection fails with.
int flush_locked(Connection* conn) REQUIRES(conn->io_mu) {
    while (!conn->out.empty()) {
        size_t put = 0;
        std::span<const uint8_t> next = conn->out.front();
        IoStatus st = conn->stream->write(next.data(), next.size(), put);
        if (st == IoStatus::kWouldBlock) break;
        if (st != IoStatus::kDone) return LDAP_SERVER_DOWN;
        conn->out.consume(put);
    }
    conn->writing.store(!conn->out.empty(), std::memory_order_release);
    return 0;
}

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

// Sends what is queued on a connection and reads until the final result of msgid, polling until
// the deadline; the stream is locked only for each call into it. For a connection that no other
// thread reads. Returns 0 with the result in `reply`, or the code the exchange failed with.
int await_reply(Connection* conn, int msgid, const Deadline& deadline, MessagePtr& reply) {
    std::vector<Framed> framed;
    Stall stall;
    auto step = [&](short& events) -> int {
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
        return kStepWaits;
    };
    return drive(conn, deadline, step, stall);
}

int private_exchange(Connection* conn, int msgid, uint8_t op, const ber::Encoder& encoded,
                     const Deadline& deadline, MessagePtr& reply) {
    {
        MutexLock io(conn->io_mu);
        append_message(conn->out, msgid, op, encoded);
    }
    return await_reply(conn, msgid, deadline, reply);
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
        fail_connection(ld, conn, code, code == LDAP_SERVER_DOWN);
    }
    wake_reader(ld);
}

int add_layer(LDAP* ld, Connection* conn,
              const std::function<std::unique_ptr<Stream>(std::unique_ptr<Stream>&)>& wrap) {
    ExclusiveReader turn(ld);  // given back on the way out, however it goes
    {
        UniqueLock lk(ld->mu);
        if (int code = turn.take(lk, std::nullopt)) return code;
        if (conn->failure) return conn->failure;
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
    return code;
}

}  // namespace ldapc
