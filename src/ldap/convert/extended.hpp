// The answers of the extended operations as Python gets them, on both surfaces: the blocking
// methods convert what the library's blocking call filled in; ldap.aio's pump reads the chain
// that answered a started request with the library's parse call and converts it the same way.
#pragma once

#include "common/pyref.hpp"
#include "api.hpp"

#include <optional>
#include <string>

namespace ldapmodule {

// Who am I?: the authorization identity as str.
PyObject* whoami_value(const std::string& authzid);
// Password Modify: the password the server made up, as bytes, or None; None whenever the caller
// gave the new password. The library's copy of the password is wiped here.
PyObject* passwd_value(std::optional<std::string>& generated, bool sets_password);
// Any other: (name as str or None, value as bytes or None).
PyObject* extended_pair(const std::optional<std::string>& name,
                        const std::optional<std::string>& value);

// Reads the chain that answered a started request and converts it as above: null with the
// exception set. The chain stays the caller's.
using AnswerReader = PyObject* (*)(LDAP* ld, LDAPMessage* chain);
PyObject* read_whoami(LDAP* ld, LDAPMessage* chain);
PyObject* read_extop(LDAP* ld, LDAPMessage* chain);
// Password Modify's reader, by whether the caller gave the new password.
AnswerReader passwd_reader(bool sets_password);

}  // namespace ldapmodule
