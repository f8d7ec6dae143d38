// The blocking forms of the operations when they carry controls or answer response=True: the
// start call, then ldap_finish for the final message, whose controls go into the answer (an
// ldap.Result) or into the raised error's "controls". Without either, the forms keep their own
// blocking library call.
#pragma once

#include "connection/connection.hpp"
#include "convert/controls.hpp"
#include "module/errors.hpp"

#include <memory>

namespace ldapmodule {

using MessagePtr = std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)>;

struct Finished {
    int msgid = -1;
    int rc = LDAP_SUCCESS;
    MessagePtr final{nullptr, ldap_msgfree};
};

// Runs `start` (the library's start call: a message id, or -1) and waits for the whole answer,
// both without the interpreter lock, in the connection's turn. False with the exception set when
// the call could not start; a failed answer is out.rc, for the caller to raise.
template <typename Start>
bool start_and_finish(LDAPObject* self, Start&& start, Finished& out) {
    {
        BlockingCall blocking(self);
        if (!blocking) return false;
        out.msgid = start();
        if (out.msgid != -1) {
            LDAPMessage* final = nullptr;
            out.rc = ldap_finish(self->ldap, out.msgid, nullptr, &final);
            out.final.reset(final);
        }
    }
    if (out.msgid == -1) {
        LDAPerror(self->ldap);
        return false;
    }
    return true;
}

// What a finished call answers: its failure raised (with the final message's controls), else
// `data` alone, or the ldap.Result around it when `response`. Borrows `data`.
inline PyObject* finished_answer(LDAPObject* self, Finished& done, bool response,
                                 PyObject* data) {
    if (done.rc != LDAP_SUCCESS) return LDAPerror_final(self->ldap, done.final.get());
    if (!response) {
        Py_INCREF(data);
        return data;
    }
    return final_result(self->state, self->ldap, done.final.get(), data, done.msgid);
}

}  // namespace ldapmodule
