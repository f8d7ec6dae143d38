/*
 * Turns the text of an LDAP URL into an LdapUrl by cutting first and decoding second: the raw text
 * is split at its literal separators, and only then is a piece percent-decoded, so an encoded
 * separator stays data. parse_url strips the wrapping, gives the bare text to parse_bare and moves
 * the result out on success. parse_bare takes the scheme, the host part and then the "?" parts
 * from left to right, stopping at the first fault. The helpers write straight into the LdapUrl
 * being built, so a failed parse leaves it half filled and parse_url drops it.
 */
#include "syntax/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <new>

#include "syntax/text.hpp"

namespace ldapc {
namespace {

constexpr std::string_view kScheme = "ldap://";
constexpr std::string_view kTlsScheme = "ldaps://";
constexpr std::string_view kLocalScheme = "ldapi://";
constexpr std::string_view kDefaultLocalPath = "/run/slapd/ldapi";
constexpr size_t kMaxQueryParts = 5;  // dn, attributes, scope, filter, extensions

using ascii::equals_ci;
using ascii::is_alpha;
using ascii::is_digit;
using ascii::is_hex;
using ascii::starts_with_ci;

// Splits at every `separator`; an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
    // The pieces are views into `text` and live no longer than it does. There is at least one,
    // which lets parse_bare read parts[0] unchecked; "a,,b" gives "a", "" and "b".
    std::vector<std::string_view> pieces;
    for (;;) {
        const size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// Replaces `out`, which on failure holds what was decoded so far. Decoding is a single pass:
// "%2541" becomes "%41", not "A".
bool percent_decode(std::string_view text, bool allow_nul, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // The length test comes first so that both digits exist before they are read: at the
            // "%" of a final "%4" only two characters remain, and the text is refused.
            if (text.size() - i < 3 || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            c = static_cast<char>(ascii::hex_value(text[i + 1]) * 16 +
                                  ascii::hex_value(text[i + 2]));
            i += 2;
        }
        // Tested after decoding, so a raw NUL and "%00" are treated alike.
        if (c == '\0' && !allow_nul) return false;
        out += c;
    }
    return true;
}

// "%" is not in the set, so host names are never percent-decoded and "a%2Eb" is refused. The cast
// is needed because a plain char may be signed, which would make bytes above 0x7f negative.
bool is_host_name_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool parse_port(std::string_view text, int& port) {
    port = 0;
    if (text.empty()) return true;  // RFC 3986 allows "host:" with no port
    // Five digits reach 99999 at most, so the sum below cannot overflow an int. Leading zeros
    // count towards the five: "00389" is 389, "000389" is refused.
    if (text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

// "[address]" or "[address%25zone]" with the brackets already removed.
bool parse_ipv6_literal(std::string_view literal, std::string& host) {
    std::string_view address = literal;
    std::string_view zone;
    const size_t percent = literal.find('%');
    if (percent != std::string_view::npos) {
        // A zone needs the encoded "%25" and at least one character after it: "fe80::1%25eth0"
        // gives "fe80::1" and "eth0", while "fe80::1%eth0" and "fe80::1%25" are refused.
        if (literal.substr(percent, 3) != "%25" || literal.size() - percent == 3) return false;
        address = literal.substr(0, percent);
        zone = literal.substr(percent + 3);
        for (char c : zone) {
            if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_' && c != '~') {
                return false;
            }
        }
    }
    // inet_pton needs a terminated string, which a view does not promise, so the address goes into
    // `host` first. The zone is added only after the check, because inet_pton takes the bare
    // address. parse_bare has already refused raw NULs, so the C string covers the whole address.
    host.assign(address);
    in6_addr parsed{};
    if (inet_pton(AF_INET6, host.c_str(), &parsed) != 1) return false;
    if (!zone.empty()) {
        host += '%';
        host += zone;
    }
    return true;
}

// An empty `authority` succeeds and leaves the host empty and the port 0; ":389" gives an empty
// host with port 389.
bool parse_host_port(std::string_view authority, LdapUrl& url, std::string& why) {
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            why = "unbalanced '[' in the host";
            return false;
        }
        if (!parse_ipv6_literal(authority.substr(1, close - 1), url.host)) {
            why = "bad IPv6 address";
            return false;
        }
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                why = "text after the IPv6 address";
                return false;
            }
            port_text = after.substr(1);
        }
    } else {
        // The first colon ends the name, so an unbracketed "::1" becomes an empty name with the
        // port text ":1" and fails as a bad port.
        const size_t colon = authority.find(':');
        const std::string_view name = authority.substr(0, colon);
        for (char c : name) {
            if (!is_host_name_char(c)) {
                why = "bad character in the host";
                return false;
            }
        }
        url.host.assign(name);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (!parse_port(port_text, url.port)) {
        why = "bad port";
        return false;
    }
    return true;
}

// Returns a code rather than a bool because its two failures differ: broken encoding is malformed,
// an unknown word is a bad scope.
int parse_scope(std::string_view text, int& scope, std::string& why) {
    std::string decoded;
    if (!percent_decode(text, false, decoded)) {
        why = "bad percent-encoding in the scope";
        return kUrlErrMalformed;
    }
    if (decoded.empty() || equals_ci(decoded, "base")) {
        scope = 0;
    } else if (equals_ci(decoded, "one")) {
        scope = 1;
    } else if (equals_ci(decoded, "sub")) {
        scope = 2;
    } else {
        why = "bad scope (base, one or sub)";
        return kUrlErrBadScope;
    }
    return kUrlOk;
}

