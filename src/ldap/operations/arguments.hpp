// The arguments of the operations that both surfaces run (Connection's blocking methods and
// ldap.aio's pump), each parsed by one parser under the calling method's own name, so that both
// take the same arguments and say the same in their errors. They point into the Python objects
// passed: they live no longer than the call that parsed them.
#pragma once

#include "common/pyref.hpp"
#include "convert/controls.hpp"
#include "convert/values.hpp"
#include "api.hpp"

namespace ldapmodule {

// The keywords every operation of both surfaces takes past its own: controls=() and
// response=False (an ldap.Result for the answer).
struct ControlOptions {
    ControlsArg controls;
    int response = 0;
    // Whether the answer needs the final message: the start call and ldap_finish then.
    bool finishes() const { return controls.given() || response; }
};

// sasl_bind(mechanism, user=None, password=None, authzid=None, realm=None, *, min_ssf=None,
// max_ssf=None, canonicalize=True, controls=(), response=False)
struct SaslBindArgs {
    TextArg mechanism{"mechanism"}, user{"user"}, authzid{"authzid"}, realm{"realm"};
    ValueArg password{"password"};
    LDAPSaslOptions options;  // its controls point into `control`
    ControlOptions control;
    bool parse(PyObject* args, PyObject* kwargs, const char* name);
};

// passwd(user=None, oldpw=None, newpw=None, *, controls=(), response=False)
struct PasswdArgs {
    OptionalValue user, oldpw, newpw;
    ControlOptions control;
    bool parse(PyObject* args, PyObject* kwargs, const char* name);
    // With a new password given the server makes none up, and the answer is None.
    bool sets_password() const { return newpw.data != nullptr; }
};

// extop(oid, value=None, *, controls=(), response=False)
struct ExtopArgs {
    TextArg oid{"oid"};
    OptionalValue value;
    ControlOptions control;
    bool parse(PyObject* args, PyObject* kwargs, const char* name);
};

}  // namespace ldapmodule
