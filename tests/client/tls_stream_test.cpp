// TLS as a layer over another stream: our client against a server made here with OpenSSL, over
// the in-memory pair and over a Unix socket pair, so that both lower streams are seen to give the
// same outcomes (the handshake, messages both ways, a peer that closes, resets or cuts a record).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api.hpp"
#include "fake_server.hpp"
#include "memory_stream.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"
#include "wire/framer.hpp"
#include "wire/protocol.hpp"

namespace {

namespace fs = std::filesystem;
using ldapc::IoStatus;

// Steps of one exchange before it is taken to be stuck. Every step over these streams moves
// bytes at once (nothing waits on time), so a healthy exchange needs a handful.
constexpr int kStepGuard = 1000;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A throwaway key and a self-signed certificate for `cn`, naming `alt_names` (X.509v3 syntax).
std::pair<Key, Cert> self_signed(const char* cn, const char* alt_names) {
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    if (!key || !cert) return {};
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("TLS layer test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, alt_names},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (!ext) return {};
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};
    return {std::move(key), std::move(cert)};
}

// The server's identity, and the PEM files a client trusts: the server's own certificate, or
// another authority's.
class Pki {
public:
    Pki() {
        dir_ = fs::temp_directory_path() / ("ldapc-tls-stream-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::tie(key, cert) = self_signed("localhost", "DNS:localhost,IP:127.0.0.1");
        auto [other_key, other_cert] = self_signed("other authority", "DNS:other.example.com");
        trusted = write(cert.get(), "trusted.pem");
        untrusted = write(other_cert.get(), "other.pem");
    }
    ~Pki() { fs::remove_all(dir_); }

    Key key;
    Cert cert;
    std::string trusted;
    std::string untrusted;

private:
    std::string write(X509* c, const char* name) {
        const std::string path = (dir_ / name).string();
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            PEM_write_X509(f, c);
            std::fclose(f);
        }
        return path;
    }
    fs::path dir_;
};

const Pki& pki() {
    static const Pki made;
    return made;
}

// A connection's two ends: ours and the server's, with the ways the server's end can go.
struct Ends {
    std::unique_ptr<ldapc::Stream> client;
    std::unique_ptr<ldapc::Stream> server;
    std::function<void()> close;  // the server's end closes, no close_notify sent
    std::function<void()> reset;  // the server's end resets the connection
};

Ends memory_ends(size_t capacity = SIZE_MAX, size_t read_limit = SIZE_MAX) {
    auto [ours, theirs] = memstream::memory_pair(capacity);
    ours->set_read_limit(read_limit);
    memstream::MemoryStream* server = theirs.get();
    return {std::move(ours), std::move(theirs), [server] { server->close(); },
            [server] { server->reset(); }};
}

// A Unix socket pair: what one end sends is in the other's queue when send returns, so this
// too runs without waiting. Closing an end with bytes unread in it resets the connection.
Ends socket_ends() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return {};
    auto server = std::make_unique<ldapc::SocketStream>(fds[1]);
    ldapc::SocketStream* end = server.get();
    int client_fd = fds[0];
    return {std::make_unique<ldapc::SocketStream>(fds[0]), std::move(server),
            [end] { end->close_descriptor(); },
            [end, client_fd] {
                uint8_t unread = 0;
                [[maybe_unused]] ssize_t n = ::send(client_fd, &unread, 1, MSG_NOSIGNAL);
                end->close_descriptor();
            }};
}

Ends make_ends(bool sockets) { return sockets ? socket_ends() : memory_ends(); }

// The server: an OpenSSL server over memory BIOs, whose bytes the test carries to and from its
// end of the connection.
SSL_CTX* server_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, pki().cert.get());
    SSL_CTX_use_PrivateKey(ctx, pki().key.get());
    return ctx;
}