bool parse_attributes(std::string_view text, LdapUrl& url, std::string& why) {
    // Must come before split, which would give one empty piece that the loop refuses. Empty names
    // inside a list, as in "cn,,sn" or "cn,", do fail.
    if (text.empty()) return true;
    for (std::string_view piece : split(text, ',')) {
        std::string name;
        if (!percent_decode(piece, false, name)) {
            why = "bad percent-encoding in the attributes";
            return false;
        }
        if (name.empty()) {
            why = "empty attribute name";
            return false;
        }
        url.attrs.push_back(std::move(name));
    }
    return true;
}

bool parse_extensions(std::string_view text, LdapUrl& url, std::string& why) {
    if (text.empty()) return true;
    for (std::string_view piece : split(text, ',')) {
        LdapUrl::Extension extension{false, {}, {}};
        // The "!" is looked for before decoding, so "%21x" is not marked critical; it decodes to
        // "!x", which is_oid then refuses.
        if (!piece.empty() && piece.front() == '!') {
            extension.critical = true;
            piece.remove_prefix(1);
        }
        // The first "=" ends the type and later ones belong to the value: "x-a=b=c" gives "x-a"
        // and "b=c". Without one, substr takes the whole piece as the type.
        const size_t equals = piece.find('=');
        if (!percent_decode(piece.substr(0, equals), false, extension.type) ||
            (equals != std::string_view::npos &&
             !percent_decode(piece.substr(equals + 1), true, extension.value))) {
            why = "bad percent-encoding in the extensions";
            return false;
        }
        if (!is_oid(extension.type)) {
            why = "bad extension type";
            return false;
        }
        if (extension.critical) {
            why = "critical extension not supported: ";
            // The type has passed is_oid, so only ASCII letters, digits, "-" and "." enter the
            // message, cut at 64 characters.
            why.append(extension.type, 0, 64);
            return false;
        }
        url.extensions.push_back(std::move(extension));
    }
    return true;
}

// Expects a default-constructed `url`: parts that are missing leave their fields alone, "ldap"
// does not set the scheme, and the lists are appended to.
int parse_bare(std::string_view text, LdapUrl& url, std::string& why) {
    if (starts_with_ci(text, kScheme)) {
        text.remove_prefix(kScheme.size());
    } else if (starts_with_ci(text, kTlsScheme)) {
        text.remove_prefix(kTlsScheme.size());
        url.scheme = UrlScheme::kLdaps;
    } else if (starts_with_ci(text, kLocalScheme)) {
        text.remove_prefix(kLocalScheme.size());
        url.scheme = UrlScheme::kLdapi;
    } else {
        why = "not an LDAP URL";
        return kUrlErrNotLdap;
    }
    if (text.find('\0') != std::string_view::npos) {
        why = "NUL byte in the URL";
        return kUrlErrMalformed;
    }

    const size_t authority_end = text.find_first_of("/?");
    if (url.scheme == UrlScheme::kLdapi) {
        // The host part is the socket's path, percent-encoded.
        if (!percent_decode(text.substr(0, authority_end), false, url.host)) {
            why = "bad percent-encoding in the socket path";
            return kUrlErrMalformed;
        }
        if (url.host.empty()) url.host = kDefaultLocalPath;
        if (url.host.front() != '/') {
            why = "the socket path must be absolute";
            return kUrlErrMalformed;
        }
    } else if (!parse_host_port(text.substr(0, authority_end), url, why)) {
        return kUrlErrMalformed;
    }
    if (authority_end == std::string_view::npos) return kUrlOk;
    if (text[authority_end] == '?') {
        why = "no \"/dn\" before the query";
        return kUrlErrNoDn;
    }

    const std::vector<std::string_view> parts = split(text.substr(authority_end + 1), '?');
    if (parts.size() > kMaxQueryParts) {
        why = "too many '?' parts";
        return kUrlErrMalformed;
    }
    if (!percent_decode(parts[0], false, url.dn)) {
        why = "bad percent-encoding in the DN";
        return kUrlErrMalformed;
    }
    if (parts.size() > 1 && !parse_attributes(parts[1], url, why)) return kUrlErrMalformed;
    if (parts.size() > 2) {
        const int code = parse_scope(parts[2], url.scope, why);
        if (code != kUrlOk) return code;
    }
    // An empty part is skipped because percent_decode would clear the default filter already in
    // place.
    if (parts.size() > 3 && !parts[3].empty()) {
        if (!percent_decode(parts[3], false, url.filter)) {
            why = "bad percent-encoding in the filter";
            return kUrlErrMalformed;
        }
    }
    if (parts.size() > 4 && !parse_extensions(parts[4], url, why)) return kUrlErrMalformed;
    return kUrlOk;
}

}  // namespace

std::string_view strip_url_wrapping(std::string_view url) noexcept {
    std::string_view text = ascii::trim(url);
    if (!text.empty() && text.front() == '<') {
        if (text.size() < 2 || text.back() != '>') return text;
        text = ascii::trim(text.substr(1, text.size() - 2));
    }
    if (starts_with_ci(text, "URL:")) text = ascii::trim(text.substr(4));
    return text;
}

bool is_ldap_url(std::string_view url) noexcept {
    return starts_with_ci(strip_url_wrapping(url), kScheme);
}

int parse_url(std::string_view url, LdapUrl& out, std::string& why) {
    try {
        why.clear();
        // Parsing into a local keeps `out` untouched on failure, even when memory runs out midway.
        LdapUrl parsed;
        const int code = parse_bare(strip_url_wrapping(url), parsed, why);
        if (code == kUrlOk) out = std::move(parsed);
        return code;
    } catch (const std::bad_alloc&) {
        // Shorter than any string's least capacity, so this cannot fail in turn.
        why = "no memory";
        return kUrlErrNoMemory;
    }
}

}  // namespace ldapc
