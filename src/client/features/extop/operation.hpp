// Extended operations (RFC 4511 4.12): what every one has in common. Each operation is a
// descriptor (its OID, its request value, how its response reads); starting one, running one to
// its end and reading an answer taken apart from its request are written once, here, for all.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "wire/secret.hpp"

struct LDAP;
struct LDAPMessage;

namespace ldapc {

class ExtendedOperation {
public:
    virtual ~ExtendedOperation() = default;

    // The requestName: a numeric OID (checked before anything is sent).
    virtual std::string_view oid() const = 0;
    // The requestValue, or none. An operation whose value it encodes itself encodes it into
    // `scratch`, which outlives the send and is wiped with it.
    virtual std::optional<std::string_view> value(SecretBytes& scratch) const {
        (void)scratch;
        return std::nullopt;
    }
    // Whether the request carries a credential: the encoded message is then wiped once sent.
    virtual bool secret() const { return false; }
    // Reads a successful ExtendedResponse (its name and value are views into the message):
    // LDAP_SUCCESS, or a code with the session's error state set.
    virtual int parse(LDAP* ld, const LDAPMessage& response) = 0;
};

// Sends the request, with `controls` (the encoded [0] Controls element, null for none): its
// message id, or -1 with the session's error set.
int start_extended(LDAP* ld, const ExtendedOperation& op,
                   const std::vector<uint8_t>* controls = nullptr);
// Reads an answer (a chain ending with its final result) into the operation: the result code,
// with the session's error state set.
int read_extended(LDAP* ld, const LDAPMessage* chain, ExtendedOperation& op);
// Sends the request, waits for its whole answer and reads it: the result code, with the
// session's error state set.
int run_extended(LDAP* ld, ExtendedOperation& op, const std::vector<uint8_t>* controls = nullptr);

}  // namespace ldapc
