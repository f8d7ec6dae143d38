// Who am I? (RFC 4532): no request value; the response value is the authorization identity.
#pragma once

#include <string>

#include "features/extop/operation.hpp"

namespace ldapc {

inline constexpr std::string_view kWhoamiOid = "1.3.6.1.4.1.4203.1.11.3";

class WhoamiOperation final : public ExtendedOperation {
public:
    // `authzid` (may be null) receives the identity on success: "" when none was sent.
    explicit WhoamiOperation(std::string* authzid = nullptr) : authzid_(authzid) {}
    std::string_view oid() const override { return kWhoamiOid; }
    int parse(LDAP* ld, const LDAPMessage& response) override;

private:
    std::string* authzid_;
};

}  // namespace ldapc
