// Any text as an LDAP URL. A URL that parses must also pass the quick form test, and writing its
// parts back out (percent-encoded) must give a URL that parses to the same parts.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "api.hpp"
#include "syntax/text.hpp"
#include "syntax/url.hpp"
#include "check.hpp"

using namespace ldapc;

namespace {

// The characters that go into the written URL as they are. '%', '?', ',' and '/' are outside the
// set, so one that belongs to a part cannot be taken for a separator when the URL is parsed again.
bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '=' || c == '(' || c == ')' || c == '*';
}

std::string encode(std::string_view s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned char, so that the shift below gives a digit index of 0 to 15 for bytes
    // above 127 too. A '?' is 0x3F and becomes "%3F".
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string write(const LdapUrl& u) {
    std::string out = u.scheme == UrlScheme::kLdaps ? "ldaps://" : u.scheme == UrlScheme::kLdapi ? "ldapi://" : "ldap://";
    if (u.scheme == UrlScheme::kLdapi) {
        out += encode(u.host);
    } else if (u.host.find(':') != std::string::npos) {
        // A host with colons is an IPv6 address, bracketed so that its colons are not read as the
        // start of a port. The '%' before a zone must itself be encoded: fe80::1%eth0 is written
        // as [fe80::1%25eth0].
        out += '[';
        const size_t percent = u.host.find('%');
        out += u.host.substr(0, percent);
        if (percent != std::string::npos) out += "%25" + u.host.substr(percent + 1);
        out += ']';
    } else {
        out += u.host;
    }
    // Port 0 stands for a URL that named no port, and is left out so that the second parse gives 0
    // again.
    if (u.port) out += ":" + std::to_string(u.port);
    out += "/" + encode(u.dn) + "?";
    for (size_t i = 0; i < u.attrs.size(); ++i) out += (i ? "," : "") + encode(u.attrs[i]);
    static const char* scopes[] = {"base", "one", "sub"};
    // The scope indexes the table directly, so it must be 0 to 2; the caller checks that before it
    // calls.
    out += std::string("?") + scopes[u.scope] + "?" + encode(u.filter) + "?";
    for (size_t i = 0; i < u.extensions.size(); ++i) {
        const LdapUrl::Extension& x = u.extensions[i];
        // The critical mark is not written. The caller has already checked that no extension
        // carries it, so nothing is lost in the round trip.
        out += (i ? "," : "") + encode(x.type);
        if (!x.value.empty()) out += "=" + encode(x.value);
    }
    return out;
}

bool same(const LdapUrl& a, const LdapUrl& b) {
    if (a.scheme != b.scheme || a.host != b.host || a.port != b.port || a.dn != b.dn || a.attrs != b.attrs ||
        a.scope != b.scope || a.filter != b.filter || a.extensions.size() != b.extensions.size())
        return false;
    for (size_t i = 0; i < a.extensions.size(); ++i) {
        const auto& x = a.extensions[i];
        const auto& y = b.extensions[i];
        if (x.critical != y.critical || x.type != y.type || x.value != y.value) return false;
    }
    return true;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string_view bare = strip_url_wrapping(text);
    CHECK(bare.data() >= text.data() && bare.data() + bare.size() <= text.data() + text.size());
    const bool form = is_ldap_url(text);
    if (!has_nul(text)) {
        const std::string c_text(text);
        CHECK(ldap_is_ldap_url(c_text.c_str()) == (form ? 1 : 0));
    }
    // The quick form test knows only "ldap"; the parser also knows the TLS and local schemes.
    const bool other_scheme = ascii::starts_with_ci(bare, "ldaps://") || ascii::starts_with_ci(bare, "ldapi://");

    LdapUrl url;
    // Marker values: a refused URL must leave the host as it is here, and must replace the stale
    // reason with its own.
    url.host = "unchanged";
    std::string why = "stale";
    const int code = parse_url(text, url, why);
    CHECK(code >= kUrlOk && code <= kUrlErrMalformed);
    // The "not LDAP" code must come exactly when neither the quick test nor the two other schemes
    // know the text. Any other refusal means the scheme was recognized.
    CHECK((code == kUrlErrNotLdap) == !(form || other_scheme));
    if (code != kUrlOk) {
        CHECK(!why.empty() && why != "stale");
        CHECK(url.host == "unchanged" && url.dn.empty() && url.attrs.empty());
        return 0;
    }

    CHECK(form || other_scheme);
    CHECK(url.port >= 0 && url.port <= 65535);
    CHECK(url.scope >= 0 && url.scope <= 2);
    CHECK(!url.filter.empty());
    CHECK(!has_nul(url.host) && !has_nul(url.dn) && !has_nul(url.filter));
    for (const std::string& a : url.attrs) CHECK(!a.empty() && !has_nul(a));
    for (const auto& x : url.extensions) CHECK(!x.critical && !x.type.empty());

    const std::string again_text = write(url);
    LdapUrl again;
    std::string again_why;
    // The texts may differ, since encoding is normalized; only the parsed parts have to match.
    CHECK(parse_url(again_text, again, again_why) == kUrlOk);
    CHECK(same(url, again));
    return 0;
}
