#include "syntax/dn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

struct ValidDn {
    std::string dn;
    Texts typed;
    Texts values;
    std::string ufn;
};

const ValidDn kValidDns[] = {
    {"cn=Bob, c=US", {"cn=Bob", "c=US"}, {"Bob", "US"}, "Bob, US"},
    {"", {}, {}, ""},
    {"   ", {}, {}, ""},
    {"cn=Babs Jensen, ou=People, o=Example, c=US",
     {"cn=Babs Jensen", "ou=People", "o=Example", "c=US"},
     {"Babs Jensen", "People", "Example", "US"},
     "Babs Jensen, People, Example, US"},
    // Blanks around "=", separators and "+" are dropped; ";" separates as "," does.
    {"  cn = Bob ;c= US  ", {"cn=Bob", "c=US"}, {"Bob", "US"}, "Bob, US"},
    {"cn=Bob,\r\n  c=US", {"cn=Bob", "c=US"}, {"Bob", "US"}, "Bob, US"},
    {"cn=A+sn=B,o=X", {"cn=A+sn=B", "o=X"}, {"A+B", "X"}, "A + B, X"},
    {"cn = A + sn = B , o=X", {"cn=A+sn=B", "o=X"}, {"A+B", "X"}, "A + B, X"},
    // Quoted values keep their quotes; separators inside need no escape.
    {"cn=\"Smith, J.\", o=Example",
     {"cn=\"Smith, J.\"", "o=Example"},
     {"\"Smith, J.\"", "Example"},
     "\"Smith, J.\", Example"},
    {"o=\"a+b;c=d\" ,c=GB", {"o=\"a+b;c=d\"", "c=GB"}, {"\"a+b;c=d\"", "GB"},
     "\"a+b;c=d\", GB"},
    {"cn=\"say \\\"hi\\\"\"", {"cn=\"say \\\"hi\\\"\""}, {"\"say \\\"hi\\\"\""},
     "\"say \\\"hi\\\"\""},
    // Escapes are kept as written, escaped separators do not split.
    {"cn=Smith\\, J.,o=Example", {"cn=Smith\\, J.", "o=Example"}, {"Smith\\, J.", "Example"},
     "Smith\\, J., Example"},
    {"cn=a\\;b\\+c;o=x", {"cn=a\\;b\\+c", "o=x"}, {"a\\;b\\+c", "x"}, "a\\;b\\+c, x"},
    {"cn=Bob\\\\,o=X", {"cn=Bob\\\\", "o=X"}, {"Bob\\\\", "X"}, "Bob\\\\, X"},
    {"cn=\\4a\\6Fhn\\2c x,o=X", {"cn=\\4a\\6Fhn\\2c x", "o=X"}, {"\\4a\\6Fhn\\2c x", "X"},
     "\\4a\\6Fhn\\2c x, X"},
    // An escaped blank is part of the value; the plain blanks after it are not.
    {"cn=\\ lead and trail\\  , o=X", {"cn=\\ lead and trail\\ ", "o=X"},
     {"\\ lead and trail\\ ", "X"}, "\\ lead and trail\\ , X"},
    {"cn=#04024869 ,o=X", {"cn=#04024869", "o=X"}, {"#04024869", "X"}, "#04024869, X"},
    {"cn=a#b=c<d>", {"cn=a#b=c<d>"}, {"a#b=c<d>"}, "a#b=c<d>"},
    {"OID.2.5.4.3=Bob, 2.5.4.6=US", {"OID.2.5.4.3=Bob", "2.5.4.6=US"}, {"Bob", "US"}, "Bob, US"},
    {"oid.0.9.2342.19200300.100.1.25=com", {"oid.0.9.2342.19200300.100.1.25=com"}, {"com"},
     "com"},
    {"x-my-Attr2=v", {"x-my-Attr2=v"}, {"v"}, "v"},
    {"cn=, o=X", {"cn=", "o=X"}, {"", "X"}, ", X"},
    {"cn=J\xc3\xbcrgen, c=DE", {"cn=J\xc3\xbcrgen", "c=DE"}, {"J\xc3\xbcrgen", "DE"},
     "J\xc3\xbcrgen, DE"},
    // RFC 1779 allows one trailing separator.
    {"cn=Bob,c=US, ", {"cn=Bob", "c=US"}, {"Bob", "US"}, "Bob, US"},
};

TEST(ExplodeDn, SplitsValidDns) {
    for (const ValidDn& c : kValidDns) {
        SCOPED_TRACE(c.dn);
        Texts rdns{"stale"};
        ASSERT_TRUE(ldapc::explode_dn(c.dn, false, rdns));
        EXPECT_EQ(rdns, c.typed);
        ASSERT_TRUE(ldapc::explode_dn(c.dn, true, rdns));
        EXPECT_EQ(rdns, c.values);
        EXPECT_EQ(ldapc::dn2ufn(c.dn), c.ufn);
    }
}

// What explode_dn hands back can be joined into a DN again and splits the same way.
TEST(ExplodeDn, PiecesMakeTheSameDnAgain) {
    for (const ValidDn& c : kValidDns) {
        SCOPED_TRACE(c.dn);
        std::string rebuilt;
        for (const std::string& rdn : c.typed) rebuilt += (rebuilt.empty() ? "" : ",") + rdn;
        Texts rdns;
        ASSERT_TRUE(ldapc::explode_dn(rebuilt, false, rdns));
        EXPECT_EQ(rdns, c.typed);
        // A single value given back with notypes can be put after "type=" again.
        for (size_t i = 0; i < c.values.size(); ++i) {
            std::vector<ldapc::DnRdn> parsed;
            ASSERT_EQ(ldapc::parse_dn(c.typed[i], parsed), ldapc::DnStatus::kOk);
            if (parsed[0].size() != 1) continue;
            ASSERT_TRUE(ldapc::explode_dn("cn=" + c.values[i], true, rdns)) << c.values[i];
            EXPECT_EQ(rdns, Texts({c.values[i]}));
        }
    }
}

