// The protocol's numbers under the names the programming interface gives them: result codes,
// message types and the values of request fields (RFC 4511; RFC 1823 for the names). Shared by the
// wire layer and everything above it; api.hpp includes it.
#pragma once

// ---- result codes -------------------------------------------------------------------------------
inline constexpr int LDAP_SUCCESS = 0x00;
inline constexpr int LDAP_OPERATIONS_ERROR = 0x01;
inline constexpr int LDAP_PROTOCOL_ERROR = 0x02;
inline constexpr int LDAP_TIMELIMIT_EXCEEDED = 0x03;
inline constexpr int LDAP_SIZELIMIT_EXCEEDED = 0x04;
inline constexpr int LDAP_COMPARE_FALSE = 0x05;
inline constexpr int LDAP_COMPARE_TRUE = 0x06;
inline constexpr int LDAP_STRONG_AUTH_NOT_SUPPORTED = 0x07;
inline constexpr int LDAP_STRONG_AUTH_REQUIRED = 0x08;
inline constexpr int LDAP_PARTIAL_RESULTS = 0x09;
inline constexpr int LDAP_REFERRAL = 0x0a;  // version 3, as the codes below
inline constexpr int LDAP_ADMINLIMIT_EXCEEDED = 0x0b;
inline constexpr int LDAP_UNAVAILABLE_CRITICAL_EXTENSION = 0x0c;
inline constexpr int LDAP_CONFIDENTIALITY_REQUIRED = 0x0d;
inline constexpr int LDAP_SASL_BIND_IN_PROGRESS = 0x0e;
inline constexpr int LDAP_NO_SUCH_ATTRIBUTE = 0x10;
inline constexpr int LDAP_UNDEFINED_TYPE = 0x11;
inline constexpr int LDAP_INAPPROPRIATE_MATCHING = 0x12;
inline constexpr int LDAP_CONSTRAINT_VIOLATION = 0x13;
inline constexpr int LDAP_TYPE_OR_VALUE_EXISTS = 0x14;
inline constexpr int LDAP_INVALID_SYNTAX = 0x15;
inline constexpr int LDAP_NO_SUCH_OBJECT = 0x20;
inline constexpr int LDAP_ALIAS_PROBLEM = 0x21;
inline constexpr int LDAP_INVALID_DN_SYNTAX = 0x22;
inline constexpr int LDAP_IS_LEAF = 0x23;
inline constexpr int LDAP_ALIAS_DEREF_PROBLEM = 0x24;
inline constexpr int LDAP_INAPPROPRIATE_AUTH = 0x30;
inline constexpr int LDAP_INVALID_CREDENTIALS = 0x31;
inline constexpr int LDAP_INSUFFICIENT_ACCESS = 0x32;
inline constexpr int LDAP_BUSY = 0x33;
inline constexpr int LDAP_UNAVAILABLE = 0x34;
inline constexpr int LDAP_UNWILLING_TO_PERFORM = 0x35;
inline constexpr int LDAP_LOOP_DETECT = 0x36;
inline constexpr int LDAP_NAMING_VIOLATION = 0x40;
inline constexpr int LDAP_OBJECT_CLASS_VIOLATION = 0x41;
inline constexpr int LDAP_NOT_ALLOWED_ON_NONLEAF = 0x42;
inline constexpr int LDAP_NOT_ALLOWED_ON_RDN = 0x43;
inline constexpr int LDAP_ALREADY_EXISTS = 0x44;
inline constexpr int LDAP_NO_OBJECT_CLASS_MODS = 0x45;
inline constexpr int LDAP_RESULTS_TOO_LARGE = 0x46;
inline constexpr int LDAP_AFFECTS_MULTIPLE_DSAS = 0x47;
inline constexpr int LDAP_OTHER = 0x50;
inline constexpr int LDAP_SERVER_DOWN = 0x51;
inline constexpr int LDAP_LOCAL_ERROR = 0x52;
inline constexpr int LDAP_ENCODING_ERROR = 0x53;
inline constexpr int LDAP_DECODING_ERROR = 0x54;
inline constexpr int LDAP_TIMEOUT = 0x55;
inline constexpr int LDAP_AUTH_UNKNOWN = 0x56;
inline constexpr int LDAP_FILTER_ERROR = 0x57;
inline constexpr int LDAP_USER_CANCELLED = 0x58;
inline constexpr int LDAP_PARAM_ERROR = 0x59;
inline constexpr int LDAP_NO_MEMORY = 0x5a;
inline constexpr int LDAP_CANCELED = 0x76;  // RFC 3909 and later
inline constexpr int LDAP_NO_SUCH_OPERATION = 0x77;
inline constexpr int LDAP_TOO_LATE = 0x78;
inline constexpr int LDAP_CANNOT_CANCEL = 0x79;
inline constexpr int LDAP_ASSERTION_FAILED = 0x7a;
inline constexpr int LDAP_AUTHORIZATION_DENIED = 0x7b;
// e-syncRefreshRequired (RFC 4533 2.6): the cookie cannot be resumed from; refresh in full.
inline constexpr int LDAP_SYNC_REFRESH_REQUIRED = 0x1000;

// ---- ports, versions, message types and request fields ------------------------------------------
inline constexpr int LDAP_PORT = 389;
inline constexpr int LDAPS_PORT = 636;
inline constexpr int LDAP_VERSION2 = 2;
inline constexpr int LDAP_VERSION3 = 3;

inline constexpr int LDAP_RES_BIND = 0x61;
inline constexpr int LDAP_RES_SEARCH_ENTRY = 0x64;
inline constexpr int LDAP_RES_SEARCH_RESULT = 0x65;
inline constexpr int LDAP_RES_MODIFY = 0x67;
inline constexpr int LDAP_RES_ADD = 0x69;
inline constexpr int LDAP_RES_DELETE = 0x6b;
inline constexpr int LDAP_RES_MODRDN = 0x6d;
inline constexpr int LDAP_RES_COMPARE = 0x6f;
inline constexpr int LDAP_RES_SEARCH_REFERENCE = 0x73;  // version 3
inline constexpr int LDAP_RES_EXTENDED = 0x78;          // version 3
inline constexpr int LDAP_RES_INTERMEDIATE = 0x79;      // version 3
inline constexpr int LDAP_RES_ANY = -1;  // any message type, where a call asks for one

inline constexpr int LDAP_AUTH_NONE = 0x00;
inline constexpr int LDAP_AUTH_SIMPLE = 0x80;
inline constexpr int LDAP_AUTH_KRBV41 = 0x81;
inline constexpr int LDAP_AUTH_KRBV42 = 0x82;

inline constexpr int LDAP_SCOPE_BASE = 0;
inline constexpr int LDAP_SCOPE_ONELEVEL = 1;
inline constexpr int LDAP_SCOPE_SUBTREE = 2;

inline constexpr int LDAP_MOD_ADD = 0x00;
inline constexpr int LDAP_MOD_DELETE = 0x01;
inline constexpr int LDAP_MOD_REPLACE = 0x02;

inline constexpr int LDAP_DEREF_NEVER = 0;
inline constexpr int LDAP_DEREF_SEARCHING = 1;
inline constexpr int LDAP_DEREF_FINDING = 2;
inline constexpr int LDAP_DEREF_ALWAYS = 3;

inline constexpr int LDAP_NO_LIMIT = 0;

// The text of a result code, for people to read ("Unknown result code" for a code without one).
const char* ldap_err2string(int code) noexcept;
