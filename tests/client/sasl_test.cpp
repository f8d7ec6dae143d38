// The encodings of SASL bind requests and responses and the mechanism names a bind accepts; and,
// when a server is named in the environment, the library's SASL binds and extended operations
// against it (see SaslLive below).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api.hpp"
#include "features/extop.hpp"
#include "features/sasl.hpp"
#include "hex.hpp"
#include "wire/protocol.hpp"

using namespace ldapc;

namespace {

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
