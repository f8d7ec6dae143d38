// The SASL security layer's framing against a scripted stream underneath and a stand-in codec;
// the encodings of SASL bind requests, bind responses and Password Modify values; and, when a
// server is named in the environment, the library's SASL binds and extended operations against
// it (see SaslLive below).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "api.hpp"
#include "features/extop.hpp"
#include "features/sasl.hpp"
#include "hex.hpp"
#include "net/sasl_layer.hpp"
#include "wire/protocol.hpp"

using namespace ldapc;

namespace {

// ---- the layer ----------------------------------------------------------------------------------

// A stream underneath whose reads hand out scripted chunks (kWouldBlock between them when asked)
// and whose writes take at most `write_cap` bytes a call, blocking every other call when asked.
class ScriptedStream final : public Stream {
public:
    std::deque<std::string> incoming;  // "" is a read that would block
    bool closed_after = false;         // the peer closes once `incoming` is used up
    size_t write_cap = SIZE_MAX;
    bool block_every_other_write = false;
    std::string written;
    int reads = 0;

    IoStatus read(uint8_t* buf, size_t cap, size_t& got) override {
        ++reads;
        if (incoming.empty()) return closed_after ? IoStatus::kClosed : IoStatus::kWouldBlock;
        std::string& next = incoming.front();
        if (next.empty()) {
            incoming.pop_front();
            return IoStatus::kWouldBlock;
        }
        got = std::min(cap, next.size());
        std::memcpy(buf, next.data(), got);
        next.erase(0, got);
        if (next.empty()) incoming.pop_front();
        return IoStatus::kDone;
    }
    IoStatus write(const uint8_t* data, size_t len, size_t& put) override {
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

    bool encode(const uint8_t* plain, size_t len, const uint8_t*& out, size_t& out_len) override {
        encoded_ = wrap(std::string(reinterpret_cast<const char*>(plain), len));
        out = reinterpret_cast<const uint8_t*>(encoded_.data());
        out_len = encoded_.size();
        return true;
    }
    bool decode(const uint8_t* buffer, size_t len, const uint8_t*& out, size_t& out_len) override {
        if (len < SaslStream::kHeader + 1 || buffer[SaslStream::kHeader] != kMark) return false;
        decoded_.assign(reinterpret_cast<const char*>(buffer) + SaslStream::kHeader + 1,
                        len - SaslStream::kHeader - 1);
        decoded_.assign(decoded_.rbegin(), decoded_.rend());
        out = reinterpret_cast<const uint8_t*>(decoded_.data());
        out_len = decoded_.size();
        return true;
    }

    // One buffer on the wire: the 4-byte length, then the body.
    static std::string frame(const std::string& body) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (8 * (3 - i))) & 0xff);
        return out + body;
    }
    static std::string wrap(const std::string& plain) {
        return frame(std::string(1, kMark) + std::string(plain.rbegin(), plain.rend()));
    }

private:
    std::string encoded_;
    std::string decoded_;
};

struct Layer {
    explicit Layer(size_t max_plain = 1000, size_t max_buffer = 4096) {
        auto lower_owned = std::make_unique<ScriptedStream>();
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
            if (st != IoStatus::kDone) return st;
            plain.append(reinterpret_cast<const char*>(buf.data()), got);
        }
    }
    ScriptedStream* lower;
    std::unique_ptr<SaslStream> stream;
};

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
        for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<uint8_t>(wire[at + i]);
        EXPECT_LE(at + 4 + len, wire.size());
        out.push_back(wire.substr(at, 4 + len));
        at += 4 + len;
    }
    return out;
}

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
            sent += put;
        }
        EXPECT_EQ(would_block > 0, slow_lower);
        std::vector<std::string> buffers = buffers_of(layer.lower->written);
        ASSERT_EQ(buffers.size(), 11u);  // ten full pieces and the rest
        for (size_t i = 0; i + 1 < buffers.size(); ++i) EXPECT_EQ(buffers[i].size(), 4u + 1 + 1000);
        EXPECT_EQ(unwrap_all(buffers), message);
    }
}

TEST(SaslLayer, ReadsBuffersHoweverTheyArriveCut) {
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
        for (size_t at = 0; at < wire.size(); at += cut.piece) {
            layer.lower->incoming.push_back(wire.substr(at, cut.piece));
            layer.lower->incoming.push_back("");  // and the socket runs dry in between
        }
        std::string plain;
        int rounds = 0;
        while (plain.size() < first.size() + second.size() + third.size() && rounds++ < 100'000) {
            EXPECT_EQ(layer.drain(plain), IoStatus::kWouldBlock);
        }
        EXPECT_EQ(plain, first + second + third);
        EXPECT_FALSE(layer.stream->buffered());
    }
}

