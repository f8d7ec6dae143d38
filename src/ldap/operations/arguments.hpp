// The arguments of the operations that both surfaces run (Connection's blocking methods and
// ldap.aio's pump), each parsed by one parser under the calling method's own name, so that both
// take the same arguments and say the same in their errors. They point into the Python objects
// passed: they live no longer than the call that parsed them.
#pragma once

#include "common/pyref.hpp"
#include "convert/values.hpp"
#include "api.hpp"

namespace ldapmodule {

// sasl_bind(mechanism, user=None, password=None, authzid=None, realm=None, *, min_ssf=None,
// max_ssf=None, canonicalize=True)
struct SaslBindArgs {
    TextArg mechanism{"mechanism"}, user{"user"}, authzid{"authzid"}, realm{"realm"};
    ValueArg password{"password"};
    LDAPSaslOptions options;
    bool parse(PyObject* args, PyObject* kwargs, const char* name);
};

// passwd(user=None, oldpw=None, newpw=None)
struct PasswdArgs {
    OptionalValue user, oldpw, newpw;
    bool parse(PyObject* args, PyObject* kwargs, const char* name);
    // With a new password given the server makes none up, and the answer is None.
    bool sets_password() const { return newpw.data != nullptr; }
};

// extop(oid, value=None)
struct ExtopArgs {
    TextArg oid{"oid"};
    OptionalValue value;
    bool parse(PyObject* args, PyObject* kwargs, const char* name);
};

}  // namespace ldapmodule
