// The module's side of ldap.filter and ldap.dn: escaping, building filters, parsing, joining and
// normalising DNs, each a thin call into the library's grammar. Private names (underscored); the
// Python modules ldap.filter and ldap.dn are their public, typed front.
#pragma once

#include "common/pyref.hpp"

namespace ldapmodule {

extern PyMethodDef text_tool_functions[];

}  // namespace ldapmodule
