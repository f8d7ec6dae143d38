// A byte stream to a server: what the session reads from and writes to. Every call is non-blocking;
// the caller polls the descriptor for the events the stream asks for. Layers (TLS, a SASL security
// layer) stack on a stream by wrapping another one. Knows nothing of LDAP.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ldapc {

enum class IoStatus {
    kDone,        // some bytes moved
    kWouldBlock,  // nothing can move until the descriptor is ready for the stream's events
    kClosed,      // the peer ended the stream in order
    kError,       // the stream is broken; errno says why
};

class Stream {
public:
    virtual ~Stream() = default;

    // Reads what is there, up to cap bytes, into buf; `got` is the count on kDone.
    virtual IoStatus read(uint8_t* buf, size_t cap, size_t& got) = 0;
    // Writes what fits, up to len bytes; `put` is the count on kDone.
    virtual IoStatus write(const uint8_t* data, size_t len, size_t& put) = 0;
    // The poll events to wait for before the next read, or the next write when `writing`, can move.
    // A layer may need the other direction than the call it serves (a TLS handshake does).
    virtual short events(bool writing) const = 0;
    // True when the layer holds decoded bytes that a poll of the descriptor would not announce.
    virtual bool buffered() const { return false; }
    virtual int fd() const = 0;
    // Ends both directions at once, so that a poll on the descriptor wakes. Safe from any thread,
    // even while another one is inside read or write; the descriptor stays open until destruction.
    virtual void shutdown() = 0;
    // Closes this process's descriptor and nothing more (no shutdown, nothing sent): for a
    // process that inherited the connection and must leave it to its parent.
    virtual void close_descriptor() {}
};

// Plain TCP (or a Unix-domain socket): the descriptor's own non-blocking send and recv.
class SocketStream final : public Stream {
public:
    explicit SocketStream(int fd) : fd_(fd) {}
    ~SocketStream() override;
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    IoStatus read(uint8_t* buf, size_t cap, size_t& got) override;
    IoStatus write(const uint8_t* data, size_t len, size_t& put) override;
    short events(bool writing) const override { return writing ? POLLOUT : POLLIN; }
    int fd() const override { return fd_; }
    void shutdown() override;
    void close_descriptor() override;

private:
    int fd_;
};

}  // namespace ldapc
