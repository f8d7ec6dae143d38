// The OIDs of the controls the library knows, for both sides of the interface.
#pragma once

#include <string_view>

// Holds the object identifiers, as dotted decimal text, by which LDAP peers name controls, one
// intermediate response and one extended operation. A sender puts such a string in the control it
// attaches, and a receiver compares it with a control's type to pick the decoder for the value.
// Being inline constexpr views of literals, they need no start-up code, last as long as the
// program and are one object across translation units. Where a request and its response have
// separate identifiers, the constants are separate too.
inline constexpr std::string_view LDAP_CONTROL_MANAGE_DSA_IT = "2.16.840.1.113730.3.4.2";     // RFC 3296
inline constexpr std::string_view LDAP_CONTROL_ASSERTION = "1.3.6.1.1.12";                    // RFC 4528
inline constexpr std::string_view LDAP_CONTROL_PROXIED_AUTHZ = "2.16.840.1.113730.3.4.18";    // RFC 4370
// Pre-read and post-read differ only in the last arc, 1 and 2. Each identifier names both the
// request's attribute selection and the response's entry, so the direction decides which codec
// applies.
inline constexpr std::string_view LDAP_CONTROL_PRE_READ = "1.3.6.1.1.13.1";                   // RFC 4527
inline constexpr std::string_view LDAP_CONTROL_POST_READ = "1.3.6.1.1.13.2";                  // RFC 4527
// The response has its own last arc, 474 against 473, so searching a server's answer for this
// identifier misses the sort result.
inline constexpr std::string_view LDAP_CONTROL_SORT_REQUEST = "1.2.840.113556.1.4.473";       // RFC 2891
inline constexpr std::string_view LDAP_CONTROL_SORT_RESPONSE = "1.2.840.113556.1.4.474";      // RFC 2891
inline constexpr std::string_view LDAP_CONTROL_VLV_REQUEST = "2.16.840.1.113730.3.4.9";
inline constexpr std::string_view LDAP_CONTROL_VLV_RESPONSE = "2.16.840.1.113730.3.4.10";
inline constexpr std::string_view LDAP_CONTROL_PAGED_RESULTS = "1.2.840.113556.1.4.319";      // RFC 2696
inline constexpr std::string_view LDAP_CONTROL_PASSWORD_POLICY = "1.3.6.1.4.1.42.2.27.8.5.1";
inline constexpr std::string_view LDAP_CONTROL_MATCHED_VALUES = "1.2.826.0.1.3344810.2.3";    // RFC 3876
inline constexpr std::string_view LDAP_CONTROL_DONT_USE_COPY = "1.3.6.1.1.22";                // RFC 6171
inline constexpr std::string_view LDAP_CONTROL_RELAX = "1.3.6.1.4.1.4203.666.5.12";
inline constexpr std::string_view LDAP_CONTROL_SUBTREE_DELETE = "1.2.840.113556.1.4.805";
inline constexpr std::string_view LDAP_CONTROL_PERMISSIVE_MODIFY = "1.2.840.113556.1.4.1413";
inline constexpr std::string_view LDAP_CONTROL_SHOW_DELETED = "1.2.840.113556.1.4.417";
inline constexpr std::string_view LDAP_CONTROL_EXTENDED_DN = "1.2.840.113556.1.4.529";
inline constexpr std::string_view LDAP_CONTROL_SYNC = "1.3.6.1.4.1.4203.1.9.1.1";            // RFC 4533
inline constexpr std::string_view LDAP_CONTROL_SYNC_STATE = "1.3.6.1.4.1.4203.1.9.1.2";      // RFC 4533
inline constexpr std::string_view LDAP_CONTROL_SYNC_DONE = "1.3.6.1.4.1.4203.1.9.1.3";       // RFC 4533
inline constexpr std::string_view LDAP_CONTROL_PERSISTENT_SEARCH = "2.16.840.1.113730.3.4.3";
inline constexpr std::string_view LDAP_CONTROL_ENTRY_CHANGE = "2.16.840.1.113730.3.4.7";
// The name of the syncInfo intermediate response (RFC 4533 2.5).
inline constexpr std::string_view LDAP_SYNC_INFO = "1.3.6.1.4.1.4203.1.9.1.4";
// The Cancel extended operation (RFC 3909).
inline constexpr std::string_view LDAP_EXOP_CANCEL = "1.3.6.1.1.8";
