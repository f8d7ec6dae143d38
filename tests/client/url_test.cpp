#include "syntax/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;
constexpr const char* kAnyObject = "(objectClass=*)";

struct ValidUrl {
    std::string url;
    std::string host;
    int port;
    std::string dn;
    Texts attrs;
    int scope;
    std::string filter;
};

const ValidUrl kValidUrls[] = {
    {"ldap://host", "host", 0, "", {}, 0, kAnyObject},
    {"ldap://", "", 0, "", {}, 0, kAnyObject},
    {"ldap:///", "", 0, "", {}, 0, kAnyObject},
    {"ldap:///o=University%20of%20Michigan,c=US", "", 0, "o=University of Michigan,c=US", {}, 0,
     kAnyObject},
    {"ldap://ldap.example.com/o=University%20of%20Michigan,c=US?postalAddress",
     "ldap.example.com", 0, "o=University of Michigan,c=US", {"postalAddress"}, 0, kAnyObject},
    {R"(ldap:///o=University%20of%20Michigan,c=US??sub?(cn=Babs%20Jensen))", "", 0,
     "o=University of Michigan,c=US", {}, 2, "(cn=Babs Jensen)"},
    {"ldap://ldap.example.com/c=GB?objectClass?one", "ldap.example.com", 0, "c=GB",
     {"objectClass"}, 1, kAnyObject},
    // Scheme and scope in any case; "?" inside the filter is encoded.
    {"LDAP://Host-1_a:1389/dc=example,dc=com?cn,mail,sn%3bbinary?SUB?(uid=a%3Fb)", "Host-1_a",
     1389, "dc=example,dc=com", {"cn", "mail", "sn;binary"}, 2, "(uid=a?b)"},
    {"ldap://h/dc=x?*,+?BaSe?(&(a=1)(b>=2))", "h", 0, "dc=x", {"*", "+"}, 0, "(&(a=1)(b>=2))"},
    {"ldap://192.0.2.1:65535/", "192.0.2.1", 65535, "", {}, 0, kAnyObject},
    {"ldap://[::1]:389/dc=x", "::1", 389, "dc=x", {}, 0, kAnyObject},
    {"ldap://[2001:db8::7]", "2001:db8::7", 0, "", {}, 0, kAnyObject},
    {"ldap://[fe80::1%25eth0]/", "fe80::1%eth0", 0, "", {}, 0, kAnyObject},
    {"ldap://host:/dc=x", "host", 0, "dc=x", {}, 0, kAnyObject},
    {"ldap://:1389/dc=x", "", 1389, "dc=x", {}, 0, kAnyObject},
    // Empty parts take their defaults.
    {R"(ldap://host/dc=x????)", "host", 0, "dc=x", {}, 0, kAnyObject},
    {"ldap://host/dc=x?", "host", 0, "dc=x", {}, 0, kAnyObject},
    // Characters a URL should encode are taken as they are; an encoded "," stays in the DN.
    {"ldap:///cn=Babs Jensen,o=A%2c B/C", "", 0, "cn=Babs Jensen,o=A, B/C", {}, 0, kAnyObject},
    {"ldap:///cn=%E6%97%A5", "", 0, "cn=\xe6\x97\xa5", {}, 0, kAnyObject},
    // Wrapped forms parse as the bare URL does.
    {" <URL:ldap://host/dc=x?cn> ", "host", 0, "dc=x", {"cn"}, 0, kAnyObject},
    {"URL:ldap://host/dc=x", "host", 0, "dc=x", {}, 0, kAnyObject},
    {R"(<ldap://host/dc=x??one>)", "host", 0, "dc=x", {}, 1, kAnyObject},
};

TEST(ParseUrl, GivesTheFieldsOfValidUrls) {
    for (const ValidUrl& c : kValidUrls) {
        SCOPED_TRACE(c.url);
        ldapc::LdapUrl url;
        std::string why = "stale";
        ASSERT_EQ(ldapc::parse_url(c.url, url, why), ldapc::kUrlOk) << why;
        EXPECT_TRUE(why.empty());
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.dn, c.dn);
        EXPECT_EQ(url.attrs, c.attrs);
        EXPECT_EQ(url.scope, c.scope);
        EXPECT_EQ(url.filter, c.filter);
        EXPECT_TRUE(url.extensions.empty());
        EXPECT_TRUE(ldapc::is_ldap_url(c.url));
    }
}