TEST(SaslLayer, BufferedWhileDecodedBytesOrAWholeBufferWait) {
    Layer layer;
    layer.lower->incoming.push_back(ReversingCodec::wrap("abcdef") + ReversingCodec::wrap("gh") +
                                    ReversingCodec::wrap("i").substr(0, 5));
    EXPECT_FALSE(layer.stream->buffered());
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
    auto header = [](uint32_t len) {
        return std::string{static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                           static_cast<char>(len >> 8), static_cast<char>(len)};
    };
    std::string largest_body(1, ReversingCodec::kMark);
    largest_body += pattern(max_buffer - 1);
    struct Case {
        const char* what;
        std::string wire;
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
    EXPECT_TRUE(raw->written.empty());
}

TEST(SaslLayer, ReleasingTheLowerStreamForANewLayer) {
    Layer layer;
    std::unique_ptr<Stream> lower = layer.stream->release_lower();
    EXPECT_EQ(lower.get(), layer.lower);
    uint8_t buf[4];
    size_t n = 0;
    EXPECT_EQ(layer.stream->read(buf, sizeof buf, n), IoStatus::kError);
}

// ---- encodings ----------------------------------------------------------------------------------

TEST(SaslEncodings, BindRequestsAndResponses) {
    ber::Encoder absent, empty, given;
    encode_sasl_bind(absent, 3, "DIGEST-MD5", nullptr);
    std::string_view none = "", creds = "\x01pw";
    encode_sasl_bind(empty, 3, "EXTERNAL", &none);
    encode_sasl_bind(given, 3, "PLAIN", &creds);
    EXPECT_EQ(hex(absent.bytes()), "6013" "020103" "0400" "a30c" "040a4449474553542d4d4435");
    EXPECT_EQ(hex(empty.bytes()), "6013" "020103" "0400" "a30c" "040845585445524e414c" "0400");
    EXPECT_EQ(hex(given.bytes()), "6013" "020103" "0400" "a30c" "0405504c41494e" "0403017077");

    auto decode = [](std::string_view text) {
        std::vector<uint8_t> bytes = unhex(text);
        auto chunk = std::make_shared<Chunk>(bytes.size() + 1);
        std::memcpy(chunk->data(), bytes.data(), bytes.size());
        return decode_message(chunk, chunk->data(), bytes.size());
    };
    MessagePtr in_progress = decode("3011" "020101" "610c" "0a010e" "0400" "0400" "8703" "6368ff");
    ASSERT_TRUE(in_progress);
    EXPECT_EQ(in_progress->code, LDAP_SASL_BIND_IN_PROGRESS);
    ASSERT_TRUE(in_progress->server_creds);
    EXPECT_EQ(*in_progress->server_creds, std::string_view("ch\xff", 3));
    MessagePtr empty_creds = decode("300e" "020101" "6109" "0a0100" "0400" "0400" "8700");
    ASSERT_TRUE(empty_creds && empty_creds->server_creds);
    EXPECT_TRUE(empty_creds->server_creds->empty());
    MessagePtr without = decode("300c" "020101" "6107" "0a0131" "0400" "0400");
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->server_creds);
    // Credentials that run past their element do not decode.
    EXPECT_FALSE(decode("300e" "020101" "6109" "0a010e" "0400" "0400" "8705"));
}

TEST(SaslEncodings, MechanismNames) {
    EXPECT_EQ(sasl_mechanism_name("scram-sha-256"), "SCRAM-SHA-256");
    EXPECT_EQ(sasl_mechanism_name("GSSAPI"), "GSSAPI");
    EXPECT_EQ(sasl_mechanism_name("X_OK-20-CHARACTERS_"), "X_OK-20-CHARACTERS_");
    for (const char* bad : {"", "PLAIN GSSAPI", "PLAIN,GSSAPI", "TWENTY-ONE-CHARACTERS", "PL\xc3\x84IN",
                            "PLAIN\n"})
        EXPECT_EQ(sasl_mechanism_name(bad), "") << bad;
}

