/*
 * Implements the operations that change or test one entry, each in two forms: one starts the
 * request and returns its message id, the other waits for the result. All of them parse the
 * positional arguments, then the keywords, then check the connection, and only after that open a
 * log object and call the library. A waiting form has two routes: the library's own blocking call,
 * or, when controls or the response are wanted, a start call followed by collecting the whole
 * answer. Add and modify share their bodies, since they differ only in the modlist shape and the
 * library function.
 */
#include "common/oplog.hpp"
#include "connection/connection.hpp"
#include "convert/modlist.hpp"
#include "module/errors.hpp"
#include "operations/operations.hpp"
#include "operations/response.hpp"

namespace ldapmodule {

#define ADD_TEXT                                                                \
    "add(dn, modlist) -> int\n"                                                 \
    "add_s(dn, modlist) -> None\n"                                              \
    "\n"                                                                        \
    "Add the entry dn with the attributes of modlist, a list of\n"              \
    "(mod_type, mod_vals) tuples; mod_vals is one value (bytes or str) or a\n"  \
    "sequence of them."

// CPython splits off the text before the "--" line as the signature shown by inspect, so that
// first line must begin with the method's name and keep this exact shape. Only the rest is shown
// as the docstring.
const char add_doc[] = "add($self, dn, modlist, /, *, controls=())\n--\n\n" ADD_TEXT;
const char add_s_doc[] = "add_s($self, dn, modlist, /, *, controls=(), response=False)\n--\n\n" ADD_TEXT;

#undef ADD_TEXT

#define MODIFY_TEXT                                                                 \
    "modify(dn, modlist) -> int\n"                                                  \
    "modify_s(dn, modlist) -> None\n"                                               \
    "\n"                                                                            \
    "Change the attributes of the entry dn. modlist is a list of\n"                 \
    "(mod_op, mod_type, mod_vals) tuples, mod_op one of MOD_ADD, MOD_DELETE and\n"  \
    "MOD_REPLACE; mod_vals None with MOD_DELETE removes the whole attribute."

const char modify_doc[] = "modify($self, dn, modlist, /, *, controls=())\n--\n\n" MODIFY_TEXT;
const char modify_s_doc[] = "modify_s($self, dn, modlist, /, *, controls=(), response=False)\n--\n\n" MODIFY_TEXT;

#undef MODIFY_TEXT

#define DELETE_TEXT           \
    "delete(dn) -> int\n"     \
    "delete_s(dn) -> None\n"  \
    "\n"                      \
    "Remove the entry dn."

const char delete_doc[] = "delete($self, dn, /, *, controls=())\n--\n\n" DELETE_TEXT;
const char delete_s_doc[] = "delete_s($self, dn, /, *, controls=(), response=False)\n--\n\n" DELETE_TEXT;

#undef DELETE_TEXT

#define MODRDN_TEXT                                                                  \
    "modrdn(dn, newrdn [,delold=1]) -> int\n"                                        \
    "modrdn_s(dn, newrdn [,delold=1]) -> None\n"                                     \
    "\n"                                                                             \
    "Give the entry dn the relative name newrdn. With delold non-zero the values\n"  \
    "of the old RDN are removed from the entry, with 0 they are kept."

const char modrdn_doc[] = "modrdn($self, dn, newrdn, delold=1, /, *, controls=())\n--\n\n" MODRDN_TEXT;
const char modrdn_s_doc[] = "modrdn_s($self, dn, newrdn, delold=1, /, *, controls=(), response=False)\n--\n\n" MODRDN_TEXT;

#undef MODRDN_TEXT

#define COMPARE_TEXT                                                                \
    "compare(dn, attr, value) -> int\n"                                             \
    "compare_s(dn, attr, value) -> int\n"                                           \
    "\n"                                                                            \
    "Test whether the attribute attr of the entry dn holds value. compare_s\n"      \
    "returns 1 when it does and 0 when it does not; compare returns a message id."

const char compare_doc[] = "compare($self, dn, attr, value, /, *, controls=())\n--\n\n" COMPARE_TEXT;
const char compare_s_doc[] = "compare_s($self, dn, attr, value, /, *, controls=(), response=False)\n--\n\n" COMPARE_TEXT;

#undef COMPARE_TEXT

namespace {

// Ends each start form: -1 marks a failed start and raises, another number goes to the caller as
// the message id, so 7 comes back as the int 7.
PyObject* started(LDAPObject* self, int msgid) {
    if (msgid == -1) return LDAPerror(self->ldap);
    return PyLong_FromLong(msgid);
}

// Ends the plain blocking route of the operations whose success has no value. compare_s cannot use
// it, because its true and false codes both differ from LDAP_SUCCESS.
PyObject* finished(LDAPObject* self, int rc) {
    if (rc != LDAP_SUCCESS) return LDAPerror(self->ldap);
    Py_RETURN_NONE;
}

// A blocking form with controls or response=True: the start call, then the whole answer.
template <typename Start>
PyObject* finish_update(LDAPObject* self, LoggedCall& log, bool response, Start&& start) {
    Finished done;
    // When this fails there is no result code to log, so the function leaves before log.end and
    // before reading done.
    if (!start_and_finish(self, start, done)) return nullptr;
    log.end(done.rc);
    // A failing result code is not tested here but travels on inside done. Py_None is the
    // operation's own answer, since these updates return no value.
    return finished_answer(self, done, response, Py_None);
}

using ModCall = int (*)(LDAP*, const char*, LDAPMod**, LDAPControls);

// Shared body of add and modify. add_form selects the tuple shape that modlist_to_mods expects and
// the name in the log, call is the library function, and format and name carry the Python method's
// name for argument errors.
PyObject* start_with_modlist(PyObject* self_obj, PyObject* args, PyObject* kwargs,
                             const char* format, const char* name, bool add_form, ModCall call) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn");
    PyObject* modlist;
    ControlsArg controls;
    // The O code lends modlist without a new reference; args keeps it alive during the call. The
    // O& code passes dn to text_converter, which fills it.
    if (!PyArg_ParseTuple(args, format, text_converter, &dn, &modlist)) return nullptr;
    // nullptr stands where the waiting forms pass a bool for response: a start yields only a
    // message id, so there is no response to return.
    if (!parse_control_keywords(kwargs, name, &controls, nullptr)) return nullptr;
    if (not_valid(self)) return nullptr;
    ModList mods;
    // The list is converted before the log object exists and before the library is called, so a
    // malformed modlist raises without anything being sent.
    if (!modlist_to_mods(modlist, add_form, mods)) return nullptr;
    LoggedStart log(self, add_form ? "add" : "modify", dn.text);
    int msgid;
    {
        // The flag turns true once the values reach kLargeRequest bytes, that size included. The
        // scope covers only the library call, because started creates Python objects or raises and
        // must run after it.
        UnlockedStart unlocked(self, mods.value_bytes() >= kLargeRequest);
        msgid = call(self->ldap, dn.text, mods.array(), controls.get());
    }
    return started(self, msgid);
}

// Shared body of add_s and modify_s. It takes both library functions because the route is known
// only after the keywords are parsed: start serves calls with controls or response=True, call
// serves the rest.
PyObject* wait_with_modlist(PyObject* self_obj, PyObject* args, PyObject* kwargs,
                            const char* format, const char* name, bool add_form, ModCall start,
                            ModCall call) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn");
    PyObject* modlist;
    ControlsArg controls;
    bool response = false;
    if (!PyArg_ParseTuple(args, format, text_converter, &dn, &modlist)) return nullptr;
    if (!parse_control_keywords(kwargs, name, &controls, &response)) return nullptr;
    if (not_valid(self)) return nullptr;
    ModList mods;
    if (!modlist_to_mods(modlist, add_form, mods)) return nullptr;
    LoggedCall log(self, add_form ? "add" : "modify", dn.text);
    // The blocking call further down passes empty controls and gives back only a code, so a
    // request that needs either controls or the response has to take this route.
    if (controls.given() || response)
        return finish_update(self, log, response, [&] {
            // The lambda holds dn, mods and controls by reference, so it must run before this
            // function returns and destroys them.
            return start(self->ldap, dn.text, mods.array(), controls.get());
        });
    int rc;
    {
        // The guard's scope ends before log.end and finished, so a failure is turned into an
        // exception only after the blocking section is over.
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = call(self->ldap, dn.text, mods.array(), {});
    }
    log.end(rc);
    return finished(self, rc);
}

