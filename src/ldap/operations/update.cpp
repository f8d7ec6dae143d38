#include "common/oplog.hpp"
#include "connection/connection.hpp"
#include "convert/modlist.hpp"
#include "module/errors.hpp"
#include "operations/operations.hpp"

namespace ldapmodule {

#define ADD_TEXT                                                                \
    "add(dn, modlist) -> int\n"                                                 \
    "add_s(dn, modlist) -> None\n"                                              \
    "\n"                                                                        \
    "Add the entry dn with the attributes of modlist, a list of\n"              \
    "(mod_type, mod_vals) tuples; mod_vals is one value (bytes or str) or a\n"  \
    "sequence of them."

const char add_doc[] = "add($self, dn, modlist, /)\n--\n\n" ADD_TEXT;
const char add_s_doc[] = "add_s($self, dn, modlist, /)\n--\n\n" ADD_TEXT;

#undef ADD_TEXT

#define MODIFY_TEXT                                                                 \
    "modify(dn, modlist) -> int\n"                                                  \
    "modify_s(dn, modlist) -> None\n"                                               \
    "\n"                                                                            \
    "Change the attributes of the entry dn. modlist is a list of\n"                 \
    "(mod_op, mod_type, mod_vals) tuples, mod_op one of MOD_ADD, MOD_DELETE and\n"  \
    "MOD_REPLACE; mod_vals None with MOD_DELETE removes the whole attribute."

const char modify_doc[] = "modify($self, dn, modlist, /)\n--\n\n" MODIFY_TEXT;
const char modify_s_doc[] = "modify_s($self, dn, modlist, /)\n--\n\n" MODIFY_TEXT;

#undef MODIFY_TEXT

#define DELETE_TEXT           \
    "delete(dn) -> int\n"     \
    "delete_s(dn) -> None\n"  \
    "\n"                      \
    "Remove the entry dn."

const char delete_doc[] = "delete($self, dn, /)\n--\n\n" DELETE_TEXT;
const char delete_s_doc[] = "delete_s($self, dn, /)\n--\n\n" DELETE_TEXT;

#undef DELETE_TEXT

#define MODRDN_TEXT                                                                  \
    "modrdn(dn, newrdn [,delold=1]) -> int\n"                                        \
    "modrdn_s(dn, newrdn [,delold=1]) -> None\n"                                     \
    "\n"                                                                             \
    "Give the entry dn the relative name newrdn. With delold non-zero the values\n"  \
    "of the old RDN are removed from the entry, with 0 they are kept."

const char modrdn_doc[] = "modrdn($self, dn, newrdn, delold=1, /)\n--\n\n" MODRDN_TEXT;
const char modrdn_s_doc[] = "modrdn_s($self, dn, newrdn, delold=1, /)\n--\n\n" MODRDN_TEXT;

#undef MODRDN_TEXT

#define COMPARE_TEXT                                                                \
    "compare(dn, attr, value) -> int\n"                                             \
    "compare_s(dn, attr, value) -> int\n"                                           \
    "\n"                                                                            \
    "Test whether the attribute attr of the entry dn holds value. compare_s\n"      \
    "returns 1 when it does and 0 when it does not; compare returns a message id."

const char compare_doc[] = "compare($self, dn, attr, value, /)\n--\n\n" COMPARE_TEXT;
const char compare_s_doc[] = "compare_s($self, dn, attr, value, /)\n--\n\n" COMPARE_TEXT;

#undef COMPARE_TEXT

namespace {

PyObject* started(LDAPObject* self, int msgid) {
    if (msgid == -1) return LDAPerror(self->ldap);
    return PyLong_FromLong(msgid);
}

PyObject* finished(LDAPObject* self, int rc) {
    if (rc != LDAP_SUCCESS) return LDAPerror(self->ldap);
    Py_RETURN_NONE;
}

using ModCall = int (*)(LDAP*, const char*, LDAPMod**, LDAPControls);

PyObject* start_with_modlist(PyObject* self_obj, PyObject* args, const char* format,
                             bool add_form, ModCall call) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn");
    PyObject* modlist;
    if (!PyArg_ParseTuple(args, format, text_converter, &dn, &modlist)) return nullptr;
    if (not_valid(self)) return nullptr;
    ModList mods;
    if (!modlist_to_mods(modlist, add_form, mods)) return nullptr;
    LoggedStart log(self, add_form ? "add" : "modify", dn.text);
    int msgid;
    {
        UnlockedStart unlocked(self, mods.value_bytes() >= kLargeRequest);
        msgid = call(self->ldap, dn.text, mods.array(), {});
    }
    return started(self, msgid);
}

PyObject* wait_with_modlist(PyObject* self_obj, PyObject* args, const char* format,
                            bool add_form, ModCall call) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn");
    PyObject* modlist;
    if (!PyArg_ParseTuple(args, format, text_converter, &dn, &modlist)) return nullptr;
    if (not_valid(self)) return nullptr;
    int rc;
    LoggedCall log(self, add_form ? "add" : "modify", dn.text);
    {
        ModList mods;
        if (!modlist_to_mods(modlist, add_form, mods)) return nullptr;
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = call(self->ldap, dn.text, mods.array(), {});
    }
    log.end(rc);
    return finished(self, rc);
}

}  // namespace

