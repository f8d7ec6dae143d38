/*
 * Copies the authorization identity out of the response, as an empty string when no value came.
 */
#include "features/extop/whoami.hpp"

#include "wire/protocol.hpp"

namespace ldapc {

int WhoamiOperation::parse(LDAP*, const LDAPMessage& response) {
    if (authzid_) *authzid_ = std::string(response.response_value.value_or(std::string_view()));
    return LDAP_SUCCESS;
}

}  // namespace ldapc
