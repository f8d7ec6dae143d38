// The SASL security layer's framing against a scripted stream underneath and a stand-in codec.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "net/sasl_layer.hpp"

using namespace ldapc;

namespace {

// A stream underneath whose reads hand out scripted chunks (kWouldBlock between them when asked)
// and whose writes take at most `write_cap` bytes a call, blocking every other call when asked.
class ScriptedStream final : public Stream {
public:
    // A chunk larger than the caller's buffer is handed out over several reads, its remainder
    // staying at the front.
    std::deque<std::string> incoming;  // "" is a read that would block
    bool closed_after = false;         // the peer closes once `incoming` is used up
    size_t write_cap = SIZE_MAX;
    bool block_every_other_write = false;
    std::string written;
    int reads = 0;

    // Serves at most one chunk per call, so a caller that needs more bytes has to read again.
    // `got` is set only when kDone is returned.
    IoStatus read(uint8_t* buf, size_t cap, size_t& got) override {
        ++reads;
        // Without `closed_after`, an exhausted script reports kWouldBlock on every further read,
        // which is how Layer::drain comes to an end.
        if (incoming.empty()) return closed_after ? IoStatus::kClosed : IoStatus::kWouldBlock;
        std::string& next = incoming.front();
        // The marker is removed as it is reported, so the next read moves on to the following
        // chunk.
        if (next.empty()) {
            incoming.pop_front();
            return IoStatus::kWouldBlock;
        }
        got = std::min(cap, next.size());
        std::memcpy(buf, next.data(), got);
        next.erase(0, got);
        // A used-up chunk must go at once: left in place as an empty string it would pass for a
        // would-block marker and add a stall the script never asked for.
        if (next.empty()) incoming.pop_front();
        return IoStatus::kDone;
    }
    IoStatus write(const uint8_t* data, size_t len, size_t& put) override {
        // `blocked_` starts false and flips before it is tested, so the first call blocks, the
        // second goes through, the third blocks. With the option off, the short circuit leaves it
        // untouched. A blocked call does not set `put`.
        if (block_every_other_write && (blocked_ = !blocked_)) return IoStatus::kWouldBlock;
        put = std::min(len, write_cap);
        written.append(reinterpret_cast<const char*>(data), put);
        return IoStatus::kDone;
    }
    short events(bool writing) const override { return writing ? POLLOUT : POLLIN | POLLPRI; }
    int fd() const override { return -1; }
    void shutdown() override {}

private:
    bool blocked_ = false;
};

// Wraps by reversing the bytes after a one-byte mark; unwrapping checks the mark, so a buffer
// that was not made by encode does not decode.
class ReversingCodec final : public SaslCodec {
public:
    static constexpr char kMark = '\x5a';

    // The result points into `encoded_`, so it holds only until the next encode on this codec.
    bool encode(const uint8_t* plain, size_t len, const uint8_t*& out, size_t& out_len) override {
        encoded_ = wrap(std::string(reinterpret_cast<const char*>(plain), len));
        out = reinterpret_cast<const uint8_t*>(encoded_.data());
        out_len = encoded_.size();
        return true;
    }
    // Takes a whole buffer with its length header still in front, and so looks for the mark at
    // offset kHeader. The size is tested first, which keeps the mark's index within the buffer; a
    // body without even a mark is refused. The result points into `decoded_` and is replaced by
    // the next decode.
    bool decode(const uint8_t* buffer, size_t len, const uint8_t*& out, size_t& out_len) override {
        if (len < SaslStream::kHeader + 1 || buffer[SaslStream::kHeader] != kMark) return false;
        decoded_.assign(reinterpret_cast<const char*>(buffer) + SaslStream::kHeader + 1,
                        len - SaslStream::kHeader - 1);
        // Assigning a string from its own reversed range works because the range form of assign
        // builds a temporary string first.
        decoded_.assign(decoded_.rbegin(), decoded_.rend());
        out = reinterpret_cast<const uint8_t*>(decoded_.data());
        out_len = decoded_.size();
        return true;
    }

    // One buffer on the wire: the 4-byte length, then the body.
    static std::string frame(const std::string& body) {
        std::string out(4, '\0');
        // Most significant byte first: a body of 3001 bytes (0x0bb9) gets the header 00 00 0b b9.
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (8 * (3 - i))) & 0xff);
        return out + body;
    }
    // The mark counts towards the length: "second" becomes a body of 7 bytes, the mark and then
    // "dnoces", 11 bytes with the header. Even an empty plaintext makes a 5-byte buffer.
    static std::string wrap(const std::string& plain) {
        return frame(std::string(1, kMark) + std::string(plain.rbegin(), plain.rend()));
    }