TEST(ParseUrl, KeepsNonCriticalExtensions) {
    using namespace std::string_literals;
    ldapc::LdapUrl url;
    std::string why;
    ASSERT_EQ(ldapc::parse_url(
                  R"(ldap:///??sub??e-bindname=cn=Manager%2cdc=example%2cdc=com,1.2.3,x-v=a%00b)",
                  url, why),
              ldapc::kUrlOk)
        << why;
    EXPECT_EQ(url.scope, 2);
    ASSERT_EQ(url.extensions.size(), 3u);
    EXPECT_FALSE(url.extensions[0].critical);
    EXPECT_EQ(url.extensions[0].type, "e-bindname");
    EXPECT_EQ(url.extensions[0].value, "cn=Manager,dc=example,dc=com");
    EXPECT_EQ(url.extensions[1].type, "1.2.3");
    EXPECT_EQ(url.extensions[1].value, "");
    // RFC 4516 lets an extension value, and only that, hold a NUL.
    EXPECT_EQ(url.extensions[2].value, "a\0b"s);
}

struct BadUrl {
    std::string url;
    int code;
};

const BadUrl kBadUrls[] = {
    {"", ldapc::kUrlErrNotLdap},
    {"http://host/", ldapc::kUrlErrNotLdap},
    {"ldapi://var%2frun%2fsock/", ldapc::kUrlErrMalformed},  // a relative socket path
    {"ldapi://%2fvar%2", ldapc::kUrlErrMalformed},
    {"ldap:/host", ldapc::kUrlErrNotLdap},
    {"<URL:ldap://host/", ldapc::kUrlErrNotLdap},
    {"ldap://host?cn", ldapc::kUrlErrNoDn},
    {R"(ldap://host/dc=x??subtree)", ldapc::kUrlErrBadScope},
    {"ldap://host/dc=x?cn?children?(a=1)", ldapc::kUrlErrBadScope},
    {"ldap://host/dc=x%2", ldapc::kUrlErrMalformed},
    {"ldap://host/dc=x%zz", ldapc::kUrlErrMalformed},
    {R"(ldap://host/dc=x???(cn=%4))", ldapc::kUrlErrMalformed},
    {"ldap://host/dc%00x", ldapc::kUrlErrMalformed},
    {R"(ldap://host/dc=x???(cn=a%00b))", ldapc::kUrlErrMalformed},
    {"ldap://host:abc/", ldapc::kUrlErrMalformed},
    {"ldap://host:0/", ldapc::kUrlErrMalformed},
    {"ldap://host:65536/", ldapc::kUrlErrMalformed},
    {"ldap://host:99999999999999999999/", ldapc::kUrlErrMalformed},
    {"ldap://host:-1/", ldapc::kUrlErrMalformed},
    {"ldap://[::1/dc=x", ldapc::kUrlErrMalformed},
    {"ldap://::1]/", ldapc::kUrlErrMalformed},
    {"ldap://[::1]x/", ldapc::kUrlErrMalformed},
    {"ldap://[]/", ldapc::kUrlErrMalformed},
    {"ldap://[not:hex:g]/", ldapc::kUrlErrMalformed},
    {"ldap://[fe80::1%eth0]/", ldapc::kUrlErrMalformed},
    {"ldap://[fe80::1%25]/", ldapc::kUrlErrMalformed},
    // One URL names one host: no blank-separated lists, no user information.
    {"ldap://a b/", ldapc::kUrlErrMalformed},
    {"ldap://a%20b/", ldapc::kUrlErrMalformed},
    {"ldap://user@host/", ldapc::kUrlErrMalformed},
    {"ldap://host/dc=x?cn,,sn", ldapc::kUrlErrMalformed},
    {"ldap://host/dc=x?cn,", ldapc::kUrlErrMalformed},
    {"ldap://host/dc=x?cn?base?(a=1)?e?extra", ldapc::kUrlErrMalformed},
    {R"(ldap:///?????)", ldapc::kUrlErrMalformed},
    // Critical extensions are refused, bindname included; malformed extensions too.
    {R"(ldap:///??sub??!e-bindname=cn=Manager%2cdc=example)", ldapc::kUrlErrMalformed},
    {R"(ldap:///????!bindname=cn=x)", ldapc::kUrlErrMalformed},
    {R"(ldap:///????x-ok,!1.2.3)", ldapc::kUrlErrMalformed},
    {R"(ldap:///????a,,b)", ldapc::kUrlErrMalformed},
    {R"(ldap:///????=v)", ldapc::kUrlErrMalformed},
    {R"(ldap:///????!)", ldapc::kUrlErrMalformed},
    {R"(ldap:///????bad_type)", ldapc::kUrlErrMalformed},
    {R"(ldap:///????1..2)", ldapc::kUrlErrMalformed},
    // An extension type is an RFC 4512 oid: a numeric one has two arcs or more, no leading zero.
    {R"(ldap:///????1)", ldapc::kUrlErrMalformed},
    {R"(ldap:///????1.02.3)", ldapc::kUrlErrMalformed},
    {R"(ldap:///????x=%g0)", ldapc::kUrlErrMalformed},
};