TEST(PasswordModify, RequestValues) {
    std::string_view user = "uid=a,dc=x", old_pw = "old", new_pw("n\0w", 3);
    struct Case {
        const std::string_view *user, *old_pw, *new_pw;
        const char* hex;
    } cases[] = {
        {nullptr, nullptr, nullptr, "3000"},
        {&user, nullptr, nullptr, "300c" "800a7569643d612c64633d78"},
        {nullptr, &old_pw, &new_pw, "300a" "81036f6c64" "82036e0077"},
        {&user, &old_pw, &new_pw, "3016" "800a7569643d612c64633d78" "81036f6c64" "82036e0077"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(encode_passwd_value(c.user, c.old_pw, c.new_pw)), c.hex);
    std::string_view empty = "";
    EXPECT_EQ(hex(encode_passwd_value(nullptr, nullptr, &empty)), "30028200");
}

TEST(PasswordModify, ResponseValues) {
    auto value = [](std::string_view text) {
        std::vector<uint8_t> b = unhex(text);
        return std::string(b.begin(), b.end());
    };
    std::optional<std::string_view> generated;
    std::string made = value("3006" "800461627a00");
    ASSERT_TRUE(decode_passwd_value(made, generated));
    ASSERT_TRUE(generated);
    EXPECT_EQ(*generated, std::string_view("abz\0", 4));
    std::string none = value("3000");
    ASSERT_TRUE(decode_passwd_value(none, generated));
    EXPECT_FALSE(generated);
    for (const char* bad : {"", "3006800461627a", "0400", "30028000ff", "3002810000",
                            "3004" "8000" "8000", "30008000"}) {
        std::string v = value(bad);
        EXPECT_FALSE(decode_passwd_value(v, generated)) << bad;
    }
}

// ---- against a real server -----------------------------------------------------------------------
//
// Runs when LDAPC_SASL_TEST_URI names a server set up as tests/support/sasl.py does, with
// LDAPC_SASL_TEST_USER and LDAPC_SASL_TEST_PASSWORD one of its people; LDAPC_SASL_TEST_LDAPI adds
// the EXTERNAL bind over its ldapi URL, and LDAPC_SASL_TEST_GSSAPI_URI a GSSAPI bind (the Kerberos
// variables set) to a server that maps the principal to the same person. Under LeakSanitizer the
// run reports what Cyrus's DIGEST-MD5 keeps of each RC4 context it sets up with OpenSSL 3 (in
// libcrypto, about 7.7 kB each), which is the SASL library's and not ours.

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

struct Live {
    Live() : uri(env("LDAPC_SASL_TEST_URI")), user(env("LDAPC_SASL_TEST_USER")),
             password(env("LDAPC_SASL_TEST_PASSWORD")) {}
    bool ready() const { return uri && user && password; }
    const char* uri;
    const char* user;
    const char* password;
};

struct Session {
    explicit Session(const char* target) : ld(ldap_open_target(target, 0, nullptr, nullptr)) {}
    ~Session() {
        if (ld) ldap_unbind(ld);
    }
    LDAP* ld;
};

std::string whoami(LDAP* ld) {
    std::string id;
    int rc = ldap_whoami_s(ld, &id);
    return rc == LDAP_SUCCESS ? id : "error " + std::to_string(rc);
}

// Entries of a whole-tree search under the suffix, or -1.
int count_tree(LDAP* ld, const char* base) {
    LDAPMessage* res = nullptr;
    int rc = ldap_search_st(ld, base, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, nullptr, &res);
    int n = rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : -1;
    ldap_msgfree(res);
    return n;
}

TEST(SaslLive, MechanismsLayersAndExtendedOperations) {
    Live live;
    if (!live.ready()) GTEST_SKIP() << "no SASL test server named (LDAPC_SASL_TEST_URI)";
    const std::string expected = std::string("dn:uid=") + live.user + ",ou=people,dc=example,dc=com";
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (const char* mech : {"SCRAM-SHA-256", "SCRAM-SHA-1", "SCRAM-SHA-512", "DIGEST-MD5", "CRAM-MD5"}) {
        SCOPED_TRACE(mech);
        Session s(live.uri);
        ASSERT_TRUE(s.ld);
        EXPECT_EQ(whoami(s.ld), "");
        ASSERT_EQ(ldap_sasl_bind_s(s.ld, mech, live.user, live.password, nullptr, nullptr),
                  LDAP_SUCCESS)
            << ldap_get_thread_error(s.ld).error.value_or("");
        EXPECT_EQ(lower(whoami(s.ld)), expected);
        int secret = count_tree(s.ld, "ou=Secret,dc=example,dc=com");
        EXPECT_EQ(secret, std::string(mech) == "DIGEST-MD5" ? 2 : -1);  // only through a layer
    }
    {
        Session s(live.uri);
        ASSERT_EQ(ldap_sasl_bind_s(s.ld, "DIGEST-MD5", live.user, live.password, nullptr, nullptr),
                  LDAP_SUCCESS);
        int first = count_tree(s.ld, "dc=example,dc=com");
        EXPECT_GT(first, 10);
        for (int i = 0; i < 50; ++i) ASSERT_EQ(count_tree(s.ld, "dc=example,dc=com"), first) << i;
        // A second bind runs through the first one's layer and replaces it with its own.
        ASSERT_EQ(ldap_sasl_bind_s(s.ld, "DIGEST-MD5", live.user, live.password, nullptr, nullptr),
                  LDAP_SUCCESS);
        EXPECT_EQ(count_tree(s.ld, "ou=Secret,dc=example,dc=com"), 2);
        // A simple bind keeps it: anonymous now, still through the layer.
        ASSERT_EQ(ldap_simple_bind_s(s.ld, nullptr, nullptr), LDAP_SUCCESS);
        EXPECT_EQ(whoami(s.ld), "");
        EXPECT_EQ(count_tree(s.ld, "ou=Secret,dc=example,dc=com"), 2);
    }
    {
        Session s(live.uri);
        EXPECT_EQ(ldap_sasl_bind_s(s.ld, "SCRAM-SHA-256", live.user, "wrong", nullptr, nullptr),
                  LDAP_INVALID_CREDENTIALS);
        EXPECT_EQ(ldap_sasl_bind_s(s.ld, "NO-SUCH-MECH", live.user, live.password, nullptr, nullptr),
                  LDAP_AUTH_UNKNOWN);
        EXPECT_FALSE(ldap_get_thread_error(s.ld).error.value_or("").empty());
        EXPECT_EQ(ldap_sasl_bind_s(s.ld, "DIGEST-MD5", live.user, nullptr, nullptr, nullptr),
                  LDAP_PARAM_ERROR);
        EXPECT_EQ(ldap_sasl_bind_s(s.ld, "DIGEST-MD5", nullptr, live.password, nullptr, nullptr),
                  LDAP_PARAM_ERROR);
        // The connection goes on after each of them.
        ASSERT_EQ(ldap_sasl_bind_s(s.ld, "DIGEST-MD5", live.user, live.password, nullptr, nullptr),
                  LDAP_SUCCESS);
        EXPECT_EQ(lower(whoami(s.ld)), expected);

        std::optional<std::string> name, value;
        EXPECT_EQ(ldap_extop_s(s.ld, std::string(kWhoamiOid).c_str(), nullptr, &name, &value),
                  LDAP_SUCCESS);
        EXPECT_EQ(lower(value.value_or("")), expected);
        EXPECT_EQ(ldap_extop_s(s.ld, "1.2.3.4.5.6.7", nullptr, &name, &value), LDAP_PROTOCOL_ERROR);
        EXPECT_EQ(ldap_extop_s(s.ld, "not an oid", nullptr, &name, &value), LDAP_PARAM_ERROR);
    }
    if (const char* ldapi = env("LDAPC_SASL_TEST_LDAPI")) {
        Session s(ldapi);
        ASSERT_TRUE(s.ld);
        ASSERT_EQ(ldap_sasl_bind_s(s.ld, "EXTERNAL", nullptr, nullptr, nullptr, nullptr),
                  LDAP_SUCCESS)
            << ldap_get_thread_error(s.ld).error.value_or("");
        EXPECT_NE(whoami(s.ld).find(",cn=peercred,cn=external,cn=auth"), std::string::npos);
    }
    if (const char* gssapi = env("LDAPC_SASL_TEST_GSSAPI_URI")) {
        Session s(gssapi);
        ASSERT_TRUE(s.ld);
        ASSERT_EQ(ldap_sasl_bind_s(s.ld, "GSSAPI", nullptr, nullptr, nullptr, nullptr), LDAP_SUCCESS)
            << ldap_get_thread_error(s.ld).error.value_or("");
        EXPECT_EQ(lower(whoami(s.ld)), expected);
        int first = count_tree(s.ld, "dc=example,dc=com");
        for (int i = 0; i < 20; ++i) ASSERT_EQ(count_tree(s.ld, "dc=example,dc=com"), first);
        EXPECT_EQ(count_tree(s.ld, "ou=Secret,dc=example,dc=com"), 2);
    }
}

}  // namespace
