#include "operations/arguments.hpp"

#include <string>

namespace ldapmodule {

namespace {

// A parse format under the method's name, for the messages of its errors.
std::string format_for(const char* spec, const char* name) {
    return std::string(spec) + ":" + name;
}

}  // namespace

bool SaslBindArgs::parse(PyObject* args, PyObject* kwargs, const char* name) {
    static const char* const keywords[] = {"mechanism", "user", "password", "authzid", "realm",
                                           "min_ssf", "max_ssf", "canonicalize", nullptr};
    int canonicalize = 1;
    std::string format = format_for("O&|O&O&O&O&$O&O&p", name);
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                     text_converter, &mechanism, text_or_none_converter, &user,
                                     cstr_value_or_none_converter, &password,
                                     text_or_none_converter, &authzid, text_or_none_converter,
                                     &realm, ssf_converter, &options.min_ssf, ssf_converter,
                                     &options.max_ssf, &canonicalize))
        return false;
    options.canonicalize = canonicalize != 0;
    return true;
}

bool PasswdArgs::parse(PyObject* args, PyObject* kwargs, const char* name) {
    static const char* const keywords[] = {"user", "oldpw", "newpw", nullptr};
    std::string format = format_for("|O&O&O&", name);
    return PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                       optional_value_converter, &user, optional_value_converter,
                                       &oldpw, optional_value_converter, &newpw) != 0;
}

bool ExtopArgs::parse(PyObject* args, PyObject* kwargs, const char* name) {
    static const char* const keywords[] = {"oid", "value", nullptr};
    std::string format = format_for("O&|O&", name);
    return PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                       text_converter, &oid, optional_value_converter,
                                       &value) != 0;
}

}  // namespace ldapmodule
