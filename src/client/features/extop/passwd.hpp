// Password Modify (RFC 3062): a request value that carries passwords, so it is held only in a
// SecretBytes and the sent message is wiped; the response may carry a password the server made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/extop/operation.hpp"

namespace ldapc {

inline constexpr std::string_view kPasswdModifyOid = "1.3.6.1.4.1.4203.1.11.1";

// PasswdModifyRequestValue: SEQUENCE { userIdentity [0], oldPasswd [1], newPasswd [2] }, each
// OPTIONAL (null: absent).
SecretBytes encode_passwd_value(const std::string_view* user, const std::string_view* oldpw,
                                const std::string_view* newpw);
// PasswdModifyResponseValue: SEQUENCE { genPasswd [0] OPTIONAL }. False when it does not decode.
bool decode_passwd_value(std::string_view value, std::optional<std::string_view>& generated);

class PasswdModifyOperation final : public ExtendedOperation {
public:
    // `generated` (may be null) is reset here and receives the password the server made, if any.
    PasswdModifyOperation(std::optional<std::string_view> user,
                          std::optional<std::string_view> oldpw,
                          std::optional<std::string_view> newpw,
                          std::optional<std::string>* generated = nullptr);
    std::string_view oid() const override { return kPasswdModifyOid; }
    std::optional<std::string_view> value(SecretBytes& scratch) const override;
    bool secret() const override { return true; }
    int parse(LDAP* ld, const LDAPMessage& response) override;

private:
    std::optional<std::string_view> user_, oldpw_, newpw_;
    std::optional<std::string>* generated_;
};

}  // namespace ldapc