TEST(ExplodeDn, RefusesMalformedDns) {
    const char* const malformed[] = {
        "cn=\"Smith, J., o=X",  // unbalanced quote
        "cn=\"Smith",
        "cn=Bob\\",             // dangling backslash
        "cn=\\4G",              // bad \XX
        "cn=\\4",
        "cn=\\q",               // not an escapable character
        "Bob, c=US",            // no "="
        "cn=Bob, US",
        "=Bob",                 // empty type
        " = Bob",
        "cn=a,,o=b",            // empty RDN
        ",cn=a",
        ",",
        ";",
        "cn=a,c=US,,",
        "cn=a+",                // "+" with nothing after
        "cn=a+,o=b",
        "+cn=a",
        "c n=x",                // types: blank, bad character, bad OIDs
        "cn_x=a",
        "-cn=a",
        "2.5..4=x",
        "2.5.=x",
        "OID.=x",
        "OID.cn=x",
        "cn=\"a\"b",            // text after a quoted value
        "cn=a\"b",              // stray quote
        "cn=#",                 // bad "#" values
        "cn=#123",
        "cn=#12zz",
    };
    for (const char* dn : malformed) {
        SCOPED_TRACE(dn);
        Texts rdns{"stale"};
        EXPECT_FALSE(ldapc::explode_dn(dn, false, rdns));
        EXPECT_TRUE(rdns.empty());
        EXPECT_FALSE(ldapc::explode_dn(dn, true, rdns));
        EXPECT_EQ(ldapc::explode_dn_status(dn, true, rdns), ldapc::DnStatus::kMalformed);
        // The display form never fails: it shows the text as given.
        EXPECT_EQ(ldapc::dn2ufn(dn), dn);
    }
}

TEST(ExplodeDn, NulIsNotPartOfADn) {
    using namespace std::string_literals;
    Texts rdns;
    EXPECT_FALSE(ldapc::explode_dn("cn=a\0b"s, false, rdns));
    EXPECT_FALSE(ldapc::explode_dn("cn=\"a\0b\""s, false, rdns));
}

// The parser stops at the end of the view it is given, not at the end of the buffer behind it.
TEST(ExplodeDn, ReadsOnlyItsView) {
    const std::string buffer = "cn=\\41,o=\"x\"";
    Texts rdns;
    EXPECT_FALSE(ldapc::explode_dn(std::string_view(buffer).substr(0, 5), false, rdns));  // "cn=\4"
    EXPECT_FALSE(ldapc::explode_dn(std::string_view(buffer).substr(0, 11), false, rdns));  // o="x
    ASSERT_TRUE(ldapc::explode_dn(std::string_view(buffer).substr(0, 7), false, rdns));
    EXPECT_EQ(rdns, Texts({"cn=\\41"}));
}

TEST(ParseDn, GivesTypesAndValuesOfEachRdn) {
    std::vector<ldapc::DnRdn> rdns;
    ASSERT_EQ(ldapc::parse_dn(" cn = \"A, B\" + uid=7 ; dc=com", rdns), ldapc::DnStatus::kOk);
    ASSERT_EQ(rdns.size(), 2u);
    ASSERT_EQ(rdns[0].size(), 2u);
    EXPECT_EQ(rdns[0][0].type, "cn");
    EXPECT_EQ(rdns[0][0].value, "\"A, B\"");
    EXPECT_EQ(rdns[0][1].type, "uid");
    EXPECT_EQ(rdns[0][1].value, "7");
    ASSERT_EQ(rdns[1].size(), 1u);
    EXPECT_EQ(rdns[1][0].type, "dc");
    EXPECT_EQ(rdns[1][0].value, "com");
}

// Names of one entry fold to one key; the fold never merges what the DN syntax keeps apart.
TEST(FoldDn, GivesOneKeyPerName) {
    const char* const same[][2] = {
        {"CN=Babs Jensen, OU=People;DC=Example,dc=COM",
         "cn=babs jensen,ou=people,dc=example,dc=com"},
        {" cn = A + SN = B ,o=X, ", "cn=a+sn=b,o=x"},
        {"OID.2.5.4.3=Bob", "oid.2.5.4.3=bob"},
        {"cn=\\4A\\2C,o=\"Q, R\"", "cn=\\4a\\2c,o=\"q, r\""},
        {"", ""},
        // Only ASCII letters fold; a text that does not parse is lowered as it stands.
        {"cn=J\xc3\x9cRGEN", "cn=j\xc3\x9crgen"},
        {"Not A DN", "not a dn"},
    };
    for (const auto& [dn, folded] : same) EXPECT_EQ(ldapc::fold_dn(dn), folded) << dn;

    const char* const apart[][2] = {
        {"cn=a\\,b", "cn=\"a,b\""},  // an escape and a quote are kept as written
        {"cn=a\\ ", "cn=a"},          // an escaped blank is part of the value
        {"cn=a+sn=b", "cn=a,sn=b"},
    };
    for (const auto& [a, b] : apart) {
        EXPECT_NE(ldapc::fold_dn(a), ldapc::fold_dn(b)) << a << " | " << b;
    }
}

}  // namespace
