// The session's settings and error record under the names the programming interface gives them:
// the option flags, the referral hop limit, the cache's options, the rebind procedure and the
// error state. Defined here, below the session, which keeps them; api.hpp includes this file.
#pragma once

#include <optional>
#include <string>

struct LDAP;

inline constexpr int LDAP_DEFAULT_REFHOPLIMIT = 5;
inline constexpr int LDAP_OPT_REFERRALS = 0x02;
inline constexpr int LDAP_OPT_RESTART = 0x04;

inline constexpr int LDAP_CACHE_OPT_CACHENOERRS = 0x01;
inline constexpr int LDAP_CACHE_OPT_CACHEALLERRS = 0x02;

// Called when a referral is followed: freeit 0 asks for credentials (stored in *who, *cred,
// *method), freeit 1 releases what an earlier call stored. Returns a result code.
using LDAP_REBIND_PROC = int (*)(LDAP* ld, char** who, char** cred, int* method, int freeit);

// The session's error state as every thread sees it (the last failure of any call).
struct LDAPErrorState {
    int code = 0;
    std::optional<std::string> error;    // the server's text, if any
    std::optional<std::string> matched;  // the matched DN, if any
};

// One line of a protocol trace (ldap_set_trace): a message sent or received, described with its
// secrets masked.
struct LDAPTraceLine {
    bool sent = false;
    int msgid = 0;
    std::string text;
};
