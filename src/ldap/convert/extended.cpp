/*
 * Makes the Python result of the extended operations from what the library parsed. The read
 * functions parse a chain, raise the session's error if that fails, and otherwise hand the strings
 * to the same value functions that serve callers with an already parsed answer.
 */
#include "convert/extended.hpp"

#include "convert/values.hpp"
#include "module/errors.hpp"
#include "wire/secret.hpp"

namespace ldapmodule {

PyObject* whoami_value(const std::string& authzid) {
    return text_to_str(authzid.data(), static_cast<Py_ssize_t>(authzid.size()));
}

PyObject* passwd_value(std::optional<std::string>& generated, bool sets_password) {
    PyObject* value = nullptr;
    if (sets_password) {
        Py_INCREF(Py_None);
        value = Py_None;
    } else {
        value = bytes_or_none(generated);
    }
    // Wiped only after the bytes object has its copy, and also when that object could not be made
    // or the answer is None because the caller set the password.
    if (generated) ldapc::wipe_text(*generated);
    return value;
}

PyObject* extended_pair(const std::optional<std::string>& name,
                        const std::optional<std::string>& value) {
    PyRef name_obj;
    if (name)
        name_obj.reset(text_to_str(name->data(), static_cast<Py_ssize_t>(name->size())));
    else
        name_obj = PyRef::borrowed(Py_None);
    PyRef value_obj(bytes_or_none(value));
    if (!name_obj || !value_obj) return nullptr;
    return PyTuple_Pack(2, name_obj.get(), value_obj.get());
}

PyObject* read_whoami(LDAP* ld, LDAPMessage* chain) {
    std::string authzid;
    if (ldap_parse_whoami(ld, chain, &authzid) != LDAP_SUCCESS) return LDAPerror(ld);
    return whoami_value(authzid);
}

PyObject* read_extop(LDAP* ld, LDAPMessage* chain) {
    std::optional<std::string> name, value;
    if (ldap_parse_extop(ld, chain, &name, &value) != LDAP_SUCCESS) return LDAPerror(ld);
    return extended_pair(name, value);
}

namespace {

// An AnswerReader has no argument for the flag, so it is compiled into two separate functions.
template <bool kSetsPassword>
PyObject* read_passwd(LDAP* ld, LDAPMessage* chain) {
    std::optional<std::string> generated;
    if (ldap_parse_passwd(ld, chain, &generated) != LDAP_SUCCESS) return LDAPerror(ld);
    return passwd_value(generated, kSetsPassword);
}

}  // namespace

AnswerReader passwd_reader(bool sets_password) {
    return sets_password ? read_passwd<true> : read_passwd<false>;
}

}  // namespace ldapmodule