// These four wrappers give the library functions the one signature ModCall, so that the shared
// bodies can take them as plain pointers.
int add_start(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControls controls) {
    return ldap_add(ld, dn, mods, controls);
}
int add_wait(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControls controls) {
    return ldap_add_s(ld, dn, mods, controls);
}
int modify_start(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControls controls) {
    return ldap_modify(ld, dn, mods, controls);
}
int modify_wait(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControls controls) {
    return ldap_modify_s(ld, dn, mods, controls);
}

}  // namespace

PyObject* method_add(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The text after the colon is the name that PyArg_ParseTuple puts into its errors. The true
    // selects the add form, with tuples of type and values.
    return start_with_modlist(self, args, kwargs, "O&O:add", "add", true, add_start);
}

PyObject* method_add_s(PyObject* self, PyObject* args, PyObject* kwargs) {
    return wait_with_modlist(self, args, kwargs, "O&O:add_s", "add_s", true, add_start, add_wait);
}

PyObject* method_modify(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The false selects the modify form, whose tuples begin with the operation.
    return start_with_modlist(self, args, kwargs, "O&O:modify", "modify", false, modify_start);
}

PyObject* method_modify_s(PyObject* self, PyObject* args, PyObject* kwargs) {
    return wait_with_modlist(self, args, kwargs, "O&O:modify_s", "modify_s", false, modify_start,
                             modify_wait);
}

