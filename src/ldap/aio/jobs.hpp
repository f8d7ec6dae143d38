// The pump's jobs: what ldap.aio runs on the pump's thread because it may block (the open,
// StartTLS, SASL binds). A job's arguments are copied out of the Python objects before it is
// posted, since the thread holds no interpreter lock; its outcome waits in a slot for collect().
#pragma once

#include "common/pyref.hpp"
#include "api.hpp"
#include "wire/secret.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ldapmodule {

struct SaslBindArgs;

// The outcome a job leaves for collect(). An open's session that nobody claimed is ended with it.
struct JobSlot {
    enum Kind { kOpen, kCode, kStartTls } kind = kCode;
    LDAP* ld = nullptr;  // an open's session, until collect() claims it
    LDAPOpenError open_failure;
    std::string target;  // an open's: what it was asked to reach, and how long it took
    double ms = 0;
    int code = 0;  // any other job: its result code, and on failure its error state
    LDAPErrorState error;
    bool response = false;          // answered as an ldap.Result
    LDAPMessage* answer = nullptr;  // a SASL bind's final answer, when asked for (owned)

    JobSlot() = default;
    JobSlot(const JobSlot&) = delete;
    JobSlot& operator=(const JobSlot&) = delete;
    ~JobSlot() {
        if (ld) ldap_unbind(ld);
        if (answer) ldap_msgfree(answer);
    }
};

// A text copied for the pump's thread, or none.
struct OwnedText {
    std::optional<std::string> text;
    void assign(const char* from, Py_ssize_t size) {
        if (from) text.emplace(from, static_cast<size_t>(size));
    }
    const char* get() const { return text ? text->c_str() : nullptr; }
};

// Request controls copied for the pump's thread (a bind's: wiped when they go, as the library
// wipes its own copy of a bind request).
struct OwnedControls {
    std::vector<ldapc::SecretBytes> bytes;  // each control's OID, then its value when it has one
    std::vector<LDAPControl> views;
    OwnedControls() = default;
    OwnedControls(const OwnedControls&) = delete;
    OwnedControls& operator=(const OwnedControls&) = delete;
    void assign(LDAPControls controls);
    LDAPControls get() const { return LDAPControls(views.data(), views.size()); }
};

// A SASL bind's arguments, copied for the pump's thread. The password is held as a secret (with
// its terminating NUL, for the library's C text) and wiped as soon as the bind is over.
struct SaslBindJob {
    explicit SaslBindJob(const SaslBindArgs& args);
    SaslBindJob(const SaslBindJob&) = delete;
    SaslBindJob& operator=(const SaslBindJob&) = delete;
    // Runs the bind on the session (blocking: on the pump's thread), into the slot.
    void run(LDAP* ld, JobSlot& slot);

    OwnedText mechanism, user, authzid, realm;
    std::optional<ldapc::SecretBytes> password;
    LDAPSaslOptions options;
    OwnedControls controls;
    bool response = false;  // the caller asked for an ldap.Result
    bool wants_answer = false;  // controls or response=True: the final answer is kept
};

}  // namespace ldapmodule
