/*
 * Four entry points authenticate a session with who, credentials and method: two start the bind
 * and return its message id, two wait for the outcome. Each parses the positional tuple, then the
 * control keywords, and checks the session before touching its handle. The start forms call the
 * library directly, with the interpreter lock kept. The blocking forms choose between two paths:
 * with controls or response=True they go through start_and_finish and finished_answer, otherwise
 * they make one blocking library call inside a BlockingCall scope.
 */
#include "common/oplog.hpp"
#include "connection/connection.hpp"
#include "module/errors.hpp"
#include "operations/operations.hpp"
#include "operations/response.hpp"

namespace ldapmodule {

// The four binds share one text; each row opens with its own signature for introspection.
#define BIND_TEXT                                                                 \
    "bind(who, cred, method) -> int\n"                                            \
    "bind_s(who, cred, method) -> None\n"                                         \
    "simple_bind(who, passwd) -> int\n"                                           \
    "simple_bind_s(who, passwd) -> None\n"                                        \
    "\n"                                                                          \
    "Authenticate to the server as the DN who. bind and bind_s take the\n"        \
    "credentials and an authentication method (AUTH_SIMPLE, AUTH_KRBV41,\n"       \
    "AUTH_KRBV42); simple_bind and simple_bind_s use a password, and None for\n"  \
    "both who and passwd binds anonymously. The forms without _s return a\n"      \
    "message id whose outcome result() collects."

// The start forms list no response=, in step with the null pointer they pass to
// parse_control_keywords. The arrays have external linkage through the extern declarations in
// operations.hpp; without that include, a const at namespace scope would be local to this file.
const char bind_doc[] = "bind($self, who, cred, method, /, *, controls=())\n--\n\n" BIND_TEXT;
const char bind_s_doc[] = "bind_s($self, who, cred, method, /, *, controls=(), response=False)\n--\n\n" BIND_TEXT;
const char simple_bind_doc[] = "simple_bind($self, who, passwd, /, *, controls=())\n--\n\n" BIND_TEXT;
const char simple_bind_s_doc[] = "simple_bind_s($self, who, passwd, /, *, controls=(), response=False)\n--\n\n" BIND_TEXT;

#undef BIND_TEXT

PyObject* method_bind(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    TextArg who("who");
    ValueArg cred("cred");
    int method;
    ControlsArg controls;
    if (!PyArg_ParseTuple(args, "O&O&i:bind", text_converter, &who, cstr_value_converter, &cred,
                          &method))
        return nullptr;
    if (!parse_control_keywords(kwargs, "bind", &controls, nullptr)) return nullptr;
    if (not_valid(self)) return nullptr;
    LoggedStart log(self, "bind", who.text);
    // -1 marks a call that could not start. Any other value is the id to hand to result(), so a
    // refusal by the server does not show here.
    int msgid = ldap_bind(self->ldap, who.text, cred.data, method, controls.get());
    if (msgid == -1) return LDAPerror(self->ldap);
    return PyLong_FromLong(msgid);
}

PyObject* method_bind_s(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    TextArg who("who");
    ValueArg cred("cred");
    int method;
    ControlsArg controls;
    bool response = false;
    if (!PyArg_ParseTuple(args, "O&O&i:bind_s", text_converter, &who, cstr_value_converter, &cred,
                          &method))
        return nullptr;
    if (!parse_control_keywords(kwargs, "bind_s", &controls, &response)) return nullptr;
    if (not_valid(self)) return nullptr;
    LoggedCall log(self, "bind", who.text);
    // ldap_bind_s is given no controls and yields just a code, so either option needs the start
    // call and the final message.
    if (controls.given() || response) {
        Finished done;
        // The lambda runs without the interpreter lock, so it may use the parsed C pointers but
        // must not touch Python objects.
        if (!start_and_finish(self, [&] {
                return ldap_bind(self->ldap, who.text, cred.data, method, controls.get());
            }, done))
            return nullptr;
        log.end(done.rc);
        // Success gives None, or an ldap.Result around None with response=True; a failed done.rc
        // raises in both cases.
        return finished_answer(self, done, response, Py_None);
    }
    int rc;
    {
        // The inner scope ends the BlockingCall before the code is logged and raised, because
        // setting a Python exception needs the interpreter lock back.
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_bind_s(self->ldap, who.text, cred.data, method);
    }
    log.end(rc);
    if (rc != LDAP_SUCCESS) return LDAPerror(self->ldap);
    Py_RETURN_NONE;
}

PyObject* method_simple_bind(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    TextArg who("who");
    ValueArg passwd("passwd");
    ControlsArg controls;
    // The _or_none converters let who and passwd be None, the documented anonymous bind; bind and
    // bind_s use the plain ones.
    if (!PyArg_ParseTuple(args, "O&O&:simple_bind", text_or_none_converter, &who,
                          cstr_value_or_none_converter, &passwd))
        return nullptr;
    if (!parse_control_keywords(kwargs, "simple_bind", &controls, nullptr)) return nullptr;
    if (not_valid(self)) return nullptr;
    LoggedStart log(self, "bind", who.text);
    int msgid = ldap_simple_bind(self->ldap, who.text, passwd.data, controls.get());
    if (msgid == -1) return LDAPerror(self->ldap);
    return PyLong_FromLong(msgid);
}

PyObject* method_simple_bind_s(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    TextArg who("who");
    ValueArg passwd("passwd");
    ControlsArg controls;
    bool response = false;
    if (!PyArg_ParseTuple(args, "O&O&:simple_bind_s", text_or_none_converter, &who,
                          cstr_value_or_none_converter, &passwd))
        return nullptr;
    if (!parse_control_keywords(kwargs, "simple_bind_s", &controls, &response)) return nullptr;
    if (not_valid(self)) return nullptr;
    LoggedCall log(self, "bind", who.text);
    if (controls.given() || response) {
        Finished done;
        if (!start_and_finish(self, [&] {
                // No method argument is passed, unlike in method_bind_s: the simple calls take
                // just a DN and a password.
                return ldap_simple_bind(self->ldap, who.text, passwd.data, controls.get());
            }, done))
            return nullptr;
        log.end(done.rc);
        return finished_answer(self, done, response, Py_None);
    }
    int rc;
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_simple_bind_s(self->ldap, who.text, passwd.data);
    }
    // rc was stored outside the scope so that it can be read here, with the lock held again.
    log.end(rc);
    if (rc != LDAP_SUCCESS) return LDAPerror(self->ldap);
    Py_RETURN_NONE;
}

}  // namespace ldapmodule
