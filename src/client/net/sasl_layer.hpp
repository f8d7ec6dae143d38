// A SASL security layer (RFC 4422 3.7) as a stream over another one: every byte written leaves
// wrapped in buffers of at most the negotiated size, and what arrives is taken apart buffer by
// buffer and unwrapped. Knows nothing of LDAP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/stream.hpp"
#include "wire/secret.hpp"

typedef struct sasl_conn sasl_conn_t;

namespace ldapc {

// What wraps and unwraps the buffers: the SASL library's negotiated layer. A buffer on the wire
// is its 4-byte big-endian length, then that many bytes; encode produces whole buffers and decode
// takes one whole buffer, its length included.
class SaslCodec {
public:
    virtual ~SaslCodec() = default;
    // Wraps `len` bytes of plaintext into one buffer. The output stays valid until the next call.
    virtual bool encode(const uint8_t* plain, size_t len, const uint8_t*& out, size_t& out_len) = 0;
    // Unwraps one buffer. The output (possibly empty) stays valid until the next call.
    virtual bool decode(const uint8_t* buffer, size_t len, const uint8_t*& out, size_t& out_len) = 0;
};

// The layer of a Cyrus SASL connection that negotiated one; takes the connection over (disposed
// with the codec). `keep_alive` holds what the connection's callbacks point to: Cyrus keeps the
// callback list for the connection's lifetime, so it is released only after the connection.
std::unique_ptr<SaslCodec> cyrus_codec(sasl_conn_t* conn, std::shared_ptr<void> keep_alive);

class SaslStream final : public Stream {
public:
    // The length of a buffer's header on the wire.
    static constexpr size_t kHeader = 4;

    // Over `lower` (taken over): plaintext goes out in pieces of at most max_plain bytes, and an
    // incoming buffer longer than max_buffer (the receive size this side announced) breaks the
    // stream before anything is allocated for it.
    SaslStream(std::unique_ptr<Stream> lower, std::unique_ptr<SaslCodec> codec, size_t max_plain,
               size_t max_buffer);
    ~SaslStream() override;
    SaslStream(const SaslStream&) = delete;
    SaslStream& operator=(const SaslStream&) = delete;

    // A write that would block is called again with the same bytes first, as with TLS: the buffer
    // made of them is finished before anything new is taken, and `put` counts them only then.
    IoStatus read(uint8_t* buf, size_t cap, size_t& got) override;
    IoStatus write(const uint8_t* data, size_t len, size_t& put) override;
    short events(bool writing) const override { return lower_->events(writing); }
    bool buffered() const override;
    int fd() const override { return lower_->fd(); }
    void shutdown() override { lower_->shutdown(); }

    // Gives the stream underneath back (when a new layer replaces this one); this one is unusable
    // afterwards.
    std::unique_ptr<Stream> release_lower();

private:
    // Unwraps the buffer at the head of the input when it is whole: 1 when one was unwrapped, 0
    // when more bytes are needed, -1 when the stream is broken.
    int unwrap_next();
    bool whole_buffer_waits() const;
    IoStatus broken();

    std::unique_ptr<Stream> lower_;
    std::unique_ptr<SaslCodec> codec_;
    const size_t max_plain_;
    const size_t max_buffer_;
    bool failed_ = false;

    // Received bytes not yet unwrapped: in_[in_head_, in_end_).
    std::vector<uint8_t> in_;
    size_t in_head_ = 0;
    size_t in_end_ = 0;
    // Unwrapped bytes not yet handed out (they live in the codec's output).
    const uint8_t* plain_ = nullptr;
    size_t plain_left_ = 0;

    // The buffer being written, how much of it is out, and how many plaintext bytes it carries.
    // An integrity-only layer sends its plaintext as it is: a password of a later bind may be in
    // it.
    SecretBytes out_;
    size_t out_sent_ = 0;
    size_t out_plain_ = 0;
};

}  // namespace ldapc
