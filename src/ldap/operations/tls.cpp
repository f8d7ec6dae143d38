/*
 * Switches a connection to TLS on request and reports what protection it has. Both methods take no
 * arguments and stop when not_valid reports the connection as unusable. One then runs the blocking
 * StartTLS call and logs its outcome, while the other only reads the TLS details into a local
 * struct. A library failure in either one becomes a Python exception through LDAPerror.
 */
#include "common/oplog.hpp"
#include "connection/connection.hpp"
#include "module/errors.hpp"
#include "operations/operations.hpp"

namespace ldapmodule {

const char start_tls_s_doc[] =
    "start_tls_s($self, /)\n--\n\n"
    "start_tls_s() -> None\n"
    "\n"
    "Protect the connection with TLS (StartTLS), using the TLS settings given to\n"
    "open(). A server's refusal raises its code's exception and leaves the\n"
    "connection as it was, in clear; a failed handshake or verification raises\n"
    "SERVER_DOWN, with OpenSSL's reason under \"info\", and the connection is\n"
    "unusable after it. On a connection protected by TLS already it raises\n"
    "OPERATIONS_ERROR.";

const char tls_info_doc[] =
    "tls_info($self, /)\n--\n\n"
    "tls_info() -> dict or None\n"
    "\n"
    "None on a clear connection; else a dict: \"version\" (for example\n"
    "\"TLSv1.3\"), \"cipher\", \"peer\" (the server certificate's subject, RFC 4514)\n"
    "and \"verified\".";

PyObject* method_start_tls_s(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    if (!PyArg_ParseTuple(args, ":start_tls_s")) return nullptr;
    if (not_valid(self)) return nullptr;
    int rc;
    LoggedCall log(self, "start_tls");
    {
        // The inner braces end the blocking section before the outcome is logged or turned into a
        // Python exception. If the guard tests false, the library call must not start.
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_start_tls_s(self->ldap);
    }
    log.end(rc);
    if (rc == LDAP_SUCCESS) log_tls(self->state, self->ldap, "StartTLS");
    if (rc != LDAP_SUCCESS) return LDAPerror(self->ldap);
    Py_RETURN_NONE;
}

PyObject* method_tls_info(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    if (!PyArg_ParseTuple(args, ":tls_info")) return nullptr;
    if (not_valid(self)) return nullptr;
    LDAPTLSInfo info;
    // The result has three cases: negative is an error, 0 means a clear connection and gives None,
    // and only a positive one lets info be read.
    int on = ldap_tls_info(self->ldap, &info);
    if (on < 0) return LDAPerror(self->ldap);
    if (on == 0) Py_RETURN_NONE;
    PyRef version(text_to_str(info.version.c_str()));
    PyRef cipher(text_to_str(info.cipher.c_str()));
    PyRef peer(text_to_str(info.peer.data(), static_cast<Py_ssize_t>(info.peer.size())));
    if (!version || !cipher || !peer) return nullptr;
    // The O codes take references of their own, so the three PyRef holders can drop theirs on
    // return.
    return Py_BuildValue("{sOsOsOsOsO}", "version", version.get(), "cipher", cipher.get(), "peer",
                         peer.get(), "verified", info.verified ? Py_True : Py_False, "resumed",
                         info.resumed ? Py_True : Py_False);
}

}  // namespace ldapmodule
