// Opening, protecting and publishing the session's connections.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/tls.hpp"
#include "net/transport.hpp"
#include "session/connection.hpp"

struct LDAP;

namespace ldapc {

// Adds the TLS layer to a connection no other thread reads yet, and runs the handshake until the
// deadline. 0, or the code (SERVER_DOWN, TIMEOUT, USER_CANCELLED) with OpenSSL's reason in `why`.
int handshake_on(Connection* conn, std::shared_ptr<const TlsContext> context,
                 const Deadline& deadline, std::string& why);

// The session's TLS context, made from its settings at the first call that needs one. Null with
// `why` when the settings cannot be used.
std::shared_ptr<const TlsContext> session_tls_context(LDAP* ld, std::string& why);

// StartTLS on the session's first connection (RFC 4511 4.14, RFC 4513 3): the extended request,
// then the handshake. Returns the result code: the server's refusal (the connection stays as it
// was), SERVER_DOWN for a failed handshake (the connection is unusable), OPERATIONS_ERROR when TLS
// is on already or other operations are outstanding.
int start_tls(LDAP* ld, const Deadline& deadline);

// StartTLS on a connection no other thread can see yet (one being set up for a referral).
int private_start_tls(LDAP* ld, Connection* conn, const Deadline& deadline, std::string& why);
// The TLS handshake on a connection no other thread can see yet, the layer added on success.
int private_handshake(LDAP* ld, Connection* conn, const Deadline& deadline, std::string& why);

// Why a connection could not be set up: the result code, and whether the connect itself failed
// (then with its errno) or the TLS handshake after it.
struct SetupFailure {
    int code = 0;
    bool at_connect = false;
    int err = 0;
};

// Gives the TLS context for a handshake (null with `why` when there is none to be had).
using ContextSource = std::function<std::shared_ptr<const TlsContext>(std::string& why)>;

// Connects to `where` and, for an ldaps endpoint, adds TLS with the context `context` gives
// (asked for only then), within the deadline. Null with `failure` (and `why`) set. The connection
// belongs to no session yet.
std::unique_ptr<Connection> connect_endpoint(const Endpoint& where, const ContextSource& context,
                                             const Deadline& deadline, SetupFailure& failure,
                                             std::string& why);

// The deadline of a set-up step starting now: the open's timeout from now, or `also` when that
// comes first.
Deadline setup_deadline(LDAP* ld, const Deadline& also = std::nullopt);
// Connects to `where` and sets the connection up as the session's settings ask: TLS for an ldaps
// endpoint, and StartTLS for an ldap one when the session is protected. Null with `failure` (and
// `why`) set; nothing is published.
std::unique_ptr<Connection> open_connection(LDAP* ld, const Endpoint& where,
                                            const Deadline& deadline, int& failure,
                                            std::string& why);
// Makes a connection set up privately one of the session's; null (the connection released) when
// the session has closed meanwhile.
Connection* publish_connection(LDAP* ld, std::unique_ptr<Connection> conn);
// The TLS details of the connection ldap_open made; false when it has no TLS layer.
bool tls_details(LDAP* ld, TlsDetails& details);
// The connection ldap_open made, or null when the session has none left.
Connection* first_connection(LDAP* ld);
// The session's usable connection to `where`, if it has one with the protection the session
// needs now (TLS, or a local socket, once the session is protected).
Connection* find_connection(LDAP* ld, const Endpoint& where);

}  // namespace ldapc