class Server {
public:
    // With `shared`, the server's context (and so its session tickets' key) is that one.
    explicit Server(ldapc::Stream& end, SSL_CTX* shared = nullptr) : end_(end) {
        if (shared) SSL_CTX_up_ref(shared);
        ctx_.reset(shared ? shared : server_context());
        ssl_ = SSL_new(ctx_.get());
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_accept_state(ssl_);
    }
    ~Server() { SSL_free(ssl_); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Carries what arrived into OpenSSL and what OpenSSL wrote out, as far as the end lets it.
    void pump() {
        uint8_t buf[4096];
        for (;;) {
            size_t got = 0;
            if (end_.read(buf, sizeof buf, got) != IoStatus::kDone) break;
            BIO_write(in_, buf, static_cast<int>(got));
        }
        take_output();
        while (!outgoing_.empty()) {
            size_t put = 0;
            if (end_.write(reinterpret_cast<const uint8_t*>(outgoing_.data()), outgoing_.size(),
                           put) != IoStatus::kDone)
                break;
            outgoing_.erase(0, put);
        }
    }
    // One step of the server's side of the handshake: true once it is complete.
    bool handshake() {
        pump();
        bool done = SSL_do_handshake(ssl_) == 1;
        pump();
        return done;
    }
    void send(const std::string& plain) {
        size_t put = 0;
        ASSERT_EQ(SSL_write_ex(ssl_, plain.data(), plain.size(), &put), 1);
        pump();
    }
    // Encrypts `plain` and hands back its records instead of sending them.
    std::string seal(const std::string& plain) {
        size_t put = 0;
        EXPECT_EQ(SSL_write_ex(ssl_, plain.data(), plain.size(), &put), 1);
        take_output();
        return std::exchange(outgoing_, {});
    }
    // Everything readable now, decrypted.
    std::string receive() {
        pump();
        std::string out;
        char buf[4096];
        size_t got = 0;
        while (SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) out.append(buf, got);
        ERR_clear_error();
        return out;
    }
    void close_notify() {
        SSL_shutdown(ssl_);
        pump();
    }
    // Bytes sent raw, past TLS.
    void send_raw(const std::string& bytes) {
        outgoing_ += bytes;
        pump();
    }

private:
    void take_output() {
        char buf[4096];
        int n;
        while ((n = BIO_read(out_, buf, sizeof buf)) > 0) outgoing_.append(buf, static_cast<size_t>(n));
    }

    ldapc::Stream& end_;
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    std::string outgoing_;
};

std::shared_ptr<ldapc::TlsContext> client_context(const std::string& cafile, bool verify = true) {
    ldapc::TlsSettings settings;
    settings.cafile = cafile;
    settings.verify = verify;
    std::string why, file;
    int err = 0;
    auto context = ldapc::TlsContext::make(settings, why, file, err);
    EXPECT_TRUE(context) << why;
    return context;
}

// Our side of one connection, with the server at the other end.
struct Link {
    Link(bool sockets, const std::string& host, const std::string& cafile, bool verify = true)
        : ends(make_ends(sockets)), server(*ends.server) {
        std::string why;
        tls = ldapc::TlsStream::make(client_context(cafile, verify), ends.client, host, why);
        EXPECT_TRUE(tls) << why;
    }
    explicit Link(Ends e) : ends(std::move(e)), server(*ends.server) {
        std::string why;
        tls = ldapc::TlsStream::make(client_context(pki().trusted), ends.client, "localhost", why);
        EXPECT_TRUE(tls) << why;
    }
    // Towards a server of `server_ctx`, keeping and offering sessions for `place`.
    Link(bool sockets, SSL_CTX* server_ctx, const std::string& host, const std::string& place)
        : ends(make_ends(sockets)), server(*ends.server, server_ctx) {
        std::string why;
        tls = ldapc::TlsStream::make(client_context(pki().trusted), ends.client, host, why, place);
        EXPECT_TRUE(tls) << why;
    }

