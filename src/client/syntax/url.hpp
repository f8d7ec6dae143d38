// LDAP URLs (RFC 4516, and the older RFC 1959 form):
//
//     ldap://[host[:port]][/dn[?attributes[?scope[?filter[?extensions]]]]]
//
// - The scheme is "ldap", "ldaps" (TLS from the first byte) or "ldapi" (a Unix-domain socket), in
//   any case. For ldapi the host part is the socket's path, percent-encoded ("%2Frun%2Fslapd%2Fldapi";
//   empty means /run/slapd/ldapi), and there is no port. is_ldap_url knows only "ldap".
// - host: a name, an IPv4 address or a bracketed IPv6 literal ("[::1]", with an optional zone as
//   "%25zone"). It is given back without brackets, and the zone with a single "%". Names are
//   letters, digits, "-", "." and "_" (and non-ASCII bytes); anything else, blanks and "@" among
//   them, is refused, so a URL always names at most one host. An empty port after ":" means none.
// - The DN is optional (RFC 4516): "ldap://host" is valid and searches the empty DN. The
//   code kUrlErrNoDn is given only for a query part that has no "/dn" before it ("ldap://h?cn").
// - The DN, attributes, scope, filter and extensions are percent-decoded; "?" inside any of them
//   and "," inside an attribute name or extension value must be percent-encoded. A decoded NUL is
//   refused everywhere except in an extension value, the one place RFC 4516 permits it.
// - attributes: comma-separated, none empty; an empty part asks for all attributes.
// - scope: base, one or sub in any case; empty means base.
// - filter: empty means "(objectClass=*)". Its syntax is checked when the search is encoded.
// - extensions: comma-separated "[!]type[=value]", the type an RFC 4512 oid: a descriptor, or a
//   numeric OID of two or more arcs without leading zeros. The library implements no extension:
//   non-critical ones are given back and otherwise ignored, and a critical one (RFC 4516 requires
//   this) makes the URL unusable. That includes "bindname" (also "e-bindname", "x-bindname"): a
//   URL search runs on the session's own connection with the session's bind, and the URL cannot
//   carry the credentials such a bind would need.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ldapc {

inline constexpr int kUrlOk = 0;
inline constexpr int kUrlErrNotLdap = 1;
inline constexpr int kUrlErrNoDn = 2;
inline constexpr int kUrlErrBadScope = 3;
inline constexpr int kUrlErrNoMemory = 4;
inline constexpr int kUrlErrMalformed = 5;

enum class UrlScheme { kLdap, kLdaps, kLdapi };

struct LdapUrl {
    UrlScheme scheme = UrlScheme::kLdap;
    std::string host;            // empty: no host given (use the session's own connection);
                                 // for ldapi, the socket's path
    int port = 0;                // 0: none given
    std::string dn;              // percent-decoded base DN
    std::vector<std::string> attrs;  // empty: all attributes
    int scope = 0;               // 0 base (default), 1 one, 2 sub
    std::string filter = "(objectClass=*)";  // percent-decoded; default when missing or empty
    struct Extension {
        bool critical;
        std::string type;
        std::string value;
    };
    std::vector<Extension> extensions;
};

// Parses an LDAP URL, bare or wrapped (see strip_url_wrapping). Returns kUrlOk, or one of the
// kUrlErr codes with a short text in `why`; `out` is changed only on success.
int parse_url(std::string_view url, LdapUrl& out, std::string& why);

// True for "ldap://..." (scheme case-insensitive), also wrapped as "<URL:ldap://...>",
// "URL:ldap://..." or "<ldap://...>", with blanks around. Only a quick test of the form.
bool is_ldap_url(std::string_view url) noexcept;

// Removes the wrappers above and the blanks around them, giving the bare URL text (a view into
// `url`). A "<" without its ">" is not a wrapper and stays.
std::string_view strip_url_wrapping(std::string_view url) noexcept;

}  // namespace ldapc
