/*
 * Carries a byte stream inside a SASL security layer, where each wrapped buffer is preceded by its
 * length. Writes encode a slice of plaintext and push the result to the lower stream; reads
 * collect one whole buffer, decode it and hand the plaintext out in pieces. The stream does the
 * framing, while the codec over a Cyrus connection does the wrapping. Once a framing, codec or
 * lower-stream error sets failed_, later reads and writes fail with EPROTO.
 */
#include "net/sasl_layer.hpp"

#include <sasl/sasl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace ldapc {

namespace {

class CyrusCodec final : public SaslCodec {
public:
    CyrusCodec(sasl_conn_t* conn, std::shared_ptr<void> keep_alive)
        : keep_alive_(std::move(keep_alive)), conn_(conn) {}
    ~CyrusCodec() override { sasl_dispose(&conn_); }  // before keep_alive_ goes
    CyrusCodec(const CyrusCodec&) = delete;
    CyrusCodec& operator=(const CyrusCodec&) = delete;

    bool encode(const uint8_t* plain, size_t len, const uint8_t*& out, size_t& out_len) override {
        return run(sasl_encode, plain, len, out, out_len);
    }
    // Cyrus takes the stream's bytes as they come, length headers included; handed one whole
    // buffer, it gives that buffer's plaintext back at once.
    bool decode(const uint8_t* buffer, size_t len, const uint8_t*& out, size_t& out_len) override {
        return run(sasl_decode, buffer, len, out, out_len);
    }

private:
    template <typename Fn>
    bool run(Fn fn, const uint8_t* in, size_t len, const uint8_t*& out, size_t& out_len) {
        // Cyrus takes the length as an unsigned int, so a larger one would be cut short by the
        // cast below.
        if (len > UINT_MAX) return false;
        const char* result = nullptr;
        unsigned result_len = 0;
        if (fn(conn_, reinterpret_cast<const char*>(in), static_cast<unsigned>(len), &result,
               &result_len) != SASL_OK)
            return false;
        out = reinterpret_cast<const uint8_t*>(result);
        // The result stays in memory the Cyrus connection owns, good only until the next such
        // call; a null one counts as empty.
        out_len = result ? result_len : 0;
        return true;
    }

