/*
 * Turns a numeric result code into a fixed English phrase for logs and messages. The whole lookup
 * is one switch over the constants of codes.hpp, with no table, no shared state and no allocation.
 * Whatever number comes in, a phrase comes out.
 */
#include "wire/codes.hpp"

// The result points at a string literal, so it stays valid for the life of the program and the
// caller must not free or modify it. Any int is accepted, negative ones included; they end in the
// default case. The compiler rejects two cases with one value, so a constant added here must have
// a number of its own.
const char* ldap_err2string(int code) noexcept {
    switch (code) {
        case LDAP_SUCCESS: return "Success";
        case LDAP_OPERATIONS_ERROR: return "Operations error";
        case LDAP_PROTOCOL_ERROR: return "Protocol error";
        case LDAP_TIMELIMIT_EXCEEDED: return "Timelimit exceeded";
        case LDAP_SIZELIMIT_EXCEEDED: return "Sizelimit exceeded";
        // The two compare codes, 5 and 6, are answers to a compare request and not failures, so a
        // nonzero code does not by itself mean that an operation failed.
        case LDAP_COMPARE_FALSE: return "Compare false";
        case LDAP_COMPARE_TRUE: return "Compare true";
        case LDAP_STRONG_AUTH_NOT_SUPPORTED: return "Strong authentication not supported";
        case LDAP_STRONG_AUTH_REQUIRED: return "Strong authentication required";
        case LDAP_PARTIAL_RESULTS: return "Partial results and referral received";
        case LDAP_REFERRAL: return "Referral";
        case LDAP_ADMINLIMIT_EXCEEDED: return "Administrative limit exceeded";
        case LDAP_UNAVAILABLE_CRITICAL_EXTENSION: return "Critical extension is unavailable";
        case LDAP_CONFIDENTIALITY_REQUIRED: return "Confidentiality required";
        case LDAP_SASL_BIND_IN_PROGRESS: return "SASL bind in progress";
        case LDAP_NO_SUCH_ATTRIBUTE: return "No such attribute";
        case LDAP_UNDEFINED_TYPE: return "Undefined attribute type";
        case LDAP_INAPPROPRIATE_MATCHING: return "Inappropriate matching";
        case LDAP_CONSTRAINT_VIOLATION: return "Constraint violation";
        case LDAP_TYPE_OR_VALUE_EXISTS: return "Type or value exists";
        case LDAP_INVALID_SYNTAX: return "Invalid syntax";
        case LDAP_NO_SUCH_OBJECT: return "No such object";
        case LDAP_ALIAS_PROBLEM: return "Alias problem";
        case LDAP_INVALID_DN_SYNTAX: return "Invalid DN syntax";
        case LDAP_IS_LEAF: return "Object is a leaf";
        case LDAP_ALIAS_DEREF_PROBLEM: return "Alias dereferencing problem";
        case LDAP_INAPPROPRIATE_AUTH: return "Inappropriate authentication";
        case LDAP_INVALID_CREDENTIALS: return "Invalid credentials";
        case LDAP_INSUFFICIENT_ACCESS: return "Insufficient access";
        case LDAP_BUSY: return "DSA is busy";
        case LDAP_UNAVAILABLE: return "DSA is unavailable";
        case LDAP_UNWILLING_TO_PERFORM: return "DSA is unwilling to perform";
        case LDAP_LOOP_DETECT: return "Loop detected";
        case LDAP_NAMING_VIOLATION: return "Naming violation";
        case LDAP_OBJECT_CLASS_VIOLATION: return "Object class violation";
        case LDAP_NOT_ALLOWED_ON_NONLEAF: return "Operation not allowed on nonleaf";
        case LDAP_NOT_ALLOWED_ON_RDN: return "Operation not allowed on RDN";
        case LDAP_ALREADY_EXISTS: return "Already exists";
        case LDAP_NO_OBJECT_CLASS_MODS: return "Cannot modify object class";
        case LDAP_RESULTS_TOO_LARGE: return "Results too large";
        case LDAP_AFFECTS_MULTIPLE_DSAS: return "Operation affects multiple DSAs";
        // A known code, 0x50, with a text of its own; "Unknown result code" below is for numbers
        // that match no case.
        case LDAP_OTHER: return "Unknown error";
        // From here to LDAP_NO_MEMORY (0x51 to 0x5a) the codes are ones a client library raises
        // itself, not ones a server sends.
        case LDAP_SERVER_DOWN: return "Can't contact LDAP server";
        case LDAP_LOCAL_ERROR: return "Local error";
        case LDAP_ENCODING_ERROR: return "Encoding error";
        case LDAP_DECODING_ERROR: return "Decoding error";
        case LDAP_TIMEOUT: return "Timed out";
        case LDAP_AUTH_UNKNOWN: return "Unknown authentication method";
        case LDAP_FILTER_ERROR: return "Bad search filter";
        case LDAP_USER_CANCELLED: return "User cancelled operation";
        case LDAP_PARAM_ERROR: return "Bad parameter to an ldap routine";
        case LDAP_NO_MEMORY: return "Out of memory";
        // Not to be confused with LDAP_USER_CANCELLED (0x58) above: this is 0x76, from the Cancel
        // operation, and its text differs too.
        case LDAP_CANCELED: return "Operation cancelled";
        case LDAP_NO_SUCH_OPERATION: return "No such operation";
        case LDAP_TOO_LATE: return "Too late to cancel";
        case LDAP_CANNOT_CANCEL: return "Cannot cancel";
        case LDAP_ASSERTION_FAILED: return "Assertion failed";
        case LDAP_AUTHORIZATION_DENIED: return "Authorization denied";
        default: return "Unknown result code";
    }
}
