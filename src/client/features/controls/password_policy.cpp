// Password policy (draft-behera-ldap-password-policy): the response value. The request control
// has no value.
//   PasswordPolicyResponseValue ::= SEQUENCE {
//       warning [0] CHOICE { timeBeforeExpiration [0] INTEGER, graceAuthNsRemaining [1] INTEGER }
//           OPTIONAL,
//       error [1] ENUMERATED OPTIONAL }
// The CHOICE cannot be tagged implicitly: warning is a constructed [0] around it.
#include "api.hpp"
#include "features/controls/value.hpp"

using namespace ldapc;
using namespace ldapc::controls;

namespace {
// Turns the value of a password policy response into an LDAPPasswordPolicy. The decoder opens the
// outer sequence, then peeks at the next tag to learn which optional fields are there, warning
// before error, and refuses whatever remains. Results gather in a local policy that reaches the
// caller after the last check, so a refusal leaves the output as it was.
constexpr uint8_t kWarning = ber::kContext | ber::kConstructed | 0;
constexpr uint8_t kTimeBeforeExpiration = ber::kContext | 0;
constexpr uint8_t kGraceAuthNsRemaining = ber::kContext | 1;
// The same byte as kGraceAuthNsRemaining, 0x81. Nesting tells them apart: that one is looked for
// inside the warning, this one directly in the sequence.
constexpr uint8_t kError = ber::kContext | 1;
}  // namespace

int ldap_decode_password_policy(std::string_view value, LDAPPasswordPolicy* out,
                                std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        ber::Reader whole = reader_of(value), fields;
        if (!whole.enter(ber::kSequence, fields) || !whole.empty())
            return malformed(why, "password policy");
        LDAPPasswordPolicy policy;
        uint8_t tag;
        if (fields.peek(tag) && tag == kWarning) {
            ber::Reader warning;
            int n = 0;
            if (!fields.enter(kWarning, warning) || !warning.peek(tag))
                return malformed(why, "password policy");
            // The value 30 05 A0 03 80 01 3C arrives here with tag 0x80 and gives expires_in 60. A
            // negative number falls through to the refusal.
            if (tag == kTimeBeforeExpiration && warning.integer(n, tag) && n >= 0)
                policy.expires_in = n;
            else if (tag == kGraceAuthNsRemaining && warning.integer(n, tag) && n >= 0)
                policy.grace_remaining = n;
            else
                return malformed(why, "password policy");
            if (!warning.empty()) return malformed(why, "password policy");
        }
        if (fields.peek(tag) && tag == kError) {
            int error = 0;
            // ENUMERATED has the same content bytes as INTEGER, so the integer reader serves once
            // it is told the tag.
            if (!fields.integer(error, kError) || error < 0)
                return malformed(why, "password policy");
            policy.error = error;
        }
        if (!fields.empty()) return malformed(why, "password policy");
        *out = policy;
        return LDAP_SUCCESS;
    });
}