private:
    std::string encoded_;
    std::string decoded_;
};

// A SaslStream over a ScriptedStream and a ReversingCodec. The layer owns both; `lower` is a plain
// pointer kept so that tests can script the stream underneath and inspect it, good only while that
// stream lives.
struct Layer {
    explicit Layer(size_t max_plain = 1000, size_t max_buffer = 4096) {
        auto lower_owned = std::make_unique<ScriptedStream>();
        // Taken before the move below, which leaves `lower_owned` null.
        lower = lower_owned.get();
        stream = std::make_unique<SaslStream>(std::move(lower_owned),
                                              std::make_unique<ReversingCodec>(), max_plain,
                                              max_buffer);
    }
    // Reads until the stream would block or ends: the plaintext, and the status that ended it.
    IoStatus drain(std::string& plain, size_t cap = 100) {
        std::vector<uint8_t> buf(cap);
        for (;;) {
            size_t got = 0;
            IoStatus st = stream->read(buf.data(), buf.size(), got);
            // Bytes from earlier rounds stay in `plain`, so a test can check both what arrived
            // before an error and the error itself.
            if (st != IoStatus::kDone) return st;
            plain.append(reinterpret_cast<const char*>(buf.data()), got);
        }
    }
    ScriptedStream* lower;
    std::unique_ptr<SaslStream> stream;
};

// Steps through the alphabet by 7 ("ahovc..."), which visits all 26 letters before repeating, so
// that lost, repeated or reordered bytes are likely to show in a comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// Splits what the layer wrote back into buffers, checking each one's length header.
std::vector<std::string> buffers_of(const std::string& wire) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < wire.size()) {
        EXPECT_GE(wire.size() - at, 4u);
        size_t len = 0;
        // The cast to uint8_t keeps a header byte of 0x80 or more from being sign-extended and
        // setting the higher bits of `len`.
        for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<uint8_t>(wire[at + i]);
        EXPECT_LE(at + 4 + len, wire.size());
        // The header stays on each piece, since ReversingCodec::decode expects it there.
        out.push_back(wire.substr(at, 4 + len));
        at += 4 + len;
    }
    return out;
}

// One codec serves all the buffers, so each result is appended before the next decode overwrites
// it.
std::string unwrap_all(const std::vector<std::string>& buffers) {
    std::string plain;
    ReversingCodec codec;
    for (const std::string& b : buffers) {
        const uint8_t* out = nullptr;
        size_t out_len = 0;
        EXPECT_TRUE(codec.decode(reinterpret_cast<const uint8_t*>(b.data()), b.size(), out, out_len));
        plain.append(reinterpret_cast<const char*>(out), out_len);
    }
    return plain;
}

