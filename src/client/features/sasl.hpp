// SASL binds (RFC 4513 5.2, RFC 4422) with Cyrus SASL: the exchange of bind requests and
// challenges on the session's first connection, and the security layer it may leave behind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/transport.hpp"

struct LDAP;
struct LDAPMessage;

namespace ldapc {

// The receive size this side announces for a security layer's buffers: what a server may send in
// one buffer, and so the most the layer ever holds of one.
inline constexpr size_t kSaslMaxBuffer = size_t{64} << 10;

// The bind's arguments; null texts are absent.
struct SaslBindArgs {
    const char* mechanism = nullptr;
    const char* user = nullptr;      // the authentication name
    const char* password = nullptr;
    const char* authzid = nullptr;   // the identity to act as, when another
    const char* realm = nullptr;
    // The strength of the security layer the mechanism may negotiate, past what TLS gives
    // already: -1 leaves it open (none over TLS, any in clear); 0 forbids a layer.
    int min_ssf = -1;
    int max_ssf = -1;
    // GSSAPI names the service after the server's canonical name, as the Kerberos tools do
    // (forward, then reverse lookup); false takes the host as given, unless it is an address.
    bool canonicalize = true;
    // The encoded [0] Controls element sent with every step (null: none); a secret, as the
    // rest of the bind is.
    const std::vector<uint8_t>* controls = nullptr;
    // When given, receives the server's final answer to the bind (its refusal, or the success
    // that ended it) for the caller to release; null when none came.
    LDAPMessage** response = nullptr;
};

// A mechanism name as RFC 4422 3.1 has it (1 to 20 of A-Z, 0-9, "-", "_"), lower case allowed:
// the name in upper case, or empty when it is not one.
std::string sasl_mechanism_name(std::string_view name);

// Runs the whole exchange within the deadline: the cache is flushed, requests other threads start
// meanwhile wait for its end, and a negotiated security layer wraps everything after it. Returns
// the result code with the session's error state set: the server's code when it refused,
// AUTH_UNKNOWN when Cyrus cannot do the mechanism (its text as the error text), PARAM_ERROR for
// bad arguments or a credential the mechanism needs and was not given, LOCAL_ERROR when the
// mechanism failed on this side, DECODING_ERROR for a challenge it could not read, SERVER_DOWN
// when the connection broke. The password is wiped from every buffer of this library that held
// it once the call returns.
int sasl_bind(LDAP* ld, const SaslBindArgs& args, const Deadline& deadline);

}  // namespace ldapc
