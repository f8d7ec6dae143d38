/*
 * Checks where a TLS client takes its trusted authorities from: the bundle chosen when the default
 * file is absent, and the store a context holds while SSL_CERT_FILE is set. The fixture gives its
 * tests a scratch directory, in which one helper writes a certificate file and another only names
 * a path. The last test builds a real context and inspects its store, which it can do by count
 * because the authority written there is a single certificate.
 */
#include "net/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A self-signed authority, for a store whose contents the test can count.
constexpr const char* kAuthority = R"(-----BEGIN CERTIFICATE-----
MIIBkzCCATmgAwIBAgIUfdbEFHskenLT0gsF75ts4m6sUNMwCgYIKoZIzj0EAwIw
HjEcMBoGA1UEAwwTVHJ1c3Qgc3RvcmUgdGVzdCBDQTAgFw0yNjEyMjExMTQyMjla
GA8yMTI2MTEyNzExNDIyOVowHjEcMBoGA1UEAwwTVHJ1c3Qgc3RvcmUgdGVzdCBD
QTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABMUn6TFCsD7GKZEvLB5fih0V3YbX
1sdsCQxrf3Q3JrT4bS7oxTCNTW4XdpijNZOacwM8EOF8TFF9CFAXr0ibFNmjUzBR
MB0GA1UdDgQWBBQ1EJJiFLM4J6PVieHsPfGppCwYAzAfBgNVHSMEGDAWgBQ1EJJi
FLM4J6PVieHsPfGppCwYAzAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gA
MEUCIQCEwK/rDxWV2KdnB+0xKJavT1wisYBOCpE4g8Y4cblMzwIgNyt3WckPwFyT
eW0fQE39u6g8I+BIoS8IUcQz1Zjj+hc=
-----END CERTIFICATE-----
)";

class TrustStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's directory.
        dir_ = fs::temp_directory_path() / ("ldapc-trust-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string file(const std::string& name, const std::string& text = kAuthority) const {
        const fs::path path = dir_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a caller can open the path.
        std::ofstream(path) << text;
        return path.string();
    }
    // Creates nothing: the path lies in the scratch directory, so it stays absent unless a test
    // writes that name.
    std::string missing(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(TrustStore, FallsBackToTheFirstKnownBundleThatExists) {
    const std::string fedora = file("ca-bundle.crt");
    const std::string alpine = file("ca-certificates.crt");
    struct Case {
        std::string default_file;
        std::vector<std::string> known;
        std::string expected;
    };
    // Both orders of the two existing bundles are tried, so the list's order must decide:
    // {debian.crt (absent), fedora, alpine} gives fedora, {alpine, fedora} gives alpine.
    const Case cases[] = {
        // This libssl's own default is there: nothing more is loaded.
        {file("own-cert.pem"), {fedora}, ""},
        // Debian's libssl on Fedora: its /usr/lib/ssl/cert.pem is missing.
        {missing("cert.pem"), {missing("debian.crt"), fedora, alpine}, fedora},
        {missing("cert.pem"), {alpine, fedora}, alpine},
        {"", {missing("a"), alpine}, alpine},
        // Nowhere at all: OpenSSL's defaults stand, and verification fails as it did.
        {missing("cert.pem"), {missing("a"), missing("b")}, ""},
        {missing("cert.pem"), {}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ldapc::fallback_trust_bundle(c.default_file, c.known), c.expected)
            << c.default_file;
    }
}

TEST(KnownTrustBundles, NameEachDistributionsBundle) {
    for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
        EXPECT_NE(std::find(ldapc::kKnownTrustBundles.begin(), ldapc::kKnownTrustBundles.end(), path),
                  ldapc::kKnownTrustBundles.end())
            << path;
    }
}

// A store the user names through OpenSSL's variable is the one used, with nothing added to it.
TEST_F(TrustStore, TheNamedStoreAloneWhenSslCertFileIsSet) {
    const std::string named = file("named.pem");
    const char* was = std::getenv("SSL_CERT_FILE");
    // Copied before setenv, which may invalidate the pointer from getenv; afterwards that pointer
    // is only tested for null.
    const std::string saved = was ? was : "";
    ::setenv("SSL_CERT_FILE", named.c_str(), 1);
    std::string why, at;
    int err = 0;
    auto context = ldapc::TlsContext::make(ldapc::TlsSettings{}, why, at, err);
    // Restored ahead of the assertions, since a failing ASSERT returns at once and would leave the
    // variable set for later tests.
    if (was) ::setenv("SSL_CERT_FILE", saved.c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(context) << why;
    // The get0 calls lend pointers that the context's store owns, so nothing here is freed.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context->native()));
    ASSERT_EQ(sk_X509_OBJECT_num(objects), 1);
    X509* loaded = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, 0));
    // Null would mean the entry is not a certificate, such as a revocation list.
    ASSERT_NE(loaded, nullptr);
    char name[128];
    X509_NAME_oneline(X509_get_subject_name(loaded), name, sizeof name);
    EXPECT_STREQ(name, "/CN=Trust store test CA");
}

}  // namespace
