// Turns the bytes a server sends into whole messages. It owns the receive-buffer policy: bytes are
// received into shared chunks and every message framed out of a chunk points into it, so nothing is
// copied; only a message that straddles the end of a chunk moves, whole, into the next one. It knows
// no socket: the caller reads into space() and hands the count to commit().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wire/ber.hpp"
#include "wire/protocol.hpp"

namespace ldapc {

// One framed message: decoded, or only its message id when its contents do not decode (the stream
// itself is still in step, so only that request fails).
struct Framed {
    MessagePtr message;
    int undecodable_msgid = 0;
};

class Framer {
public:
    static constexpr size_t kChunkSize = size_t{256} << 10;

    // Messages larger than max_message end the stream; chunk_size is the size of a receive chunk.
    explicit Framer(size_t max_message = ber::kDefaultMaxMessage, size_t chunk_size = kChunkSize)
        : max_message_(max_message), chunk_size_(chunk_size) {}

    // Room for the next bytes received: never empty.
    std::span<uint8_t> space();
    // Takes `n` bytes written at the start of space() and appends every message they complete to
    // `out`. Returns 0, or LDAP_DECODING_ERROR when the stream is no LDAP (the connection must end).
    int commit(size_t n, std::vector<Framed>& out);
    // Bytes received and not yet part of a whole message.
    size_t partial() const { return end_ - begin_; }

private:
    void make_room();

    size_t max_message_;
    size_t chunk_size_;
    std::shared_ptr<Chunk> chunk_;
    size_t begin_ = 0;  // first byte not yet framed
    size_t end_ = 0;    // end of the bytes received
};

}  // namespace ldapc
