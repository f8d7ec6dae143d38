// Any extended operation the caller names by its numeric OID: the request value as given, the
// response's name and value handed back as they came.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/extop/operation.hpp"

namespace ldapc {

class GenericExtendedOperation final : public ExtendedOperation {
public:
    // `name` and `value_out` (each may be null) are reset here and receive the response's name
    // and value on success.
    GenericExtendedOperation(std::string_view oid, std::optional<std::string_view> value,
                             std::optional<std::string>* name = nullptr,
                             std::optional<std::string>* value_out = nullptr);
    std::string_view oid() const override { return oid_; }
    std::optional<std::string_view> value(SecretBytes&) const override { return value_; }
    int parse(LDAP* ld, const LDAPMessage& response) override;

private:
    std::string_view oid_;
    std::optional<std::string_view> value_;
    std::optional<std::string>* name_;
    std::optional<std::string>* value_out_;
};

}  // namespace ldapc