    std::shared_ptr<void> keep_alive_;
    sasl_conn_t* conn_;
};

// Big-endian: bytes 0, 0, 1, 2 give 258. Each byte is widened first, so that shifting the top one
// cannot reach an int's sign bit.
size_t read_length(const uint8_t* p) {
    return (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
}

// How much a read from the stream underneath asks for at least, so that small buffers do not
// cost a call each.
constexpr size_t kReadAhead = size_t{16} << 10;

}  // namespace

std::unique_ptr<SaslCodec> cyrus_codec(sasl_conn_t* conn, std::shared_ptr<void> keep_alive) {
    return std::make_unique<CyrusCodec>(conn, std::move(keep_alive));
}

SaslStream::SaslStream(std::unique_ptr<Stream> lower, std::unique_ptr<SaslCodec> codec,
                       size_t max_plain, size_t max_buffer)
    : lower_(std::move(lower)),
      codec_(std::move(codec)),
      max_plain_(std::max<size_t>(max_plain, 1)),
      max_buffer_(max_buffer) {}

SaslStream::~SaslStream() = default;

// Setting failed_ keeps later calls from touching the pointer moved out here.
std::unique_ptr<Stream> SaslStream::release_lower() {
    failed_ = true;
    return std::move(lower_);
}

IoStatus SaslStream::broken() {
    failed_ = true;
    errno = EPROTO;
    return IoStatus::kError;
}

bool SaslStream::whole_buffer_waits() const {
    size_t have = in_end_ - in_head_;
    if (have < kHeader) return false;
    size_t len = read_length(in_.data() + in_head_);
    // An oversized length waits too: the next read reports the broken stream.
    return len > max_buffer_ || have - kHeader >= len;
}

bool SaslStream::buffered() const {
    if (failed_) return false;
    return plain_left_ > 0 || whole_buffer_waits() || lower_->buffered();
}

// Returns 1 when a buffer was decoded, 0 when more bytes are needed, -1 when the stream is broken.
// Call it only with plain_left_ at 0, since decoding replaces the plaintext still being handed
// out.
int SaslStream::unwrap_next() {
    size_t have = in_end_ - in_head_;
    if (have < kHeader) return 0;
    size_t len = read_length(in_.data() + in_head_);
    if (len > max_buffer_) return -1;
    if (have - kHeader < len) return 0;
    const uint8_t* out = nullptr;
    size_t out_len = 0;
    if (!codec_->decode(in_.data() + in_head_, kHeader + len, out, out_len)) return -1;
    in_head_ += kHeader + len;
    if (in_head_ == in_end_) in_head_ = in_end_ = 0;
    plain_ = out;
    plain_left_ = out_len;
    return 1;
}

IoStatus SaslStream::read(uint8_t* buf, size_t cap, size_t& got) {
    if (failed_) return broken();
    for (;;) {
        if (plain_left_ > 0) {
            size_t n = std::min(cap, plain_left_);
            std::memcpy(buf, plain_, n);
            plain_ += n;
            plain_left_ -= n;
            got = n;
            return IoStatus::kDone;
        }
        int unwrapped = unwrap_next();
        if (unwrapped < 0) return broken();
        // A buffer may decode to nothing; looping moves on to the next one instead of reporting an
        // empty read.
        if (unwrapped > 0) continue;

        // The head buffer is incomplete: room for the rest of it, then read what is there.
        if (in_.empty()) in_.resize(kHeader + std::max(max_buffer_, kReadAhead));
        size_t have = in_end_ - in_head_;
        size_t need = kHeader;
        if (have >= kHeader) need += read_length(in_.data() + in_head_);
        // Moves the partial buffer to the front when the space after in_head_ is too small. With
        // 65540 bytes of storage, a head at 60000 and 100 bytes held, 5540 remain, less than 100
        // plus the read-ahead, so it moves.
        if (in_head_ > 0 && in_.size() - in_head_ < std::max(need, have + kReadAhead)) {
            std::memmove(in_.data(), in_.data() + in_head_, have);
            in_head_ = 0;
            in_end_ = have;
        }
        size_t got_lower = 0;
        IoStatus st = lower_->read(in_.data() + in_end_, in_.size() - in_end_, got_lower);
        // A close between buffers is passed on as an ordinary end.
        if (st == IoStatus::kClosed && have > 0) return broken();  // cut inside a buffer
        if (st != IoStatus::kDone) {
            if (st == IoStatus::kError) failed_ = true;
            return st;
        }
        if (got_lower == 0) return IoStatus::kWouldBlock;
        in_end_ += got_lower;
    }
}

IoStatus SaslStream::write(const uint8_t* data, size_t len, size_t& put) {
    if (failed_) return broken();
    // Only a fully sent buffer makes room for new data. After a kWouldBlock the caller must offer
    // the same bytes again: they are already wrapped, so data and len are ignored until the rest
    // has gone out.
    if (out_sent_ == out_.size()) {
        if (len == 0) {
            put = 0;
            return IoStatus::kDone;
        }
        size_t n = std::min(len, max_plain_);
        const uint8_t* wrapped = nullptr;
        size_t wrapped_len = 0;
        // The output must be exactly one buffer whose header matches its size; the size test comes
        // first because read_length needs the whole header.
        if (!codec_->encode(data, n, wrapped, wrapped_len) || wrapped_len < kHeader ||
            read_length(wrapped) != wrapped_len - kHeader)
            return broken();
        out_.assign(wrapped, wrapped_len);
        out_sent_ = 0;
        out_plain_ = n;
    }
    while (out_sent_ < out_.size()) {
        size_t sent = 0;
        IoStatus st = lower_->write(out_.data() + out_sent_, out_.size() - out_sent_, sent);
        if (st != IoStatus::kDone) {
            if (st == IoStatus::kError || st == IoStatus::kClosed) failed_ = true;
            return st;
        }
        if (sent == 0) return IoStatus::kWouldBlock;
        out_sent_ += sent;
    }
    // Counts plaintext, not wrapped bytes: with max_plain_ at 1000, 2500 bytes take three calls,
    // giving 1000, 1000 and 500.
    put = out_plain_;
    out_plain_ = 0;
    return IoStatus::kDone;
}

}  // namespace ldapc
