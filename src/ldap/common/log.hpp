// Messages to the "ldap" logger of Python's logging module.
#pragma once

#include "common/pyref.hpp"
#include "api.hpp"

#include <string>

namespace ldapmodule {

// Logs `text` on the "ldap" logger at WARNING, when that logger is enabled for it. The
// interpreter lock is held; an exception already set survives, and a failure to log is dropped.
void log_warning(const std::string& text);

// Logs each search continuation reference of the chain that the library could not follow, with
// the reason. References not followed because referrals are off are no news, and not logged.
void log_unfollowed_references(LDAP* ld, LDAPMessage* chain);

}  // namespace ldapmodule
