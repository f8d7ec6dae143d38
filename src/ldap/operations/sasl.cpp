// SASL binds and the extended operations: Who am I?, Password Modify, and any other.
#include "common/oplog.hpp"
#include "connection/connection.hpp"
#include "convert/extended.hpp"
#include "module/errors.hpp"
#include "operations/arguments.hpp"
#include "operations/operations.hpp"
#include "operations/response.hpp"

#include <optional>
#include <string>

namespace ldapmodule {

// The signature has no slash before mechanism, so the arguments up to realm may be given by
// position or by keyword, and those after the star by keyword alone.
const char sasl_bind_s_doc[] =
    "sasl_bind_s($self, /, mechanism, user=None, password=None, authzid=None, realm=None, *,"
    " min_ssf=None, max_ssf=None, canonicalize=True, controls=(), response=False)\n--\n\n"
    "sasl_bind_s(mechanism [,user=None [,password=None [,authzid=None [,realm=None]]]]) -> None\n"
    "\n"
    "Bind with a SASL mechanism: EXTERNAL (the TLS client certificate, or the\n"
    "peer credentials of an ldapi socket), PLAIN, SCRAM-SHA-1/256/512,\n"
    "DIGEST-MD5, CRAM-MD5, or GSSAPI (Kerberos, from the caller's credential\n"
    "cache). A security layer the mechanism negotiates wraps all later traffic;\n"
    "min_ssf and max_ssf bound its strength (0 forbids one; over TLS there is\n"
    "none unless asked for). GSSAPI names the server by its canonical name\n"
    "unless canonicalize is false (an address is always looked up).\n"
    "A mechanism this side cannot do raises AUTH_UNKNOWN; the server's refusal\n"
    "raises its code (INVALID_CREDENTIALS for a wrong password).";

const char whoami_s_doc[] =
    "whoami_s($self, /, *, controls=(), response=False)\n--\n\n"
    "whoami_s() -> str\n"
    "\n"
    "The authorization identity the server holds for this connection (Who am I?):\n"
    "\"dn:...\", \"u:...\", or \"\" when anonymous.";

const char passwd_s_doc[] =
    "passwd_s($self, /, user=None, oldpw=None, newpw=None, *, controls=(), response=False)\n"
    "--\n\n"
    "passwd_s([user=None [,oldpw=None [,newpw=None]]]) -> bytes or None\n"
    "\n"
    "Change a password (Password Modify): of the bound identity when user is\n"
    "None. Without newpw the server makes one up, and it is returned as bytes;\n"
    "otherwise None is returned.";

const char extop_s_doc[] =
    "extop_s($self, /, oid, value=None, *, controls=(), response=False)\n--\n\n"
    "extop_s(oid [,value=None]) -> (name, value)\n"
    "\n"
    "Run the extended operation oid with the request value (bytes or str), and\n"
    "return the response's name (str or None) and value (bytes or None). A\n"
    "failure raises its code's exception.";

// Runs the whole SASL exchange in one library call. It does not use start_and_finish, because a
// mechanism may need several round trips, while that helper waits for the answer to a single
// message id.
PyObject* method_sasl_bind_s(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    SaslBindArgs sasl;
    if (!sasl.parse(args, kwargs, "sasl_bind_s")) return nullptr;
    if (not_valid(self)) return nullptr;
    // With controls or response=True the server's final answer is handed over, for its controls.
    LDAPMessage* answer = nullptr;
    // The library fills answer through this pointer, so answer has to outlive the call. Without
    // controls or response=True the option is not set here and answer stays null.
    if (sasl.control.finishes()) sasl.options.response = &answer;
    int rc;
    // The user and the mechanism go to the log; the password is not passed to it.
    LoggedCall log(self, OpTarget{"sasl_bind", sasl.user.text, -1, nullptr, "mechanism",
                                  sasl.mechanism.text});
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_sasl_bind_s(self->ldap, sasl.mechanism.text, sasl.user.text, sasl.password.data,
                              sasl.authzid.text, sasl.realm.text, &sasl.options);
    }
    log.end(rc);
    // Takes ownership straight after the call, so each return below frees the messages. A
    // unique_ptr skips its deleter on null, which covers the plain form.
    MessagePtr owned(answer, ldap_msgfree);
    // final points into the messages that owned holds and is not freed separately.
    LDAPMessage* final = ldap_last_message(answer);
    // The one error path for both forms: final brings the server's controls into the exception
    // when there is an answer.
    if (rc != LDAP_SUCCESS) return LDAPerror_final(self->ldap, final);
    // Controls given without response=True affect the request and a raised error, but success
    // still returns None.
    if (sasl.control.response) {
        PyRef controls(message_controls(self->ldap, final));
        if (!controls) return nullptr;
        // The result type is stated outright and the message id falls back to 0, so a Result can
        // be built even when final is null. The data is None, as a bind returns none.
        return make_result(self->state, LDAP_RES_BIND, Py_None, final ? ldap_msgid(final) : 0,
                           controls.get(), nullptr);
    }
    Py_RETURN_NONE;
}

