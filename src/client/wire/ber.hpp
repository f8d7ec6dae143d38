// BER as LDAP uses it (RFC 4511 section 5.1): single-byte tags, definite lengths only.
// The encoder writes into a growing buffer; the decoder reads over a byte span and never past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "wire/secret.hpp"

namespace ldapc::ber {

inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kEnumerated = 0x0a;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;

inline constexpr uint8_t kConstructed = 0x20;
inline constexpr uint8_t kApplication = 0x40;
inline constexpr uint8_t kContext = 0x80;

// Messages larger than this are refused unless a caller sets its own bound.
inline constexpr size_t kDefaultMaxMessage = size_t{64} << 20;

// What an encoder holds. A kSecret one (a bind, a request that carries a password) overwrites every
// buffer it used before it goes back: on growth, on clear() and on destruction. A kPlain one pays
// nothing for that.
enum class Holds { kPlain, kSecret };

// Values at least this long that octets_held may leave where they are until the bytes go out.
inline constexpr size_t kHeldMin = size_t{4} << 10;

class Encoder {
public:
    Encoder() = default;
    explicit Encoder(Holds holds) : secret_(holds == Holds::kSecret) {}
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() {
        if (secret_) wipe_bytes(buf_);
    }

    void integer(int64_t value, uint8_t tag = kInteger);
    void enumerated(int64_t value) { integer(value, kEnumerated); }
    void boolean(bool value, uint8_t tag = kBoolean);
    void octets(std::string_view value, uint8_t tag = kOctetString);
    // octets() of a value that the caller keeps alive and unchanged for as long as this encoder
    // is used: a long one is not copied here but only once, into the buffer the bytes go out in
    // (append_to, share), so that a large value costs one copy on its way to the socket.
    void octets_held(std::string_view value, uint8_t tag = kOctetString);
    void null(uint8_t tag = kNull);

    // Opens a constructed element; end() closes the innermost open one and writes its length.
    void begin(uint8_t tag);
    void end();

    // Appends already-encoded elements as they are.
    void raw(const void* data, size_t len);

    // The whole encoding, in one buffer (held values are copied in the first time it is asked for).
    const std::vector<uint8_t>& bytes() const;
    // Appends the whole encoding to `out`, copying each held value straight from where it is.
    void append_to(std::vector<uint8_t>& out) const;
    // The encoding as bytes to share (the send queue's and a request record's): made once, by
    // moving the buffer when nothing is held, else by one copy; later calls give the same bytes.
    // Once shared, the encoder's bytes are those; writing again first takes a copy of its own.
    // `secret` marks the shared bytes as holding a credential (a secret encoder's always do).
    std::shared_ptr<const SharedBytes> share(bool secret = false) const;
    // The bytes, for the caller to own: a plain encoder's as they are, a secret one's as
    // SecretBytes (take() is for plain encoders only). The encoder is empty afterwards.
    std::vector<uint8_t> take() {
        flatten();
        return std::move(buf_);
    }
    SecretBytes take_secret() {
        flatten();
        return SecretBytes(std::move(buf_));
    }
    size_t size() const { return shared_ ? shared_->bytes().size() : buf_.size() + held_total_; }
    size_t depth() const { return open_.size(); }
    bool secret() const { return secret_; }
    void clear() {
        shared_.reset();
        if (secret_) wipe_bytes(buf_);
        buf_.clear();
        open_.clear();
        held_.clear();
        held_total_ = 0;
    }
    void reserve(size_t total) {
        flatten();
        if (secret_)
            reserve_wiped(buf_, total);
        else
            buf_.reserve(total);
    }

private:
    // A value left where it is: its bytes belong before buf_[at].
    struct Held {
        size_t at;
        const uint8_t* data;
        size_t len;
    };
    struct Open {
        size_t at;          // the offset of its length byte
        size_t held_total;  // held_total_ when it opened
    };

    // Before `n` more bytes go in. Growth doubles, with room to spare for the length bytes that
    // end() adds to the elements still open, so that closing them after a long value moves the
    // bytes in place rather than into a buffer twice the size; a secret encoder grows by hand,
    // wiping the old buffer.
    void room(size_t n) {
        if (buf_.capacity() - buf_.size() < n) grow(n);
    }
    void grow(size_t n);
    void header(uint8_t tag, size_t len);
    // Makes buf_ the whole encoding: held values copied in, shared bytes copied back.
    void flatten() const;

    mutable std::vector<uint8_t> buf_;
    std::vector<Open> open_;
    mutable std::vector<Held> held_;  // in the order of `at`
    mutable size_t held_total_ = 0;
    mutable std::shared_ptr<const SharedBytes> shared_;
    bool secret_ = false;
};

// One decoded element: its tag and a view of its contents inside the reader's span.
struct Element {
    uint8_t tag = 0;
    const uint8_t* data = nullptr;
    size_t len = 0;

    std::string_view view() const { return {reinterpret_cast<const char*>(data), len}; }
    bool constructed() const { return (tag & kConstructed) != 0; }
};

class Reader {
public:
    Reader() = default;
    Reader(const uint8_t* data, size_t len) : p_(data), end_(data + len) {}
    explicit Reader(const Element& e) : p_(e.data), end_(e.data + e.len) {}

    bool empty() const { return p_ == end_; }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    const uint8_t* position() const { return p_; }

    // The tag of the next element, or false when the span is empty.
    bool peek(uint8_t& tag) const;
    // Reads the next element whole; false (the position unchanged) when it is malformed or runs
    // past the span.
    bool next(Element& out);
    // next() that also demands a tag.
    bool next(uint8_t tag, Element& out);

    // Typed reads of the next element, demanding its tag.
    bool integer(int64_t& out, uint8_t tag = kInteger);
    bool integer(int& out, uint8_t tag = kInteger);
    bool enumerated(int& out) { return integer(out, kEnumerated); }
    bool boolean(bool& out, uint8_t tag = kBoolean);
    bool octets(std::string_view& out, uint8_t tag = kOctetString);
    // Enters a constructed element: on success `inner` reads its contents.
    bool enter(uint8_t tag, Reader& inner);

private:
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
};

// Decodes an integer's contents (two's complement, big-endian, 1 to 8 bytes).
bool decode_integer(const Element& e, int64_t& out);

enum class Frame { kNeedMore, kComplete, kMalformed, kTooLarge };

// Examines the start of a byte stream for one whole element. On kComplete, `total` is its size
// (header and contents). kNeedMore means the bytes so far are a valid prefix.
Frame frame(const uint8_t* data, size_t len, size_t max_total, size_t& total);

}  // namespace ldapc::ber