TEST(SaslLayer, WritesAreSplitIntoBuffersOfTheNegotiatedSize) {
    for (bool slow_lower : {false, true}) {
        SCOPED_TRACE(slow_lower ? "lower takes 7 bytes a call and blocks every other call" : "");
        Layer layer(1000);
        if (slow_lower) {
            // At 7 bytes a call, a full 1005-byte buffer takes at least 144 accepted writes, so
            // the layer has to keep its place within an encoded buffer across blocked calls.
            layer.lower->write_cap = 7;
            layer.lower->block_every_other_write = true;
        }
        const std::string message = pattern(10'500);
        size_t sent = 0;
        int would_block = 0;
        while (sent < message.size()) {
            size_t put = 0;
            IoStatus st = layer.stream->write(reinterpret_cast<const uint8_t*>(message.data()) + sent,
                                              message.size() - sent, put);
            if (st == IoStatus::kWouldBlock) {
                ++would_block;
                EXPECT_EQ(layer.stream->events(true), POLLOUT);  // what the stream underneath waits for
                continue;                                        // retried with the same bytes
            }
            ASSERT_EQ(st, IoStatus::kDone);
            EXPECT_LE(put, 1000u);
            EXPECT_GT(put, 0u);
            // Only accepted plaintext moves the position. Had the layer encoded the same bytes
            // again on a retry, the buffer count and the final comparison would show it.
            sent += put;
        }
        EXPECT_EQ(would_block > 0, slow_lower);
        std::vector<std::string> buffers = buffers_of(layer.lower->written);
        ASSERT_EQ(buffers.size(), 11u);  // ten full pieces and the rest
        // 10,500 bytes make ten pieces of 1000, each with 4 header bytes and the mark, 1005 in
        // all; the last piece carries 500.
        for (size_t i = 0; i + 1 < buffers.size(); ++i) EXPECT_EQ(buffers[i].size(), 4u + 1 + 1000);
        EXPECT_EQ(unwrap_all(buffers), message);
    }
}

TEST(SaslLayer, ReadsBuffersHoweverTheyArriveCut) {
    // The first plaintext is far longer than drain's 100-byte reads, so one decoded buffer must be
    // handed out over many calls.
    const std::string first = pattern(3000), second = "second", third = pattern(1);
    const std::string wire = ReversingCodec::wrap(first) + ReversingCodec::wrap(second) +
                             ReversingCodec::wrap("") + ReversingCodec::wrap(third);
    struct Cut {
        const char* what;
        size_t piece;  // bytes per chunk from the stream underneath
    } cuts[] = {{"one byte at a time", 1}, {"inside the header", 3}, {"odd pieces", 777},
                {"all at once", wire.size()}};
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.what);
        Layer layer;
        // The four buffers take 3005 + 11 + 5 + 6 = 3027 bytes. Pieces of 777 make three full
        // chunks and one of 696, with cuts that fall inside the first body. The third buffer holds
        // no plaintext and must not stop the one after it from being read.
        for (size_t at = 0; at < wire.size(); at += cut.piece) {
            layer.lower->incoming.push_back(wire.substr(at, cut.piece));
            layer.lower->incoming.push_back("");  // and the socket runs dry in between
        }
        std::string plain;
        int rounds = 0;
        // drain returns at each dry spell, so it is called until all the plaintext is there; the
        // limit on rounds keeps a stuck layer from hanging the test.
        while (plain.size() < first.size() + second.size() + third.size() && rounds++ < 100'000) {
            EXPECT_EQ(layer.drain(plain), IoStatus::kWouldBlock);
        }
        EXPECT_EQ(plain, first + second + third);
        EXPECT_FALSE(layer.stream->buffered());
    }
}

TEST(SaslLayer, BufferedWhileDecodedBytesOrAWholeBufferWait) {
    Layer layer;
    // One chunk of 23 bytes: two whole buffers, then the header and mark of a third whose last
    // byte is missing.
    layer.lower->incoming.push_back(ReversingCodec::wrap("abcdef") + ReversingCodec::wrap("gh") +
                                    ReversingCodec::wrap("i").substr(0, 5));
    // Bytes waiting in the stream underneath do not count; the layer has not read them yet.
    EXPECT_FALSE(layer.stream->buffered());
    // Smaller than the six bytes of "abcdef", so that some plaintext is left over after the first
    // read.
    uint8_t buf[4];
    size_t got = 0;
    ASSERT_EQ(layer.stream->read(buf, sizeof buf, got), IoStatus::kDone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "abcd");
    EXPECT_TRUE(layer.stream->buffered());  // "ef" decoded and waiting
    ASSERT_EQ(layer.stream->read(buf, sizeof buf, got), IoStatus::kDone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "ef");
    EXPECT_TRUE(layer.stream->buffered());  // the whole "gh" buffer waits, unread by poll
    int reads = layer.lower->reads;
    ASSERT_EQ(layer.stream->read(buf, sizeof buf, got), IoStatus::kDone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "gh");
    EXPECT_EQ(layer.lower->reads, reads);  // taken from what was read before
    EXPECT_FALSE(layer.stream->buffered());  // only part of the next buffer
    EXPECT_EQ(layer.stream->read(buf, sizeof buf, got), IoStatus::kWouldBlock);
    EXPECT_EQ(layer.stream->events(false), POLLIN | POLLPRI);
}