    // Both sides' handshake steps in turn, until ours ends: its outcome, and its reason.
    IoStatus handshake(std::string& why) {
        for (int step = 0; step < kStepGuard; ++step) {
            IoStatus st = tls->handshake_step(why);
            if (st != IoStatus::kWouldBlock) return st;
            server.handshake();
        }
        ADD_FAILURE() << "the handshake did not end";
        return IoStatus::kError;
    }
    void connect() {
        std::string why;
        ASSERT_EQ(handshake(why), IoStatus::kDone) << why;
        for (int step = 0; step < kStepGuard && !server.handshake(); ++step) {
        }
    }
    // Writes all of `bytes` through TLS, the server taking them in as a write would block.
    std::string send(const std::vector<uint8_t>& bytes) {
        std::string arrived;
        size_t sent = 0;
        for (int step = 0; step < kStepGuard && sent < bytes.size(); ++step) {
            size_t put = 0;
            IoStatus st = tls->write(bytes.data() + sent, bytes.size() - sent, put);
            if (st == IoStatus::kDone) {
                sent += put;
            } else {
                EXPECT_EQ(st, IoStatus::kWouldBlock);
                EXPECT_EQ(tls->events(true), POLLOUT);  // the pipe is full: wait to write
                arrived += server.receive();
            }
        }
        EXPECT_EQ(sent, bytes.size());
        return arrived + server.receive();
    }
    // Reads until `count` messages are framed or the stream ends; the last status.
    IoStatus receive(size_t count, std::vector<ldapc::Framed>& framed) {
        ldapc::Framer framer;
        for (int step = 0; step < kStepGuard && framed.size() < count; ++step) {
            std::span<uint8_t> space = framer.space();
            size_t got = 0;
            IoStatus st = tls->read(space.data(), space.size(), got);
            if (st == IoStatus::kWouldBlock) {
                EXPECT_FALSE(tls->buffered());
                EXPECT_EQ(tls->events(false), POLLIN);
                server.pump();
                continue;
            }
            if (st != IoStatus::kDone) return st;
            EXPECT_EQ(framer.commit(got, framed), 0);
        }
        return IoStatus::kDone;
    }
    // One read's outcome once the server's bytes are in, and errno after it.
    IoStatus read_once(int& error) {
        server.pump();
        uint8_t buf[256];
        size_t got = 0;
        IoStatus st;
        for (int step = 0; step < kStepGuard; ++step) {
            st = tls->read(buf, sizeof buf, got);
            if (st != IoStatus::kDone) break;
        }
        error = errno;
        return st;
    }

