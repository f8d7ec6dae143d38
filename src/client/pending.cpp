// Calls whose machinery has not landed yet: each answers as a session without that facility would.
#include <cerrno>

#include "api.hpp"
#include "session.hpp"

int ldap_enable_cache(LDAP*, long, long) { return 0; }
void ldap_disable_cache(LDAP*) {}
void ldap_set_cache_options(LDAP*, unsigned long) {}
void ldap_destroy_cache(LDAP*) {}
void ldap_flush_cache(LDAP*) {}
void ldap_uncache_entry(LDAP*, const char*) {}
void ldap_uncache_request(LDAP*, int) {}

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
