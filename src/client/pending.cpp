// Calls whose machinery has not landed yet: each answers as a session without that facility would.
#include <cerrno>

#include "api.hpp"
#include "session.hpp"

LDAPFiltDesc* ldap_ufn_setfilter(LDAP*, const char*) {
    errno = ENOSYS;
    return nullptr;
}
void ldap_ufn_setprefix(LDAP*, const char*) {}
int ldap_ufn_search_s(LDAP* ld, const char*, char**, int, LDAPMessage** res) {
    if (res) *res = nullptr;
    ldapc::set_error(ld, LDAP_NO_SUCH_OBJECT, "user-friendly name searches are not available yet");
    return LDAP_NO_SUCH_OBJECT;
}