namespace {

// An extended operation's blocking form with controls or response=True: the start call, the
// whole answer, and its reader.
template <typename Start>
PyObject* finish_extended(LDAPObject* self, LoggedCall& log, bool response, AnswerReader reader,
                          Start&& start) {
    // done owns the final message until the function returns, so the reader and finished_answer
    // can both use it.
    Finished done;
    if (!start_and_finish(self, start, done)) return nullptr;
    log.end(done.rc);
    // Failure is raised before the reader runs, so the reader sees successful answers only.
    if (done.rc != LDAP_SUCCESS) return LDAPerror_final(self->ldap, done.final.get());
    // The reader builds Python objects, which is possible because start_and_finish has already
    // ended its BlockingCall. A null result means it failed, and that is passed on.
    PyRef data(reader(self->ldap, done.final.get()));
    if (!data) return nullptr;
    // finished_answer takes its own reference to data, or wraps it in an ldap.Result, so the PyRef
    // can drop its reference on return.
    return finished_answer(self, done, response, data.get());
}

}  // namespace

PyObject* method_whoami_s(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    ControlOptions options;
    // The keyword parser is given this bool, while ControlOptions keeps response as an int.
    // options.response therefore stays 0, and the test below reads the local flag instead of
    // calling options.finishes().
    bool response = false;
    if (!PyArg_ParseTuple(args, ":whoami_s")) return nullptr;
    if (!parse_control_keywords(kwargs, "whoami_s", &options.controls, &response)) return nullptr;
    if (not_valid(self)) return nullptr;
    LoggedCall log(self, "whoami");
    // The lambda captures locals by reference, which holds because finish_extended runs it before
    // returning.
    if (options.controls.given() || response)
        return finish_extended(self, log, response, read_whoami,
                               [&] { return ldap_whoami(self->ldap, options.controls.get()); });
    std::string authzid;
    int rc;
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        // The identity goes into a std::string, which can be written without the interpreter lock;
        // whoami_value makes the Python object once the lock is back.
        rc = ldap_whoami_s(self->ldap, &authzid);
    }
    log.end(rc);
    if (rc != LDAP_SUCCESS) return LDAPerror(self->ldap);
    return whoami_value(authzid);
}

PyObject* method_passwd_s(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    PasswdArgs passwd;
    if (!passwd.parse(args, kwargs, "passwd_s")) return nullptr;
    if (not_valid(self)) return nullptr;
    // Only the user is passed to the log, neither of the two passwords.
    LoggedCall log(self, "passwd", passwd.user.data);
    if (passwd.control.finishes())
        return finish_extended(self, log, passwd.control.response != 0,
                               passwd_reader(passwd.sets_password()), [&] {
                                   // The reader is chosen by sets_password before the call:
                                   // passwd_s("u") has no newpw, so it gets passwd_reader(false)
                                   // and expects a password made up by the server.
                                   return ldap_passwd(self->ldap, passwd.user.get(),
                                                      passwd.oldpw.get(), passwd.newpw.get(),
                                                      passwd.control.controls.get());
                               });
    // Stays empty unless the library stores a password in it, which keeps "none returned" distinct
    // from an empty one.
    std::optional<std::string> generated;
    int rc;
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_passwd_s(self->ldap, passwd.user.get(), passwd.oldpw.get(), passwd.newpw.get(),
                           &generated);
    }
    log.end(rc);
    if (rc != LDAP_SUCCESS) return LDAPerror(self->ldap);
    // Follows the same rule as the reader above: with newpw given the answer is None, otherwise
    // the generated password as bytes.
    return passwd_value(generated, passwd.sets_password());
}

PyObject* method_extop_s(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    ExtopArgs extop;
    if (!extop.parse(args, kwargs, "extop_s")) return nullptr;
    if (not_valid(self)) return nullptr;
    // The log gets the oid but not the request value.
    LoggedCall log(self, OpTarget{"extop", nullptr, -1, nullptr, "oid", extop.oid.text});
    if (extop.control.finishes())
        return finish_extended(self, log, extop.control.response != 0, read_extop, [&] {
            return ldap_extop(self->ldap, extop.oid.text, extop.value.get(),
                              extop.control.controls.get());
        });
    // Both parts of a response are optional in the protocol, and an absent one becomes None in the
    // returned pair, while an empty value is still a value.
    std::optional<std::string> name, answer;
    int rc;
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_extop_s(self->ldap, extop.oid.text, extop.value.get(), &name, &answer);
    }
    // Comes after the BlockingCall scope, as in the other methods, so that logging, raising and
    // building the pair happen with the lock held.
    log.end(rc);
    if (rc != LDAP_SUCCESS) return LDAPerror(self->ldap);
    return extended_pair(name, answer);
}

}  // namespace ldapmodule
