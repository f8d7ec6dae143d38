// The module's side of ldap.ldif.read: the library's quick reader of content records, turned
// into Entry tuples one chunk at a time. Private (underscored); ldap.ldif drives it and reads
// what it leaves with its own, fuller reader.
#pragma once

#include "common/pyref.hpp"

namespace ldapmodule {

extern PyMethodDef ldif_reader_functions[];

}  // namespace ldapmodule