PyObject* method_delete(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn");
    ControlsArg controls;
    if (!PyArg_ParseTuple(args, "O&:delete", text_converter, &dn)) return nullptr;
    if (!parse_control_keywords(kwargs, "delete", &controls, nullptr)) return nullptr;
    if (not_valid(self)) return nullptr;
    LoggedStart log(self, "delete", dn.text);
    // Unlike add and modify, the request carries no value list, and it is started without an
    // UnlockedStart scope.
    return started(self, ldap_delete(self->ldap, dn.text, controls.get()));
}

// Follows the same two routes as wait_with_modlist, written out here because there is no modlist
// to convert.
PyObject* method_delete_s(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn");
    ControlsArg controls;
    bool response = false;
    if (!PyArg_ParseTuple(args, "O&:delete_s", text_converter, &dn)) return nullptr;
    if (!parse_control_keywords(kwargs, "delete_s", &controls, &response)) return nullptr;
    if (not_valid(self)) return nullptr;
    LoggedCall log(self, "delete", dn.text);
    if (controls.given() || response)
        return finish_update(self, log, response,
                             [&] { return ldap_delete(self->ldap, dn.text, controls.get()); });
    int rc;
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        // This call takes no controls. None can be lost, because a request with controls has
        // already left through finish_update.
        rc = ldap_delete_s(self->ldap, dn.text);
    }
    log.end(rc);
    return finished(self, rc);
}

PyObject* method_modrdn(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn"), newrdn("newrdn");
    // The argument after the "|" is optional, and PyArg_ParseTuple leaves its variable untouched
    // when it is missing. So modrdn(dn, newrdn) sends 1, and only an explicit 0 keeps the old
    // RDN's values.
    int delold = 1;
    ControlsArg controls;
    if (!PyArg_ParseTuple(args, "O&O&|i:modrdn", text_converter, &dn, text_converter, &newrdn,
                          &delold))
        return nullptr;
    if (!parse_control_keywords(kwargs, "modrdn", &controls, nullptr)) return nullptr;
    if (not_valid(self)) return nullptr;
    // The new RDN is logged beside the entry's DN, since the DN alone would not tell what the
    // entry is renamed to.
    LoggedStart log(self, OpTarget{"modrdn", dn.text, -1, nullptr, "newrdn", newrdn.text});
    return started(self, ldap_modrdn2(self->ldap, dn.text, newrdn.text, delold, controls.get()));
}