TEST(SaslLayer, BrokenStreamsEndInAnError) {
    const size_t max_buffer = 4096;
    // Builds a length header with no body, for lengths that do not match what follows. The braces
    // make a string of exactly four chars, zero bytes included.
    auto header = [](uint32_t len) {
        return std::string{static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                           static_cast<char>(len >> 8), static_cast<char>(len)};
    };
    // The limit applies to the body without its 4-byte header: the mark and 4095 bytes of text
    // make exactly 4096.
    std::string largest_body(1, ReversingCodec::kMark);
    largest_body += pattern(max_buffer - 1);
    // The oversized lengths come without their bodies and without a close, so they must be refused
    // from the header alone; a layer waiting for the rest would report kWouldBlock. For
    // 0xffffffff, adding the header's 4 bytes in 32 bits would wrap to 3. Where "ok" comes first,
    // its two bytes are still delivered before the stream ends.
    struct Case {
        const char* what;
        std::string wire;
        // Decides how running dry looks: kClosed from below if true, kWouldBlock if not. A close
        // counts as a clean end only between buffers.
        bool closes;
        IoStatus ends;
        size_t plain;  // bytes handed out before the end
    } cases[] = {
        {"a length past the announced maximum", header(max_buffer + 1) + "xx", false,
         IoStatus::kError, 0},
        {"a length of 4 GiB - 1", header(0xffffffff), false, IoStatus::kError, 0},
        {"the maximum itself is fine", ReversingCodec::frame(largest_body), false,
         IoStatus::kWouldBlock, max_buffer - 1},
        {"a buffer the codec refuses", ReversingCodec::wrap("ok") + header(3) + "bad", false,
         IoStatus::kError, 2},
        {"closed inside a buffer", ReversingCodec::wrap("ok") + ReversingCodec::wrap("cut").substr(0, 6),
         true, IoStatus::kError, 2},
        {"closed inside a header", ReversingCodec::wrap("ok") + header(3).substr(0, 2), true,
         IoStatus::kError, 2},
        {"closed between buffers", ReversingCodec::wrap("ok"), true, IoStatus::kClosed, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layer layer(1000, max_buffer);
        layer.lower->incoming.push_back(c.wire);
        layer.lower->closed_after = c.closes;
        std::string plain;
        // Cleared so that an EPROTO seen below was set during this case and is not left from the
        // one before.
        errno = 0;
        EXPECT_EQ(layer.drain(plain, 8192), c.ends);
        EXPECT_EQ(plain.size(), c.plain);
        if (c.ends == IoStatus::kError) {
            EXPECT_EQ(errno, EPROTO);
            // Broken for good, both ways.
            uint8_t buf[8];
            size_t n = 0;
            EXPECT_EQ(layer.stream->read(buf, sizeof buf, n), IoStatus::kError);
            EXPECT_EQ(layer.stream->write(buf, sizeof buf, n), IoStatus::kError);
            EXPECT_FALSE(layer.stream->buffered());
        }
    }
}

// Checks that the layer examines what encode returns even when the codec reports success. Here the
// first four bytes, "0123", would be read as a length of 0x30313233, nowhere near the six bytes
// that follow.
TEST(SaslLayer, ACodecThatLosesTheFramingBreaksTheStream) {
    class Unframed final : public SaslCodec {
    public:
        bool encode(const uint8_t* plain, size_t len, const uint8_t*& out, size_t& out_len) override {
            out = plain;  // no length header: the peer could not take it apart
            out_len = len;
            return true;
        }
        bool decode(const uint8_t*, size_t, const uint8_t*&, size_t&) override { return false; }
    };
    auto lower = std::make_unique<ScriptedStream>();
    ScriptedStream* raw = lower.get();
    SaslStream stream(std::move(lower), std::make_unique<Unframed>(), 100, 100);
    const std::string data = "0123456789";
    size_t put = 0;
    EXPECT_EQ(stream.write(reinterpret_cast<const uint8_t*>(data.data()), data.size(), put),
              IoStatus::kError);
    // The refusal has to come before anything is sent: not even part of the unframed output may
    // reach the stream underneath.
    EXPECT_TRUE(raw->written.empty());
}

// Ownership passes to the caller and the very same stream object comes back, ready to be put under
// another layer. The old layer stays usable as an object, but its reads fail with kError.
TEST(SaslLayer, ReleasingTheLowerStreamForANewLayer) {
    Layer layer;
    std::unique_ptr<Stream> lower = layer.stream->release_lower();
    EXPECT_EQ(lower.get(), layer.lower);
    uint8_t buf[4];
    size_t n = 0;
    EXPECT_EQ(layer.stream->read(buf, sizeof buf, n), IoStatus::kError);
}

}  // namespace