    Ends ends;
    Server server;
    std::unique_ptr<ldapc::TlsStream> tls;
};

class TlsOverStream : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(LowerStreams, TlsOverStream, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Socket" : "Memory"; });

// A bind goes out and its answer, an entry larger than a record and the search's end come back.
TEST_P(TlsOverStream, CarriesLdapMessagesBothWays) {
    Link link(GetParam(), "localhost", pki().trusted);
    ASSERT_TRUE(link.tls);
    link.connect();
    const ldapc::TlsDetails details = link.tls->details();
    EXPECT_TRUE(details.verified);
    EXPECT_EQ(details.peer, "CN=localhost,O=TLS layer test");
    EXPECT_GT(details.cipher_bits, 0);

    ldapc::ber::Encoder op;
    std::string why;
    ASSERT_TRUE(ldapc::encode_bind(op, 3, "cn=admin,dc=example,dc=com", "secret",
                                   LDAP_AUTH_SIMPLE, why));
    const std::vector<uint8_t> bind = ldapc::encode_message(1, op);
    EXPECT_EQ(link.send(bind), std::string(bind.begin(), bind.end()));

    const std::string value(100'000, 'v');  // several records
    const std::string entry = fake::tlv(
        0x64, fake::tlv(0x04, "cn=big") +
                  fake::tlv(0x30, fake::tlv(0x30, fake::tlv(0x04, "cn") +
                                                      fake::tlv(0x31, fake::tlv(0x04, value)))));
    link.server.send(fake::message(1, fake::result(0x61, 0)) + fake::message(2, entry) +
                     fake::message(2, fake::result(0x65, 0)));
    std::vector<ldapc::Framed> framed;
    ASSERT_EQ(link.receive(3, framed), IoStatus::kDone);
    ASSERT_EQ(framed.size(), 3u);
    ASSERT_TRUE(framed[0].message && framed[1].message && framed[2].message);
    EXPECT_EQ(framed[0].message->type, LDAP_RES_BIND);
    EXPECT_EQ(framed[0].message->code, 0);
    EXPECT_EQ(framed[1].message->dn, "cn=big");
    EXPECT_GT(framed[1].message->size, value.size());
    EXPECT_EQ(framed[2].message->msgid, 2);
}

// Decrypted bytes a read left behind show as buffered, since no poll would announce them.
TEST_P(TlsOverStream, BufferedCountsWhatOpenSslHolds) {
    Link link(GetParam(), "localhost", pki().trusted);
    ASSERT_TRUE(link.tls);
    link.connect();
    link.server.send("0123456789");
    uint8_t buf[4];
    size_t got = 0;
    IoStatus st = IoStatus::kWouldBlock;
    for (int step = 0; step < kStepGuard && st == IoStatus::kWouldBlock; ++step)
        st = link.tls->read(buf, sizeof buf, got);  // session tickets come first, in TLS 1.3
    ASSERT_EQ(st, IoStatus::kDone);
    EXPECT_EQ(std::string(buf, buf + got), "0123");
    EXPECT_TRUE(link.tls->buffered());
    uint8_t rest[16];
    ASSERT_EQ(link.tls->read(rest, sizeof rest, got), IoStatus::kDone);
    EXPECT_EQ(std::string(rest, rest + got), "456789");
    EXPECT_FALSE(link.tls->buffered());
    EXPECT_EQ(link.tls->read(rest, sizeof rest, got), IoStatus::kWouldBlock);
}

// A write larger than the connection holds blocks on the lower stream's room, then finishes.
TEST(TlsOverMemory, AWriteWaitsForRoomBelow) {
    Link link(memory_ends(4096));
    ASSERT_TRUE(link.tls);
    link.connect();
    std::vector<uint8_t> big(200'000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(link.send(big), std::string(big.begin(), big.end()));
}

// Records arriving a few bytes at a time, as a socket may hand them over, read the same.
TEST(TlsOverMemory, RecordsCutAnywhereReadWhole) {
    Link link(memory_ends(SIZE_MAX, 3));
    ASSERT_TRUE(link.tls);
    link.connect();
    link.server.send(fake::message(1, fake::result(0x61, 49)));
    std::vector<ldapc::Framed> framed;
    ASSERT_EQ(link.receive(1, framed), IoStatus::kDone);
    ASSERT_EQ(framed.size(), 1u);
    ASSERT_TRUE(framed[0].message);
    EXPECT_EQ(framed[0].message->code, 49);
}

// The certificate must chain to what the client trusts and name the host: else the handshake
// fails with the verification's reason.
TEST_P(TlsOverStream, VerificationNamesItsReason) {
    struct Case {
        const char* host;
        bool other_authority;
        bool verify;
        const char* reason;  // empty: the handshake succeeds
    };
    const Case cases[] = {
        {"localhost", false, true, ""},
        {"127.0.0.1", false, true, ""},
        {"other.example.com", false, true, "certificate verify failed: hostname mismatch"},
        {"127.0.0.2", false, true, "certificate verify failed: IP address mismatch"},
        {"localhost", true, true, "certificate verify failed: self-signed certificate"},
        {"other.example.com", true, false, ""},
    };
    for (const Case& c : cases) {
        Link link(GetParam(), c.host, c.other_authority ? pki().untrusted : pki().trusted, c.verify);
        ASSERT_TRUE(link.tls);
        std::string why;
        IoStatus st = link.handshake(why);
        if (*c.reason) {
            EXPECT_EQ(st, IoStatus::kError) << c.host;
            EXPECT_EQ(why, c.reason) << c.host;
        } else {
            EXPECT_EQ(st, IoStatus::kDone) << c.host << ": " << why;
            EXPECT_EQ(link.tls->details().verified, c.verify) << c.host;
        }
    }
}

TEST_P(TlsOverStream, ThePeerClosingMidHandshakeFailsIt) {
    Link link(GetParam(), "localhost", pki().trusted);
    ASSERT_TRUE(link.tls);
    std::string why;
    ASSERT_EQ(link.tls->handshake_step(why), IoStatus::kWouldBlock);
    EXPECT_EQ(link.tls->events(false), POLLIN);  // the hello is out: the answer is awaited
    link.server.pump();                          // the server takes the hello, then goes
    link.ends.close();
    EXPECT_EQ(link.tls->handshake_step(why), IoStatus::kError);
    EXPECT_EQ(why, "unexpected eof while reading");
}

// How a connection that ends after the handshake reads: an orderly close (close_notify) is the
// end of the stream; a close without it, a record cut short or a reset break the stream.
TEST_P(TlsOverStream, AnEndingPeerReadsAsTheSocketsWould) {
    struct Case {
        const char* name;
        std::function<void(Link&)> end;
        IoStatus status;
        int error;  // errno after the read, where it is the lower stream's
    };
    const Case cases[] = {
        {"close_notify", [](Link& l) { l.server.close_notify(); }, IoStatus::kClosed, 0},
        {"close", [](Link& l) { l.ends.close(); }, IoStatus::kError, EPROTO},
        {"truncated record",
         [](Link& l) {
             const std::string record = l.server.seal("a message cut short");
             l.server.send_raw(record.substr(0, record.size() / 2));
             l.ends.close();
         },
         IoStatus::kError, EPROTO},
        {"reset", [](Link& l) { l.ends.reset(); }, IoStatus::kError, ECONNRESET},
    };
    for (const Case& c : cases) {
        Link link(GetParam(), "localhost", pki().trusted);
        ASSERT_TRUE(link.tls);
        link.connect();
        c.end(link);
        int error = 0;
        EXPECT_EQ(link.read_once(error), c.status) << c.name;
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
}

// ---- reads in bulk, shared contexts, resumed sessions --------------------------------------------

// Reads until a call gives bytes (the server's pending output carried over as it would block).
std::string read_some(Link& link, IoStatus& st, size_t cap = size_t{1} << 16) {
    std::vector<uint8_t> buf(cap);
    size_t got = 0;
    st = IoStatus::kWouldBlock;
    for (int step = 0; step < kStepGuard && st == IoStatus::kWouldBlock; ++step) {
        st = link.tls->read(buf.data(), buf.size(), got);
        if (st == IoStatus::kWouldBlock) link.server.pump();
    }
    return st == IoStatus::kDone ? std::string(buf.begin(), buf.begin() + got) : std::string();
}

// Records that have all come are taken by one read, however many there are: not one a call.
TEST_P(TlsOverStream, OneReadTakesEveryRecordThatHasCome) {
    Link link(GetParam(), "localhost", pki().trusted);
    ASSERT_TRUE(link.tls);
    link.connect();
    std::string sent;
    for (int id = 1; id <= 40; ++id) {
        const std::string m = fake::message(id, fake::result(0x65, 0));
        link.server.send(m);  // a record of its own
        sent += m;
    }
    IoStatus st;
    EXPECT_EQ(read_some(link, st), sent);
    EXPECT_EQ(st, IoStatus::kDone);
    EXPECT_FALSE(link.tls->buffered());
    uint8_t more[16];
    size_t got = 0;
    EXPECT_EQ(link.tls->read(more, sizeof more, got), IoStatus::kWouldBlock);
}

// Records cut across the reads below, and a message far larger than a record or a receive
// chunk, frame whole; a read that waits for the rest of a record claims nothing buffered.
TEST(TlsBulkReads, RecordsAcrossReadsAndLargeMessagesFrameWhole) {
    struct Case {
        const char* name;
        std::function<Ends()> ends;
        size_t value_size;
    };
    const Case cases[] = {
        {"a few bytes a read", [] { return memory_ends(SIZE_MAX, 1000); }, 40'000},
        {"1 MB in memory", [] { return memory_ends(); }, 1'000'000},
        {"1 MB over a socket", [] { return socket_ends(); }, 1'000'000},
    };
    for (const Case& c : cases) {
        Link link(c.ends());
        ASSERT_TRUE(link.tls) << c.name;
        link.connect();
        std::string value(c.value_size, 'v');
        for (size_t i = 0; i < value.size(); i += 997) value[i] = static_cast<char>('a' + i % 26);
        const std::string values = fake::tlv(0x31, fake::tlv(0x04, value));
        const std::string attribute = fake::tlv(0x30, fake::tlv(0x04, "cn") + values);
        const std::string entry =
            fake::tlv(0x64, fake::tlv(0x04, "cn=big") + fake::tlv(0x30, attribute));
        const std::string big = fake::message(2, entry);
        link.server.send(big + fake::message(2, fake::result(0x65, 0)));
        std::vector<ldapc::Framed> framed;
        ASSERT_EQ(link.receive(2, framed), IoStatus::kDone) << c.name;
        ASSERT_EQ(framed.size(), 2u) << c.name;
        ASSERT_TRUE(framed[0].message && framed[1].message) << c.name;
        EXPECT_EQ(framed[0].message->dn, "cn=big") << c.name;
        const LDAPMessage& got = *framed[0].message;
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(got.bytes), got.size) == big)
            << c.name;
        EXPECT_EQ(framed[1].message->type, LDAP_RES_SEARCH_RESULT) << c.name;
    }
}

// What ends the stream right behind the last bytes comes out of what OpenSSL already holds: the
// bytes first, then the end on the next read, which no poll of the descriptor would announce.
TEST_P(TlsOverStream, AnEndBehindTheLastBytesIsReadWithoutAPoll) {
    struct Case {
        const char* name;
        std::function<void(Link&)> end;
        IoStatus status;
        int error;
    };
    const Case cases[] = {
        {"close_notify", [](Link& l) { l.server.close_notify(); }, IoStatus::kClosed, 0},
        {"truncated record",
         [](Link& l) {
             const std::string record = l.server.seal("a record cut short");
             l.server.send_raw(record.substr(0, record.size() / 2));
             l.ends.close();
         },
         IoStatus::kError, EPROTO},
    };
    for (const Case& c : cases) {
        Link link(GetParam(), "localhost", pki().trusted);
        ASSERT_TRUE(link.tls);
        link.connect();
        const std::string last = fake::message(1, fake::result(0x65, 0));
        link.server.send(fake::message(1, fake::result(0x61, 0)));
        link.server.send(last);
        c.end(link);
        IoStatus st;
        EXPECT_EQ(read_some(link, st), fake::message(1, fake::result(0x61, 0)) + last) << c.name;
        EXPECT_TRUE(link.tls->buffered()) << c.name;
        uint8_t buf[64];
        size_t got = 0;
        errno = 0;
        EXPECT_EQ(link.tls->read(buf, sizeof buf, got), c.status) << c.name;
        if (c.error) {
            EXPECT_EQ(errno, c.error) << c.name;
        }
    }
}

// A place name no other test uses, so that no session of another test is offered.
std::string fresh_place(const char* what) {
    static int serial = 0;
    return std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
}

// A second connection to the same place, with the same context and the same name checked,
// resumes the session the server gave the first; nothing else does.
TEST_P(TlsOverStream, ASecondConnectionToTheSamePlaceResumes) {
    std::unique_ptr<SSL_CTX, CtxFree> server_ctx(server_context());
    const std::string place = fresh_place("resume");
    {
        Link first(GetParam(), server_ctx.get(), "localhost", place);
        ASSERT_TRUE(first.tls);
        first.connect();
        EXPECT_FALSE(first.tls->resumed());
        first.server.send("hello");
        IoStatus st;
        EXPECT_EQ(read_some(first, st), "hello");  // the session tickets come with it
    }
    struct Case {
        const char* host;
        std::string place;
        bool resumed;
    };
    const Case cases[] = {
        {"localhost", place, true},
        {"localhost", place, true},                  // the session stays for the next
        {"127.0.0.1", place, false},                 // another name checked
        {"localhost", fresh_place("other"), false},  // another place
        {"localhost", "", false},                    // a stream that keeps none
    };
    for (const Case& c : cases) {
        Link link(GetParam(), server_ctx.get(), c.host, c.place);
        ASSERT_TRUE(link.tls);
        link.connect();
        EXPECT_EQ(link.tls->resumed(), c.resumed) << c.host << " " << c.place;
        const ldapc::TlsDetails details = link.tls->details();
        EXPECT_EQ(details.resumed, c.resumed);
        EXPECT_TRUE(details.verified);
        EXPECT_EQ(details.peer, "CN=localhost,O=TLS layer test");
        link.server.send("data");
        IoStatus st;
        EXPECT_EQ(read_some(link, st), "data");
    }
}

TEST(TlsContexts, OneOpenSslContextPerSetOfSettings) {
    auto first = client_context(pki().trusted);
    auto second = client_context(pki().trusted);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->native(), second->native());
    EXPECT_NE(first->native(), client_context(pki().trusted, false)->native());
    EXPECT_NE(first->native(), client_context(pki().untrusted)->native());

    // The name checked is the connection's: a context of its own settings over the same one.
    ldapc::TlsSettings named;
    named.cafile = pki().trusted;
    named.server_name = "ldap.example.com";
    std::string why, file;
    int err = 0;
    auto with_name = ldapc::TlsContext::make(named, why, file, err);
    ASSERT_TRUE(with_name) << why;
    EXPECT_EQ(with_name->native(), first->native());
    EXPECT_EQ(with_name->settings().server_name, "ldap.example.com");
    EXPECT_EQ(first->settings().server_name, "");
}

// The authority file rewritten in place is read again by the next open.
TEST(TlsContexts, AChangedAuthorityFileIsReadAgain) {
    const fs::path dir = fs::temp_directory_path() / ("ldapc-tls-ca-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string cafile = (dir / "ca.pem").string();
    auto copy = [&](const std::string& from, const char* extra) {
        std::ifstream in(from);
        std::ofstream out(cafile, std::ios::trunc);
        out << in.rdbuf() << extra;  // not the same size, whatever the clock's grain
    };
    copy(pki().untrusted, "");
    std::string why;
    {
        Link link(true, "localhost", cafile);
        ASSERT_TRUE(link.tls);
        EXPECT_EQ(link.handshake(why), IoStatus::kError);
        EXPECT_EQ(why, "certificate verify failed: self-signed certificate");
    }
    copy(pki().trusted, "\n\n");
    {
        Link link(true, "localhost", cafile);
        ASSERT_TRUE(link.tls);
        EXPECT_EQ(link.handshake(why), IoStatus::kDone) << why;
    }
    fs::remove_all(dir);
}

// A forked child makes contexts of its own and offers none of its parent's sessions.
TEST(TlsContexts, AForkedChildStartsAfresh) {
    std::unique_ptr<SSL_CTX, CtxFree> server_ctx(server_context());
    const std::string place = fresh_place("fork");
    auto parent = client_context(pki().trusted);
    {
        Link first(false, server_ctx.get(), "localhost", place);
        ASSERT_TRUE(first.tls);
        first.connect();
        first.server.send("hello");
        IoStatus st;
        ASSERT_EQ(read_some(first, st), "hello");
        Link again(false, server_ctx.get(), "localhost", place);
        again.connect();
        ASSERT_TRUE(again.tls->resumed());  // the parent would resume
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        if (client_context(pki().trusted)->native() == parent->native()) code |= 1;
        Link link(false, server_ctx.get(), "localhost", place);
        std::string why;
        if (!link.tls || link.handshake(why) != IoStatus::kDone) code |= 2;
        if (link.tls && link.tls->resumed()) code |= 4;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
