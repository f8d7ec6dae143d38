/*
 * Turns the Python arguments of the SASL bind, password change and extended operation calls into
 * C++ fields, using one format string and one keyword table per call. Table entries and format
 * units pair up by position, as do the converter and target pointers after them, so a new argument
 * must be added at the same place in all three. A false return leaves the Python exception set,
 * and fields converted before the failure may already be filled.
 */
#include "operations/arguments.hpp"

#include <string>

namespace ldapmodule {

namespace {

// A parse format under the method's name, for the messages of its errors.
std::string format_for(const char* spec, const char* name) {
    // CPython takes the text after the colon as the function name in its errors: "O&|O&$O&p" with
    // name "f" gives "O&|O&$O&p:f".
    return std::string(spec) + ":" + name;
}

}  // namespace

bool SaslBindArgs::parse(PyObject* args, PyObject* kwargs, const char* name) {
    static const char* const keywords[] = {"mechanism", "user", "password", "authzid", "realm",
                                           "min_ssf", "max_ssf", "canonicalize", "controls",
                                           "response", nullptr};
    // The "p" unit writes a whole int, so a local takes it before the conversion below; 1 stands
    // when the caller omits the argument.
    int canonicalize = 1;
    // Only mechanism is required; the five arguments after "$", from min_ssf on, are accepted by
    // keyword only.
    std::string format = format_for("O&|O&O&O&O&$O&O&pO&p", name);
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                     text_converter, &mechanism, text_or_none_converter, &user,
                                     cstr_value_or_none_converter, &password,
                                     text_or_none_converter, &authzid, text_or_none_converter,
                                     &realm, ssf_converter, &options.min_ssf, ssf_converter,
                                     &options.max_ssf, &canonicalize, controls_converter,
                                     &control.controls, &control.response))
        return false;
    options.canonicalize = canonicalize != 0;
    // Taken only after parsing, since the converter fills control.controls; options does not own
    // the result, so control must outlive its use.
    options.controls = control.controls.get();
    return true;
}

bool PasswdArgs::parse(PyObject* args, PyObject* kwargs, const char* name) {
    static const char* const keywords[] = {"user", "oldpw", "newpw", "controls", "response",
                                           nullptr};
    // Everything is optional here, so an omitted argument leaves its field as it was before the
    // call.
    std::string format = format_for("|O&O&O&$O&p", name);
    return PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                       optional_value_converter, &user, optional_value_converter,
                                       &oldpw, optional_value_converter, &newpw,
                                       controls_converter, &control.controls,
                                       &control.response) != 0;
}

bool ExtopArgs::parse(PyObject* args, PyObject* kwargs, const char* name) {
    static const char* const keywords[] = {"oid", "value", "controls", "response", nullptr};
    std::string format = format_for("O&|O&$O&p", name);
    return PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                       text_converter, &oid, optional_value_converter, &value,
                                       controls_converter, &control.controls,
                                       &control.response) != 0;
}

}  // namespace ldapmodule