PyObject* method_modrdn_s(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn"), newrdn("newrdn");
    int delold = 1;
    ControlsArg controls;
    bool response = false;
    if (!PyArg_ParseTuple(args, "O&O&|i:modrdn_s", text_converter, &dn, text_converter, &newrdn,
                          &delold))
        return nullptr;
    if (!parse_control_keywords(kwargs, "modrdn_s", &controls, &response)) return nullptr;
    if (not_valid(self)) return nullptr;
    LoggedCall log(self, OpTarget{"modrdn", dn.text, -1, nullptr, "newrdn", newrdn.text});
    // delold is passed on by both routes, so choosing controls or the response does not change
    // what happens to the old values.
    if (controls.given() || response)
        return finish_update(self, log, response, [&] {
            return ldap_modrdn2(self->ldap, dn.text, newrdn.text, delold, controls.get());
        });
    int rc;
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_modrdn2_s(self->ldap, dn.text, newrdn.text, delold);
    }
    log.end(rc);
    return finished(self, rc);
}

PyObject* method_compare(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn"), attr("attr");
    // The library gets value.data with no length beside it, so the converter has to deliver text
    // that ends at its terminating NUL.
    ValueArg value("value");
    ControlsArg controls;
    if (!PyArg_ParseTuple(args, "O&O&O&:compare", text_converter, &dn, text_converter, &attr,
                          cstr_value_converter, &value))
        return nullptr;
    if (!parse_control_keywords(kwargs, "compare", &controls, nullptr)) return nullptr;
    if (not_valid(self)) return nullptr;
    LoggedStart log(self, OpTarget{"compare", dn.text, -1, nullptr, "attr", attr.text});
    return started(self,
                   ldap_compare(self->ldap, dn.text, attr.text, value.data, controls.get()));
}

// Returns 1 or 0 on both routes. It does its own finishing instead of calling finish_update, which
// would log the code but hand over None as the answer.
PyObject* method_compare_s(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn"), attr("attr");
    ValueArg value("value");
    ControlsArg controls;
    bool response = false;
    if (!PyArg_ParseTuple(args, "O&O&O&:compare_s", text_converter, &dn, text_converter, &attr,
                          cstr_value_converter, &value))
        return nullptr;
    if (!parse_control_keywords(kwargs, "compare_s", &controls, &response)) return nullptr;
    if (not_valid(self)) return nullptr;
    LoggedCall log(self, OpTarget{"compare", dn.text, -1, nullptr, "attr", attr.text});
    if (controls.given() || response) {
        Finished done;
        if (!start_and_finish(self, [&] {
                return ldap_compare(self->ldap, dn.text, attr.text, value.data, controls.get());
            }, done))
            return nullptr;
        log.end(done.rc);
        // True and false are answers, not failures.
        if (done.rc != LDAP_COMPARE_TRUE && done.rc != LDAP_COMPARE_FALSE)
            return LDAPerror_final(self->ldap, done.final.get());
        // The answer is taken from the code while it still tells true from false:
        // LDAP_COMPARE_TRUE gives 1, and LDAP_COMPARE_FALSE, the only other code that gets this
        // far, gives 0.
        PyRef answer(PyLong_FromLong(done.rc == LDAP_COMPARE_TRUE ? 1 : 0));
        if (!answer) return nullptr;
        // Both compare codes differ from LDAP_SUCCESS, so the code is replaced before
        // finished_answer sees it. Doing this before answer is built would turn each true into 0.
        done.rc = LDAP_SUCCESS;
        return finished_answer(self, done, response, answer.get());
    }
    int rc;
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_compare_s(self->ldap, dn.text, attr.text, value.data);
    }
    log.end(rc);
    // The same mapping as on the other route. Here a code other than these two raises,
    // LDAP_SUCCESS included, because it does not say whether the value matched.
    if (rc == LDAP_COMPARE_TRUE) return PyLong_FromLong(1);
    if (rc == LDAP_COMPARE_FALSE) return PyLong_FromLong(0);
    return LDAPerror(self->ldap);
}

}  // namespace ldapmodule