PyObject* method_add(PyObject* self, PyObject* args) {
    return start_with_modlist(self, args, "O&O:add", true, ldap_add);
}

PyObject* method_add_s(PyObject* self, PyObject* args) {
    return wait_with_modlist(self, args, "O&O:add_s", true, ldap_add_s);
}

PyObject* method_modify(PyObject* self, PyObject* args) {
    return start_with_modlist(self, args, "O&O:modify", false, ldap_modify);
}

PyObject* method_modify_s(PyObject* self, PyObject* args) {
    return wait_with_modlist(self, args, "O&O:modify_s", false, ldap_modify_s);
}

PyObject* method_delete(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn");
    if (!PyArg_ParseTuple(args, "O&:delete", text_converter, &dn)) return nullptr;
    if (not_valid(self)) return nullptr;
    LoggedStart log(self, "delete", dn.text);
    return started(self, ldap_delete(self->ldap, dn.text));
}

PyObject* method_delete_s(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn");
    if (!PyArg_ParseTuple(args, "O&:delete_s", text_converter, &dn)) return nullptr;
    if (not_valid(self)) return nullptr;
    int rc;
    LoggedCall log(self, "delete", dn.text);
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_delete_s(self->ldap, dn.text);
    }
    log.end(rc);
    return finished(self, rc);
}

PyObject* method_modrdn(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn"), newrdn("newrdn");
    int delold = 1;
    if (!PyArg_ParseTuple(args, "O&O&|i:modrdn", text_converter, &dn, text_converter, &newrdn,
                          &delold))
        return nullptr;
    if (not_valid(self)) return nullptr;
    LoggedStart log(self, OpTarget{"modrdn", dn.text, -1, nullptr, "newrdn", newrdn.text});
    return started(self, ldap_modrdn2(self->ldap, dn.text, newrdn.text, delold));
}

PyObject* method_modrdn_s(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn"), newrdn("newrdn");
    int delold = 1;
    if (!PyArg_ParseTuple(args, "O&O&|i:modrdn_s", text_converter, &dn, text_converter, &newrdn,
                          &delold))
        return nullptr;
    if (not_valid(self)) return nullptr;
    int rc;
    LoggedCall log(self, OpTarget{"modrdn", dn.text, -1, nullptr, "newrdn", newrdn.text});
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_modrdn2_s(self->ldap, dn.text, newrdn.text, delold);
    }
    log.end(rc);
    return finished(self, rc);
}

PyObject* method_compare(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn"), attr("attr");
    ValueArg value("value");
    if (!PyArg_ParseTuple(args, "O&O&O&:compare", text_converter, &dn, text_converter, &attr,
                          cstr_value_converter, &value))
        return nullptr;
    if (not_valid(self)) return nullptr;
    LoggedStart log(self, OpTarget{"compare", dn.text, -1, nullptr, "attr", attr.text});
    return started(self, ldap_compare(self->ldap, dn.text, attr.text, value.data));
}

PyObject* method_compare_s(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn"), attr("attr");
    ValueArg value("value");
    if (!PyArg_ParseTuple(args, "O&O&O&:compare_s", text_converter, &dn, text_converter, &attr,
                          cstr_value_converter, &value))
        return nullptr;
    if (not_valid(self)) return nullptr;
    int rc;
    LoggedCall log(self, OpTarget{"compare", dn.text, -1, nullptr, "attr", attr.text});
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_compare_s(self->ldap, dn.text, attr.text, value.data);
    }
    log.end(rc);
    if (rc == LDAP_COMPARE_TRUE) return PyLong_FromLong(1);
    if (rc == LDAP_COMPARE_FALSE) return PyLong_FromLong(0);
    return LDAPerror(self->ldap);
}

}  // namespace ldapmodule
