#include "net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "session/thread_safety.hpp"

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

// An OpenSSL context, shared by every connection made with the same settings, and the last
// session the server gave for each place it was used towards.
struct TlsNative {
    explicit TlsNative(SSL_CTX* made) : ctx(made) {}
    ~TlsNative();
    TlsNative(const TlsNative&) = delete;
    TlsNative& operator=(const TlsNative&) = delete;

    // A reference to the session kept for `key`, or null.
    SSL_SESSION* take_session(const std::string& key);
    // Keeps `session` (its reference taken over) for `key`, in place of the one before.
    void keep_session(const std::string& key, SSL_SESSION* session);

    SSL_CTX* const ctx;
    Mutex mu;  // the sessions: kept from the reading thread of one connection, taken by opens
    std::map<std::string, SSL_SESSION*> sessions GUARDED_BY(mu);
};

namespace {

// What OpenSSL reads from below in one go when it can: several records, so that a read of the
// stream takes them all into the caller's buffer at once. Every connection holds a buffer of this
// size: larger saves next to nothing (a read below per 64 KiB of a long answer is already few).
constexpr size_t kReadAhead = size_t{64} << 10;
// Places whose session a context keeps.
constexpr size_t kSessionsKept = 256;

// The slots that lead from an SSL to its stream, and from an SSL_CTX to its TlsNative.
int stream_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}
int native_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL's word that the server gave a session (a TLS 1.3 ticket, after the handshake): kept for
// the stream's place, when it has one. Returns 1 when the reference is taken over.
int remember_session(SSL* ssl, SSL_SESSION* session) {
    auto* stream = static_cast<const TlsStream*>(SSL_get_ex_data(ssl, stream_index()));
    auto* native =
        static_cast<TlsNative*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), native_index()));
    if (!stream || !native || stream->session_key().empty() || !SSL_SESSION_is_resumable(session))
        return 0;
    native->keep_session(stream->session_key(), session);
    return 1;
}

// A fresh OpenSSL context for the settings, its files read now; null with why, file and err
// when one cannot be used.
std::shared_ptr<TlsNative> make_native(const TlsSettings& settings, std::string& why,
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
    auto made = std::make_shared<TlsNative>(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    auto fail = [&](const std::string& path, const char* what) -> std::shared_ptr<TlsNative> {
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
    // Records are taken from below as many as have come, not one header and body at a time.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);
    // The sessions the server gives are kept here, per place, not in OpenSSL's own cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, remember_session);
    if (SSL_CTX_set_ex_data(ctx, native_index(), made.get()) != 1) {
        why = openssl_reason("cannot set up a TLS context");
        err = ENOMEM;
        return nullptr;
    }
    return made;
}

}  // namespace

TlsNative::~TlsNative() {
    for (auto& [key, session] : sessions) SSL_SESSION_free(session);
    SSL_CTX_free(ctx);
}

SSL_SESSION* TlsNative::take_session(const std::string& key) {
    SSL_SESSION* dead = nullptr;
    SSL_SESSION* found = nullptr;
    {
        MutexLock lk(mu);
        auto it = sessions.find(key);
        if (it == sessions.end()) return nullptr;
        if (SSL_SESSION_is_resumable(it->second) == 1) {
            found = it->second;
            SSL_SESSION_up_ref(found);
        } else {
            // The connection that had it broke since (OpenSSL marks its session so): gone.
            dead = it->second;
            sessions.erase(it);
        }
    }
    if (dead) SSL_SESSION_free(dead);
    return found;
}

void TlsNative::keep_session(const std::string& key, SSL_SESSION* session) {
    SSL_SESSION* old = nullptr;
    {
        MutexLock lk(mu);
        auto it = sessions.find(key);
        if (it != sessions.end()) {
            old = it->second;
            it->second = session;
        } else {
            if (sessions.size() >= kSessionsKept) {
                old = sessions.begin()->second;
                sessions.erase(sessions.begin());
            }
            sessions.emplace(key, session);
        }
    }
    if (old) SSL_SESSION_free(old);
}

namespace {

// The process's contexts, by the settings and the identity of the files they read.
class ContextCache {
public:
    static ContextCache& get() {
        static ContextCache* const cache = [] {
            auto* made = new ContextCache;  // never freed: sessions may outlive static destruction
            pthread_atfork(&ContextCache::before_fork, &ContextCache::after_fork_parent,
                           &ContextCache::after_fork_child);
            return made;
        }();
        return *cache;
    }

    std::shared_ptr<TlsNative> find(const std::string& key) {
        std::map<std::string, Entry> dropped;
        std::shared_ptr<TlsNative> found;
        {
            MutexLock lk(mu_);
            if (forked_.exchange(false)) dropped.swap(entries_);
            auto it = entries_.find(key);
            if (it != entries_.end()) {
                it->second.used = ++clock_;
                found = it->second.native;
            }
        }
        return found;  // what was dropped is freed here, outside the lock
    }

    void add(const std::string& key, std::shared_ptr<TlsNative> native) {
        std::shared_ptr<TlsNative> evicted;
        MutexLock lk(mu_);
        if (entries_.size() >= kContextsKept && !entries_.count(key)) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.used < oldest->second.used) oldest = it;
            evicted = std::move(oldest->second.native);
            entries_.erase(oldest);
        }
        entries_[key] = {std::move(native), ++clock_};
    }  // the lock goes before `evicted`, so a context is never freed under it

private:
    struct Entry {
        std::shared_ptr<TlsNative> native;
        uint64_t used = 0;
    };

    // The lock is held over fork, so that the child finds it free and the map whole; the child
    // then makes its own contexts rather than offer its parent's sessions.
    static void before_fork() NO_THREAD_SAFETY_ANALYSIS { get().mu_.lock(); }
    static void after_fork_parent() NO_THREAD_SAFETY_ANALYSIS { get().mu_.unlock(); }
    static void after_fork_child() NO_THREAD_SAFETY_ANALYSIS {
        get().forked_.store(true);
        get().mu_.unlock();
    }

    static constexpr size_t kContextsKept = 32;
    Mutex mu_;
    std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
    uint64_t clock_ GUARDED_BY(mu_) = 0;
    std::atomic<bool> forked_{false};
};

