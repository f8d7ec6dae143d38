// SASL binds and the extended operations: Who am I?, Password Modify, and any other.
#include "common/oplog.hpp"
#include "connection/connection.hpp"
#include "convert/extended.hpp"
#include "module/errors.hpp"
#include "operations/arguments.hpp"
#include "operations/operations.hpp"

#include <optional>
#include <string>

namespace ldapmodule {

const char sasl_bind_s_doc[] =
    "sasl_bind_s($self, /, mechanism, user=None, password=None, authzid=None, realm=None, *,"
    " min_ssf=None, max_ssf=None, canonicalize=True)\n--\n\n"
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
    "whoami_s($self, /)\n--\n\n"
    "whoami_s() -> str\n"
    "\n"
    "The authorization identity the server holds for this connection (Who am I?):\n"
    "\"dn:...\", \"u:...\", or \"\" when anonymous.";

const char passwd_s_doc[] =
    "passwd_s($self, /, user=None, oldpw=None, newpw=None)\n--\n\n"
    "passwd_s([user=None [,oldpw=None [,newpw=None]]]) -> bytes or None\n"
    "\n"
    "Change a password (Password Modify): of the bound identity when user is\n"
    "None. Without newpw the server makes one up, and it is returned as bytes;\n"
    "otherwise None is returned.";

const char extop_s_doc[] =
    "extop_s($self, /, oid, value=None)\n--\n\n"
    "extop_s(oid [,value=None]) -> (name, value)\n"
    "\n"
    "Run the extended operation oid with the request value (bytes or str), and\n"
    "return the response's name (str or None) and value (bytes or None). A\n"
    "failure raises its code's exception.";

PyObject* method_sasl_bind_s(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    SaslBindArgs sasl;
    if (!sasl.parse(args, kwargs, "sasl_bind_s")) return nullptr;
    if (not_valid(self)) return nullptr;
    int rc;
    LoggedCall log(self, OpTarget{"sasl_bind", sasl.user.text, -1, nullptr, "mechanism",
                                  sasl.mechanism.text});
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_sasl_bind_s(self->ldap, sasl.mechanism.text, sasl.user.text, sasl.password.data,
                              sasl.authzid.text, sasl.realm.text, &sasl.options);
    }
    log.end(rc);
    if (rc != LDAP_SUCCESS) return LDAPerror(self->ldap);
    Py_RETURN_NONE;
}

PyObject* method_whoami_s(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    if (!PyArg_ParseTuple(args, ":whoami_s")) return nullptr;
    if (not_valid(self)) return nullptr;
    std::string authzid;
    int rc;
    LoggedCall log(self, "whoami");
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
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
    std::optional<std::string> generated;
    int rc;
    LoggedCall log(self, "passwd", passwd.user.data);
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_passwd_s(self->ldap, passwd.user.get(), passwd.oldpw.get(), passwd.newpw.get(),
                           &generated);
    }
    log.end(rc);
    if (rc != LDAP_SUCCESS) return LDAPerror(self->ldap);
    return passwd_value(generated, passwd.sets_password());
}

PyObject* method_extop_s(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    ExtopArgs extop;
    if (!extop.parse(args, kwargs, "extop_s")) return nullptr;
    if (not_valid(self)) return nullptr;
    std::optional<std::string> name, answer;
    int rc;
    LoggedCall log(self, OpTarget{"extop", nullptr, -1, nullptr, "oid", extop.oid.text});
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_extop_s(self->ldap, extop.oid.text, extop.value.get(), &name, &answer);
    }
    log.end(rc);
    if (rc != LDAP_SUCCESS) return LDAPerror(self->ldap);
    return extended_pair(name, answer);
}

}  // namespace ldapmodule
