// Following referrals: version 2 (code 9 with "Referral:" lines in the text), version 3 (code 10
// with its URLs) and search continuation references.
#pragma once

#include <string>
#include <vector>

#include "wire/ber.hpp"
#include "wire/protocol.hpp"
#include "net/transport.hpp"
#include "syntax/url.hpp"

struct LDAP;

namespace ldapc {

struct Chase;
struct Connection;

// Where a URL points: its scheme's TLS and Unix socket, and the port (`port`, when the URL names
// none and it is positive, else the scheme's default).
Endpoint endpoint_of(const LdapUrl& url, int port);

// The session's connection to `where`: one it has, or a new one that it opens, protects as the
// session's TLS rules ask, owns and binds with the rebind procedure's credentials (anonymously
// when none is set). Null with `failure` set, and `reason` (when given) saying why.
Connection* server_connection(LDAP* ld, const Endpoint& where, const Deadline& deadline,
                              int& failure, std::string* reason = nullptr);

// The request `op_bytes` made again for the server a URL names: with the URL's DN when it has one
// and, for a search, the URL's scope and filter when it gives them (a continuation reference
// without a scope turns a one-level search into a base search, as RFC 4511 says).
bool retarget_request(const std::vector<uint8_t>& op_bytes, const std::string& url,
                      bool from_reference, ber::Encoder& out, std::string& why);

// Follows one referral: finds or opens the connection to the server a URL names (binding there with
// the rebind procedure's credentials, or anonymously), and sends the request there as a child of
// its root. Runs without the session lock; a failure is counted against the root.
void follow_referral(LDAP* ld, Chase chase, const Deadline& deadline);

}  // namespace ldapc
