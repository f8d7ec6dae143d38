/*
 * Handles DN and LDAP URL text through the C library, with no connection involved. Each function
 * converts its argument, makes one library call and builds a Python object from the result. What
 * the library allocates is held by a unique_ptr with the matching library free function, so it is
 * released on error paths too.
 */
#include "utilities/dn.hpp"

#include "api.hpp"
#include "module/errors.hpp"

#include <cerrno>
#include <memory>

namespace ldapmodule {

const char dn2ufn_doc[] =
    "dn2ufn($module, dn, /)\n--\n\n"
    "dn2ufn(dn) -> string\n"
    "\n"
    "Turn the DN into a more user-friendly form, with the type names stripped\n"
    "off. See RFC 1781 for the form.";

const char explode_dn_doc[] =
    "explode_dn($module, dn, notypes=0, /)\n--\n\n"
    "explode_dn(dn [, notypes=0]) -> list\n"
    "\n"
    "Break the DN into its component parts, the RDNs. With notypes non-zero the\n"
    "RDN values come without their types: the DN \"cn=Bob, c=US\" is returned as\n"
    "[\"cn=Bob\", \"c=US\"], or as [\"Bob\", \"US\"] for notypes 1.";

const char is_ldap_url_doc[] =
    "is_ldap_url($module, url, /)\n--\n\n"
    "is_ldap_url(url) -> int\n"
    "\n"
    "Return true if url looks like an LDAP URL, as opposed to some other kind of\n"
    "URL.";

PyObject* dn2ufn(PyObject*, PyObject* args) {
    TextArg dn("dn");
    if (!PyArg_ParseTuple(args, "O&:dn2ufn", text_converter, &dn)) return nullptr;
    struct Free {
        void operator()(char* text) const { ldap_memfree(text); }
    };
    std::unique_ptr<char, Free> ufn(ldap_dn2ufn(dn.text));
    if (!ufn) return PyErr_NoMemory();
    return text_to_str(ufn.get());
}

PyObject* explode_dn(PyObject* module, PyObject* args) {
    TextArg dn("dn");
    int notypes = 0;
    if (!PyArg_ParseTuple(args, "O&|i:explode_dn", text_converter, &dn, &notypes)) return nullptr;
    struct Free {
        void operator()(char** parts) const { ldap_value_free(parts); }
    };
    // Cleared first, so that the errno read after a null result does not stem from an earlier,
    // unrelated failure.
    errno = 0;
    std::unique_ptr<char*, Free> parts(ldap_explode_dn(dn.text, notypes));
    if (!parts) return LDAPerror_errno(module_state(module), errno);
    // The array ends with a null pointer. "cn=Bob, c=US" gives n = 2; an array with no parts gives
    // an empty list.
    Py_ssize_t n = 0;
    while (parts.get()[n]) ++n;
    PyRef list(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* part = text_to_str(parts.get()[i]);
        // Slots not filled yet are null, which a list's deallocation accepts, so the partial list
        // can simply be dropped. A filled slot owns its part.
        if (!part) return nullptr;
        PyList_SET_ITEM(list.get(), i, part);
    }
    return list.release();
}

PyObject* is_ldap_url(PyObject*, PyObject* args) {
    TextArg url("url");
    if (!PyArg_ParseTuple(args, "O&:is_ldap_url", text_converter, &url)) return nullptr;
    return PyLong_FromLong(ldap_is_ldap_url(url.text));
}

}  // namespace ldapmodule