TEST(ParseUrl, RefusesMalformedUrlsWithTheirCodes) {
    for (const BadUrl& c : kBadUrls) {
        SCOPED_TRACE(c.url);
        ldapc::LdapUrl url;
        url.host = "untouched";
        std::string why;
        EXPECT_EQ(ldapc::parse_url(c.url, url, why), c.code);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(url.host, "untouched");
        EXPECT_TRUE(url.dn.empty());
    }
}

TEST(ParseUrl, ReadsOnlyItsView) {
    using namespace std::string_literals;
    const std::string buffer = "ldap://[::1]/dc=x%41";
    ldapc::LdapUrl url;
    std::string why;
    const std::string_view whole(buffer);
    EXPECT_EQ(ldapc::parse_url(whole.substr(0, 19), url, why), ldapc::kUrlErrMalformed);  // %4
    EXPECT_EQ(ldapc::parse_url(whole.substr(0, 11), url, why), ldapc::kUrlErrMalformed);  // [::1
    ASSERT_EQ(ldapc::parse_url(whole.substr(0, 15), url, why), ldapc::kUrlOk);
    EXPECT_EQ(url.dn, "dc");
    // A raw NUL cannot come through the C interface, but a view may hold one.
    EXPECT_EQ(ldapc::parse_url("ldap://host/dc=x\0y"s, url, why), ldapc::kUrlErrMalformed);
}

TEST(ParseUrl, KnowsTheTlsAndLocalSchemes) {
    struct Case {
        const char* url;
        ldapc::UrlScheme scheme;
        const char* host;
        int port;
        const char* dn;
    } cases[] = {
        {"ldaps://ldap.example.com/dc=x", ldapc::UrlScheme::kLdaps, "ldap.example.com", 0, "dc=x"},
        {"LDAPS://[::1]:636", ldapc::UrlScheme::kLdaps, "::1", 636, ""},
        {"ldapi://%2Frun%2Fslapd%2Fldapi/dc=x", ldapc::UrlScheme::kLdapi, "/run/slapd/ldapi", 0, "dc=x"},
        {"ldapi://", ldapc::UrlScheme::kLdapi, "/run/slapd/ldapi", 0, ""},
        {"ldap://h", ldapc::UrlScheme::kLdap, "h", 0, ""},
    };
    for (const Case& c : cases) {
        ldapc::LdapUrl url;
        std::string why;
        ASSERT_EQ(ldapc::parse_url(c.url, url, why), ldapc::kUrlOk) << c.url << ": " << why;
        EXPECT_EQ(url.scheme, c.scheme) << c.url;
        EXPECT_EQ(url.host, c.host) << c.url;
        EXPECT_EQ(url.port, c.port) << c.url;
        EXPECT_EQ(url.dn, c.dn) << c.url;
    }
}

TEST(IsLdapUrl, KnowsTheWrappedFormsAndNoOtherScheme) {
    const char* const yes[] = {
        "ldap://host",       "LDAP://host/",          "lDaP:///",
        "ldap://",           "<URL:ldap://host/dc=x>", "URL:ldap://host",
        "url:ldap://host",   "<ldap://host/dc=x>",     "  <URL:ldap://host>  ",
        "< ldap://host >",   "\t ldap://host/\r\n",   "<URL: ldap://host>",
    };
    const char* const no[] = {
        "",          "   ",            "ldaps://host/",   "ldapi:///",   "http://host/",
        "ldap:",     "ldap:/host",     "ldap",            "xldap://h",   "<URL:ldap://host",
        "<ldap://h", "URL:",           "<>",              "<",
        "<URL:>",    "mailto:a@b.c",   "cn=Bob, c=US",
    };
    for (const char* url : yes) EXPECT_TRUE(ldapc::is_ldap_url(url)) << url;
    for (const char* url : no) EXPECT_FALSE(ldapc::is_ldap_url(url)) << url;
}

TEST(StripUrlWrapping, GivesTheBareUrl) {
    EXPECT_EQ(ldapc::strip_url_wrapping(" <URL:ldap://h/x> "), "ldap://h/x");
    EXPECT_EQ(ldapc::strip_url_wrapping("<ldap://h/x>"), "ldap://h/x");
    EXPECT_EQ(ldapc::strip_url_wrapping("URL:ldap://h/x"), "ldap://h/x");
    EXPECT_EQ(ldapc::strip_url_wrapping("ldap://h/x"), "ldap://h/x");
    EXPECT_EQ(ldapc::strip_url_wrapping("<ldap://h/x"), "<ldap://h/x");
    EXPECT_EQ(ldapc::strip_url_wrapping(""), "");
}

}  // namespace
