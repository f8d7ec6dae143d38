#include "net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>


namespace ldapc {

namespace {

// OpenSSL's text for the oldest error queued on this thread, the queue then cleared.
std::string openssl_reason(const char* fallback) {
    unsigned long code = ERR_get_error();
    std::string out;
    if (code == 0) {
        out = fallback;
    } else {
        const char* reason = ERR_reason_error_string(code);
        out = reason ? reason : fallback;
    }
    ERR_clear_error();
    return out;
}

bool is_address(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A file the settings name must be readable before OpenSSL is asked to parse it, so that the
// caller learns which file and why.
bool readable(const std::string& path, std::string& why, std::string& file, int& err) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        err = errno;
        file = path;
        why = path;
        return false;
    }
    std::fclose(f);
    return true;
}

// The BIO under every TLS connection: its reads and writes are those of the stream below, one
// call there per call here, straight into and out of OpenSSL's buffers. The stream's outcomes map
// to the states a socket BIO shows for the same ones: nothing to read or no room is a retry in
// that direction, the peer's end of the stream is end-of-file (so that OpenSSL tells a close
// without close_notify from a close_notify), and a failure is neither, errno staying the stream's
// (a reset reads as ECONNRESET).
Stream* stream_below(BIO* bio) { return static_cast<Stream*>(BIO_get_data(bio)); }

int stream_bio_read(BIO* bio, char* buf, size_t cap, size_t* got) {
    BIO_clear_retry_flags(bio);
    *got = 0;
    size_t n = 0;
    switch (stream_below(bio)->read(reinterpret_cast<uint8_t*>(buf), cap, n)) {
        case IoStatus::kDone:
            if (n > 0) {
                *got = n;
                return 1;
            }
            BIO_set_retry_read(bio);
            return 0;
        case IoStatus::kWouldBlock:
            BIO_set_retry_read(bio);
            return 0;
        case IoStatus::kClosed:
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        case IoStatus::kError:
            return 0;
    }
    return 0;
}

int stream_bio_write(BIO* bio, const char* data, size_t len, size_t* put) {
    BIO_clear_retry_flags(bio);
    *put = 0;
    size_t n = 0;
    switch (stream_below(bio)->write(reinterpret_cast<const uint8_t*>(data), len, n)) {
        case IoStatus::kDone:
            if (n > 0 || len == 0) {
                *put = n;
                return 1;
            }
            BIO_set_retry_write(bio);
            return 0;
        case IoStatus::kWouldBlock:
            BIO_set_retry_write(bio);
            return 0;
        case IoStatus::kClosed:
            errno = EPIPE;  // what a send to a socket whose peer has gone says
            return 0;
        case IoStatus::kError:
            return 0;
    }
    return 0;
}

long stream_bio_ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing waits here: every write went to the stream below
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
        default:
            return 0;
    }
}

// Made once for the process, on first use (a thread-safe static), and kept for its lifetime.
const BIO_METHOD* stream_bio_method() {
    static const BIO_METHOD* const method = []() -> BIO_METHOD* {
        int index = BIO_get_new_index();
        if (index < 0) return nullptr;
        BIO_METHOD* m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "ldapc stream");
        if (m && (BIO_meth_set_read_ex(m, stream_bio_read) != 1 ||
                  BIO_meth_set_write_ex(m, stream_bio_write) != 1 ||
                  BIO_meth_set_ctrl(m, stream_bio_ctrl) != 1)) {
            BIO_meth_free(m);
            return nullptr;
        }
        return m;
    }();
    return method;
}

// A BIO over `stream`, which must outlive it; null when OpenSSL cannot make one.
BIO* stream_bio(Stream& stream) {
    const BIO_METHOD* method = stream_bio_method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) return nullptr;
    BIO_set_data(bio, &stream);
    BIO_set_init(bio, 1);
    return bio;
}

}  // namespace

const std::vector<std::string> kKnownTrustBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

std::string fallback_trust_bundle(const std::string& default_file,
                                  const std::vector<std::string>& known) {
    auto can_read = [](const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f) std::fclose(f);
        return f != nullptr;
    };
    if (!default_file.empty() && can_read(default_file)) return {};
    for (const std::string& path : known) {
        if (can_read(path)) return path;
    }
    return {};
}

