// Cancel (RFC 3909): asks the server to end an operation still running, which then answers
// CANCELED; the Cancel's own answer has no value.
//   cancelRequestValue ::= SEQUENCE { cancelID MessageID }
#pragma once

#include <string>
#include <vector>

#include "features/controls/oids.hpp"
#include "features/extop/operation.hpp"
#include "wire/codes.hpp"

namespace ldapc {

std::vector<uint8_t> encode_cancel_value(int msgid);

class CancelOperation final : public ExtendedOperation {
public:
    explicit CancelOperation(int msgid);
    std::string_view oid() const override { return LDAP_EXOP_CANCEL; }
    std::optional<std::string_view> value(SecretBytes&) const override { return value_; }
    int parse(LDAP*, const LDAPMessage&) override { return LDAP_SUCCESS; }

private:
    std::string value_;
};

}  // namespace ldapc