// What identifies the file at a path as read: a file rewritten, replaced or given other rights
// since shows another identity. An unreadable path has one of its own.
void add_identity(std::string& key, const std::string& path) {
    key += path;
    key += '\0';
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        key += "missing " + std::to_string(errno);
    } else {
        for (long long part :
             {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
              static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
              static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
              static_cast<long long>(st.st_ctim.tv_nsec), static_cast<long long>(st.st_mode)}) {
            key += std::to_string(part);
            key += ',';
        }
    }
    key += '\0';
}

// The cache key of the settings: everything the OpenSSL context is made of (the name checked is
// set per connection, so it is not part of it).
std::string context_key(const TlsSettings& settings) {
    std::string key = settings.verify ? "verify\0" : "no-verify\0";
    for (const std::string* path : {&settings.cafile, &settings.certfile, &settings.keyfile}) {
        if (path->empty())
            key += "-\0";
        else
            add_identity(key, *path);
    }
    if (settings.cafile.empty()) {
        // The system's store: where the environment points, or the default and fallback files.
        for (const char* name :
             {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
            const char* value = std::getenv(name);
            key += value ? value : "-";
            key += '\0';
        }
        add_identity(key, X509_get_default_cert_file());
        add_identity(key, fallback_trust_bundle(X509_get_default_cert_file(), kKnownTrustBundles));
    }
    return key;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::make(const TlsSettings& settings, std::string& why,
                                             std::string& file, int& err) {
    err = 0;
    const std::string key = context_key(settings);
    ContextCache& cache = ContextCache::get();
    std::shared_ptr<TlsNative> native = cache.find(key);
    if (!native) {
        native = make_native(settings, why, file, err);
        if (!native) return nullptr;
        cache.add(key, native);
    }
    return std::shared_ptr<TlsContext>(new TlsContext(settings, std::move(native)));
}

TlsContext::~TlsContext() = default;

ssl_ctx_st* TlsContext::native() const { return native_->ctx; }

std::unique_ptr<TlsStream> TlsStream::make(std::shared_ptr<const TlsContext> context,
                                           std::unique_ptr<Stream>& lower, const std::string& host,
                                           std::string& why, const std::string& place) {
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
    // A session is offered only where it was made: the same place, the same name checked, the
    // same context (and so the same trust and the same client certificate).
    std::string session_key;
    if (ok && !place.empty()) {
        session_key = place + '\n' + name;
        if (SSL_SESSION* session = context->shared().take_session(session_key)) {
            ok = SSL_set_session(ssl, session) == 1;
            SSL_SESSION_free(session);  // the SSL holds its own reference
        }
    }
    if (!ok) {
        why = openssl_reason("cannot set up TLS");
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    std::unique_ptr<TlsStream> made(
        new TlsStream(std::move(context), std::move(lower), ssl, std::move(session_key)));
    SSL_set_ex_data(ssl, stream_index(), made.get());
    return made;
}

TlsStream::~TlsStream() {
    // A connection let go whole is done with, not cut short: OpenSSL would otherwise take its
    // session for a broken one and never resume it. One that failed is forgotten, as it should be.
    if (!broken_ && SSL_is_init_finished(ssl_) == 1)
        SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl_);
}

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
            broken_ = true;
            return errno == 0 ? IoStatus::kClosed : IoStatus::kError;
        default:
            ERR_clear_error();
            broken_ = true;
            errno = EPROTO;
            return IoStatus::kError;
    }
}

