/*
 * Copies a response's name and value into optionals the caller owns, which the constructor has
 * already emptied.
 */
#include "features/extop/generic.hpp"

#include "wire/protocol.hpp"

namespace ldapc {

GenericExtendedOperation::GenericExtendedOperation(std::string_view oid,
                                                   std::optional<std::string_view> value,
                                                   std::optional<std::string>* name,
                                                   std::optional<std::string>* value_out)
    : oid_(oid), value_(value), name_(name), value_out_(value_out) {
    if (name_) name_->reset();
    if (value_out_) value_out_->reset();
}

int GenericExtendedOperation::parse(LDAP*, const LDAPMessage& response) {
    // A field the server left out stays empty, which keeps it distinct from one sent with zero
    // length.
    if (name_ && response.response_name) name_->emplace(*response.response_name);
    if (value_out_ && response.response_value) value_out_->emplace(*response.response_value);
    return LDAP_SUCCESS;
}

}  // namespace ldapc
