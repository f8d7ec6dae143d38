// TLS (1.2 or newer) with OpenSSL, as a stream layered on another stream: every byte of it is read
// from and written to the stream below. Knows nothing of LDAP: the session decides when to start
// it (ldaps at connect, StartTLS later).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/stream.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace ldapc {

// What the application asked for. Empty files mean none: no cafile is the system's trust store.
struct TlsSettings {
    std::string cafile;
    std::string certfile;
    std::string keyfile;
    bool verify = true;
    std::string server_name;  // the name checked and sent in SNI; empty: the host connected to
};

// The settings made into an OpenSSL context, once per session; shared by its connections.
class TlsContext {
public:
    // Null with `why` (and the file at fault in `file`) when a file cannot be used.
    static std::shared_ptr<TlsContext> make(const TlsSettings& settings, std::string& why,
                                            std::string& file, int& err);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    const TlsSettings& settings() const { return settings_; }
    ssl_ctx_st* native() const { return ctx_; }

private:
    TlsContext(TlsSettings settings, ssl_ctx_st* ctx) : settings_(std::move(settings)), ctx_(ctx) {}
    TlsSettings settings_;
    ssl_ctx_st* ctx_;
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
};

class TlsStream final : public Stream {
public:
    // Layers TLS over `lower` towards `host` (a name or an address literal), taking `lower` over.
    // Null with `why`, and `lower` left as it was, when OpenSSL cannot even begin.
    static std::unique_ptr<TlsStream> make(std::shared_ptr<const TlsContext> context,
                                           std::unique_ptr<Stream>& lower, const std::string& host,
                                           std::string& why);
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

private:
    TlsStream(std::shared_ptr<const TlsContext> context, std::unique_ptr<Stream> lower, ssl_st* ssl)
        : context_(std::move(context)), lower_(std::move(lower)), ssl_(ssl) {}
    IoStatus outcome(int rc, bool reading);

    std::shared_ptr<const TlsContext> context_;
    std::unique_ptr<Stream> lower_;
    ssl_st* ssl_;
    // Which way OpenSSL needs the stream below to move before the last call that would block can
    // go on, per direction of the call (a read may need to write): POLLIN or POLLOUT.
    short read_wants_ = POLLIN;
    short write_wants_ = POLLOUT;
};

}  // namespace ldapc
