// Extended operations (RFC 4511 4.12): Who am I? (RFC 4532), Password Modify (RFC 3062), and any
// other the caller names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct LDAP;
struct LDAPMessage;

namespace ldapc {

inline constexpr std::string_view kWhoamiOid = "1.3.6.1.4.1.4203.1.11.3";
inline constexpr std::string_view kPasswdModifyOid = "1.3.6.1.4.1.4203.1.11.1";

// PasswdModifyRequestValue: SEQUENCE { userIdentity [0], oldPasswd [1], newPasswd [2] }, each
// OPTIONAL (null: absent). The buffer is reserved whole up front, so that it leaves no copy of a
// password behind; the caller wipes it.
std::vector<uint8_t> encode_passwd_value(const std::string_view* user,
                                         const std::string_view* oldpw,
                                         const std::string_view* newpw);
// PasswdModifyResponseValue: SEQUENCE { genPasswd [0] OPTIONAL }. False when it does not decode.
bool decode_passwd_value(std::string_view value, std::optional<std::string_view>& generated);

// What an extended operation answered with.
struct ExtendedAnswer {
    std::optional<std::string> name;
    std::optional<std::string> value;
};

// Starts an extended request: its message id, or -1 with the session's error set. `secret`
// requests (they carry a password) are wiped from this call's buffers.
int start_extended(LDAP* ld, std::string_view oid, const std::string_view* value, bool secret);
// Reads an extended operation's answer (a chain ending with its final result): the result code,
// with the session's error state set; `answer` is filled on success.
int read_extended(LDAP* ld, const LDAPMessage* chain, ExtendedAnswer& answer);
// What Who am I? and Password Modify answered, from their extended answers: the code, 0 on success.
int whoami_answer(ExtendedAnswer& answer, std::string* authzid);
int passwd_answer(LDAP* ld, ExtendedAnswer& answer, std::optional<std::string>* generated);

// Sends an extended request and waits for its whole answer. Returns the result code, with the
// session's error state set; `answer` is filled on success. `secret` requests (they carry a
// password) are wiped from this call's buffers.
int extended_s(LDAP* ld, std::string_view oid, const std::string_view* value, bool secret,
               ExtendedAnswer& answer);

}  // namespace ldapc