IoStatus TlsStream::read(uint8_t* buf, size_t cap, size_t& got) {
    got = 0;
    if (deferred_) {
        // What ended the last read's run of records, now that its bytes are taken.
        IoStatus st = *deferred_;
        deferred_.reset();
        errno = deferred_errno_;
        return st;
    }
    errno = 0;
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, buf, cap, &n);
    if (rc != 1) {
        IoStatus st = outcome(rc, true);
        read_starved_ = st == IoStatus::kWouldBlock && read_wants_ == POLLIN;
        return st;
    }
    got = n;
    read_wants_ = POLLIN;
    read_starved_ = false;
    // One record per SSL_read: every further one OpenSSL holds, read ahead, goes into the same
    // buffer now, so that a call takes what the read below brought, not a record of it.
    while (got < cap && SSL_has_pending(ssl_) == 1) {
        errno = 0;
        rc = SSL_read_ex(ssl_, buf + got, cap - got, &n);
        if (rc == 1) {
            got += n;
            continue;
        }
        IoStatus st = outcome(rc, true);
        if (st == IoStatus::kWouldBlock) {
            // A record is incomplete, or OpenSSL must write first: the next read waits for that.
            read_starved_ = read_wants_ == POLLIN;
        } else {
            // An end or a failure after bytes: those bytes first, the outcome on the next call.
            deferred_ = st;
            deferred_errno_ = errno;
        }
        break;
    }
    return IoStatus::kDone;
}

IoStatus TlsStream::write(const uint8_t* data, size_t len, size_t& put) {
    put = 0;
    // Records one after another until all of it is out or the stream below is full: the caller
    // hands over everything it has queued in one call.
    while (put < len) {
        errno = 0;
        size_t n = 0;
        int rc = SSL_write_ex(ssl_, data + put, len - put, &n);
        if (rc != 1) {
            IoStatus st = outcome(rc, false);
            // Bytes already written are the caller's news; a failure shows again on its next call.
            return put > 0 ? IoStatus::kDone : st;
        }
        put += n;
        write_wants_ = POLLOUT;
    }
    return IoStatus::kDone;
}

// OpenSSL's want says which way the stream below must move; that stream says what it polls for.
short TlsStream::events(bool writing) const {
    return lower_->events((writing ? write_wants_ : read_wants_) == POLLOUT);
}

bool TlsStream::buffered() const {
    return deferred_.has_value() || (!read_starved_ && SSL_has_pending(ssl_) == 1) ||
           lower_->buffered();
}

bool TlsStream::resumed() const { return SSL_session_reused(ssl_) == 1; }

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
    out.resumed = resumed();
    return out;
}

}  // namespace ldapc