std::shared_ptr<TlsContext> TlsContext::make(const TlsSettings& settings, std::string& why,
                                             std::string& file, int& err) {
    err = 0;
    for (const std::string* path : {&settings.cafile, &settings.certfile, &settings.keyfile}) {
        if (!path->empty() && !readable(*path, why, file, err)) return nullptr;
    }
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        why = openssl_reason("cannot make a TLS context");
        err = ENOMEM;
        return nullptr;
    }
    std::shared_ptr<TlsContext> made(new TlsContext(settings, ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    auto fail = [&](const std::string& path, const char* what) -> std::shared_ptr<TlsContext> {
        why = path + ": " + openssl_reason(what);
        file = path;
        err = EINVAL;
        return nullptr;
    };
    if (!settings.cafile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, settings.cafile.c_str(), nullptr) != 1)
            return fail(settings.cafile, "no certificate authority in the file");
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        why = openssl_reason("cannot load the system's trust store");
        err = EINVAL;
        return nullptr;
    } else if (!std::getenv(X509_get_default_cert_file_env()) &&
               !std::getenv(X509_get_default_cert_dir_env())) {
        // Where the user named a store, that one alone; otherwise the distribution's own bundle
        // when this libssl's default path is not where this system keeps it.
        const std::string bundle =
            fallback_trust_bundle(X509_get_default_cert_file(), kKnownTrustBundles);
        if (!bundle.empty() && SSL_CTX_load_verify_locations(ctx, bundle.c_str(), nullptr) != 1)
            ERR_clear_error();  // an unreadable bundle leaves the defaults, as before
    }
    if (!settings.certfile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.certfile.c_str()) != 1)
            return fail(settings.certfile, "no certificate in the file");
        const std::string& key = settings.keyfile.empty() ? settings.certfile : settings.keyfile;
        if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
            return fail(key, "no private key in the file");
        if (SSL_CTX_check_private_key(ctx) != 1)
            return fail(key, "the key does not match the certificate");
    } else if (!settings.keyfile.empty()) {
        why = settings.keyfile + ": a key without a certificate";
        file = settings.keyfile;
        err = EINVAL;
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    return made;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<TlsStream> TlsStream::make(std::shared_ptr<const TlsContext> context,
                                           std::unique_ptr<Stream>& lower, const std::string& host,
                                           std::string& why) {
    ERR_clear_error();
    SSL* ssl = SSL_new(context->native());
    if (!ssl) {
        why = openssl_reason("cannot start TLS");
        return nullptr;
    }
    const TlsSettings& settings = context->settings();
    // An empty host is where the connect went (localhost), and so the name that must be checked:
    // never no name at all.
    const std::string name = !settings.server_name.empty() ? settings.server_name
                             : host.empty()                ? std::string("localhost")
                                                           : host;
    BIO* below = stream_bio(*lower);
    bool ok = below != nullptr;
    if (ok) {
        // The SSL owns the BIO from here; the BIO points at the stream, which this TLS stream
        // owns from its making on and frees after the SSL.
        SSL_set_bio(ssl, below, below);
        // RFC 6125: the subject alternative names alone name the server (a name only in the CN
        // is not taken), and a wildcard stands for a whole label or nothing.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                   X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (is_address(name)) {
            // An address literal is checked against the certificate's IP addresses; no SNI.
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
        } else {
            ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
                 SSL_set1_host(ssl, name.c_str()) == 1;
        }
    }
    if (!ok) {
        why = openssl_reason("cannot set up TLS");
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(context), std::move(lower), ssl));
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

IoStatus TlsStream::outcome(int rc, bool reading) {
    short& wants = reading ? read_wants_ : write_wants_;
    switch (SSL_get_error(ssl_, rc)) {
        case SSL_ERROR_WANT_READ:
            wants = POLLIN;
            return IoStatus::kWouldBlock;
        case SSL_ERROR_WANT_WRITE:
            wants = POLLOUT;
            return IoStatus::kWouldBlock;
        case SSL_ERROR_ZERO_RETURN:
            return IoStatus::kClosed;
        case SSL_ERROR_SYSCALL:
            if (errno == EINTR) {
                wants = reading ? POLLIN : POLLOUT;
                return IoStatus::kWouldBlock;
            }
            ERR_clear_error();
            return errno == 0 ? IoStatus::kClosed : IoStatus::kError;
        default:
            ERR_clear_error();
            errno = EPROTO;
            return IoStatus::kError;
    }
}

IoStatus TlsStream::read(uint8_t* buf, size_t cap, size_t& got) {
    errno = 0;
    int rc = SSL_read_ex(ssl_, buf, cap, &got);
    if (rc == 1) {
        read_wants_ = POLLIN;
        return IoStatus::kDone;
    }
    return outcome(rc, true);
}

IoStatus TlsStream::write(const uint8_t* data, size_t len, size_t& put) {
    errno = 0;
    int rc = SSL_write_ex(ssl_, data, len, &put);
    if (rc == 1) {
        write_wants_ = POLLOUT;
        return IoStatus::kDone;
    }
    return outcome(rc, false);
}

// OpenSSL's want says which way the stream below must move; that stream says what it polls for.
short TlsStream::events(bool writing) const {
    return lower_->events((writing ? write_wants_ : read_wants_) == POLLOUT);
}

bool TlsStream::buffered() const { return SSL_has_pending(ssl_) == 1 || lower_->buffered(); }

IoStatus TlsStream::handshake_step(std::string& why) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return IoStatus::kDone;
    int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        read_wants_ = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return IoStatus::kWouldBlock;
    }
    long verified = SSL_get_verify_result(ssl_);
    if (verified != X509_V_OK) {
        why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
        ERR_clear_error();
    } else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
        why = ERR_peek_error() ? openssl_reason("the handshake failed")
                               : "the server closed the connection during the TLS handshake";
    } else {
        why = openssl_reason("the handshake failed");
    }
    return IoStatus::kError;
}

namespace {

std::string subject_text(X509* cert) {
    std::string out;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
        char* text = nullptr;
        long n = BIO_get_mem_data(bio, &text);
        if (n > 0) out.assign(text, static_cast<size_t>(n));
        BIO_free(bio);
    }
    return out;
}

}  // namespace

TlsDetails TlsStream::details() const {
    TlsDetails out;
    out.version = SSL_get_version(ssl_);
    if (const char* cipher = SSL_get_cipher_name(ssl_)) out.cipher = cipher;
    if (X509* peer = SSL_get1_peer_certificate(ssl_)) {
        out.peer = subject_text(peer);
        X509_free(peer);
    }
    out.verified = SSL_get_verify_result(ssl_) == X509_V_OK && !out.peer.empty();
    out.cipher_bits = SSL_get_cipher_bits(ssl_, nullptr);
    if (X509* own = SSL_get_certificate(ssl_)) out.own = subject_text(own);  // not owned
    return out;
}

}  // namespace ldapc
