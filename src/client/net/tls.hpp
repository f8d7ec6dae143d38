// TLS (1.2 or newer) with OpenSSL, as a stream layered on another stream: every byte of it is read
// from and written to the stream below. Knows nothing of LDAP: the session decides when to start
// it (ldaps at connect, StartTLS later).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/stream.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace ldapc {

struct TlsNative;  // an OpenSSL context and the sessions it may resume (tls.cpp)

// What the application asked for. Empty files mean none: no cafile is the system's trust store.
struct TlsSettings {
    std::string cafile;
    std::string certfile;
    std::string keyfile;
    bool verify = true;
    std::string server_name;  // the name checked and sent in SNI; empty: the host connected to
};

// The settings made into an OpenSSL context. The OpenSSL context itself is made once per process
// for each set of settings and files (the files' identity: path, size, times, inode), so that
// every session, referral and pool with the same settings shares it, its authorities parsed once,
// and a connection may resume a session of an earlier one to the same server. A file changed
// since is read again. A child process after fork starts with none of its parent's.
class TlsContext {
public:
    // Null with `why` (and the file at fault in `file`) when a file cannot be used.
    static std::shared_ptr<TlsContext> make(const TlsSettings& settings, std::string& why,
                                            std::string& file, int& err);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    const TlsSettings& settings() const { return settings_; }
    ssl_ctx_st* native() const;
    TlsNative& shared() const { return *native_; }

private:
    TlsContext(TlsSettings settings, std::shared_ptr<TlsNative> native)
        : settings_(std::move(settings)), native_(std::move(native)) {}
    TlsSettings settings_;
    std::shared_ptr<TlsNative> native_;
};

// The bundle of authorities to load beside OpenSSL's defaults when `default_file` (OpenSSL's
// built-in cert.pem) cannot be read: the first readable of `known`, or empty when the default
// file is there or none of them is. A libssl built for one distribution's layout (a wheel carries
// Debian's, whose directory is /usr/lib/ssl) finds nothing at its default on another's.
std::string fallback_trust_bundle(const std::string& default_file,
                                  const std::vector<std::string>& known);

// Where Linux distributions keep the system's bundle: Debian, Ubuntu and Alpine; Fedora and RHEL
// (both names); openSUSE; Alpine's and Arch's short name.
extern const std::vector<std::string> kKnownTrustBundles;

// What a TLS connection negotiated, for the application.
struct TlsDetails {
    std::string version;  // "TLSv1.3"
    std::string cipher;
    std::string peer;     // the server certificate's subject, RFC 4514 form
    bool verified = false;
    int cipher_bits = 0;  // the cipher's strength, as a SASL external security factor
    std::string own;      // this side's certificate's subject, when it showed one
    bool resumed = false; // the handshake resumed an earlier connection's session
};

class TlsStream final : public Stream {
public:
    // Layers TLS over `lower` towards `host` (a name or an address literal), taking `lower` over.
    // Null with `why`, and `lower` left as it was, when OpenSSL cannot even begin. `place` names
    // where the stream goes (host and port): a later stream to the same place, with the same
    // context and name checked, offers the session this one was given. Empty: none is kept.
    static std::unique_ptr<TlsStream> make(std::shared_ptr<const TlsContext> context,
                                           std::unique_ptr<Stream>& lower, const std::string& host,
                                           std::string& why, const std::string& place = {});
    ~TlsStream() override;

    // One step of the handshake, without blocking: kDone once it is complete, kWouldBlock for
    // events(), kError with `why` (OpenSSL's reason, the verification's first) when it failed.
    IoStatus handshake_step(std::string& why);

    IoStatus read(uint8_t* buf, size_t cap, size_t& got) override;
    IoStatus write(const uint8_t* data, size_t len, size_t& put) override;
    // What the stream below must wait for so that OpenSSL can go on the way it last asked to.
    short events(bool writing) const override;
    // Bytes OpenSSL holds (decrypted, or read ahead), or the stream below holds.
    bool buffered() const override;
    int fd() const override { return lower_->fd(); }
    void shutdown() override { lower_->shutdown(); }

    TlsDetails details() const;
    // Whether the handshake resumed a session rather than making a new one.
    bool resumed() const;
    // Where a session the server gives this stream is kept: empty for nowhere.
    const std::string& session_key() const { return session_key_; }

private:
    TlsStream(std::shared_ptr<const TlsContext> context, std::unique_ptr<Stream> lower, ssl_st* ssl,
              std::string session_key)
        : context_(std::move(context)),
          lower_(std::move(lower)),
          ssl_(ssl),
          session_key_(std::move(session_key)) {}
    IoStatus outcome(int rc, bool reading);

    std::shared_ptr<const TlsContext> context_;
    std::unique_ptr<Stream> lower_;
    ssl_st* ssl_;
    std::string session_key_;
    // The last read stopped because OpenSSL needed more bytes from below: whatever it holds is
    // part of a record, which no read can give before the descriptor is readable.
    bool read_starved_ = false;
    bool broken_ = false;  // a read or write failed: the session is not to be resumed
    // What stopped a read's run of records after it had bytes to give: for the next read.
    std::optional<IoStatus> deferred_;
    int deferred_errno_ = 0;
    // Which way OpenSSL needs the stream below to move before the last call that would block can
    // go on, per direction of the call (a read may need to write): POLLIN or POLLOUT.
    short read_wants_ = POLLIN;
    short write_wants_ = POLLOUT;
};

}  // namespace ldapc
