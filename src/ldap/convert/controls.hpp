// Controls between Python and the library: the request controls a call is given (controls=, a
// sequence of ldap.controls.Control), the response controls of a message as ldap.controls
// objects, and what the response=True forms and result_ext answer (ldap.Result, with the
// references not followed as ldap.Referral). The Python classes live in ldap/controls.py; the
// values' BER is the library's (the module functions _control_value and _decode_control).
#pragma once

#include "common/pyref.hpp"
#include "module/state.hpp"
#include "api.hpp"

#include <vector>

namespace ldapmodule {

// The controls of one call: views of the Python objects, which it holds, for the call only.
struct ControlsArg {
    std::vector<PyRef> held;
    std::vector<LDAPControl> views;
    bool given() const { return !views.empty(); }
    LDAPControls get() const { return LDAPControls(views.data(), views.size()); }
};
// "O&" converter into a ControlsArg: a sequence of ldap.controls.Control (None: none). Anything
// else in it is a TypeError naming its position and type.
int controls_converter(PyObject* obj, void* out);

// The keywords that the methods with positional-only arguments take: controls= always, and
// response= where `response` is not null. Any other keyword is a TypeError under the method's
// name. kwargs may be null.
bool parse_control_keywords(PyObject* kwargs, const char* name, ControlsArg* controls,
                            bool* response);

// The response controls of one message as a list of ldap.controls objects (null message: an
// empty list); null with the exception set, DECODING_ERROR for a value that does not decode.
PyObject* message_controls(LDAP* ld, const LDAPMessage* msg);
// The same for controls the library read (views that must live for the call).
PyObject* controls_to_list(const std::vector<LDAPControl>& found);
// The search continuation references of a chain, each an ldap.Referral(urls, error).
PyObject* chain_referrals(ModuleState* state, LDAP* ld, LDAPMessage* chain);
// ldap.Result(type, data, msgid, controls, referrals); referrals null for an empty list. Borrows
// its arguments.
PyObject* make_result(ModuleState* state, int type, PyObject* data, int msgid,
                      PyObject* controls, PyObject* referrals);
// The ldap.Result of an operation's final message `final` (not null), with `data`.
PyObject* final_result(ModuleState* state, LDAP* ld, LDAPMessage* final, PyObject* data,
                       int msgid);
// Raises the exception of this thread's failure on the session, as LDAPerror does, with the
// controls of `final` (when it is not null and has some) under "controls". Always null.
PyObject* LDAPerror_final(LDAP* ld, const LDAPMessage* final);
// Puts `controls` (a list; nothing when empty) under "controls" in the value dictionary of the
// ldap.error being raised. Always null.
PyObject* attach_controls(PyObject* controls);

// The module functions: _control_value(kind, ...) -> bytes, _decode_control(oid, value).
PyObject* control_value(PyObject* module, PyObject* args);
PyObject* decode_control(PyObject* module, PyObject* args);
extern const char control_value_doc[], decode_control_doc[];

}  // namespace ldapmodule
