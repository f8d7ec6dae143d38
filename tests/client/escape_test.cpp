// Escaping for filters and DNs, filter templates, DN errors with their offsets, normal forms.
#include "syntax/dn.hpp"
#include "syntax/filter.hpp"
#include "syntax/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// Checks that text put into a filter or a DN survives as the same text, and that malformed input
// is refused at the right offset. The two small helpers hand the escapers an empty string to
// append to, so that the results can be compared directly. Escaped filter values go on through the
// encoder and escaped DN values through parse_dn and unescape_dn_value, which makes each a round
// trip. The last test compares normal forms both within a group of spellings and between groups.
std::string filter_escaped(std::string_view value, bool edge_blanks = false) {
    std::string out;
    ldapc::escape_filter_value(value, out, edge_blanks);
    return out;
}

std::string dn_escaped(std::string_view value) {
    std::string out;
    ldapc::escape_dn_value(value, out);
    return out;
}

TEST(Utf8, WellFormedSequencesOnly) {
    struct Case {
        std::string text;
        // Bytes taken by the character at offset 0, or 0 when no well-formed one starts there.
        size_t length;
    };
    const Case cases[] = {
        {"a", 1}, {"\xc3\xa9", 2}, {"\xe2\x82\xac", 3}, {"\xf0\x9f\x98\x80", 4},
        {"\xc0\xaf", 0},          // overlong "/"
        {"\xe0\x80\xaf", 0},      // overlong, three bytes
        {"\xed\xa0\x80", 0},      // a surrogate
        {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
        {"\xc3", 0},              // cut short
        {"\x80", 0}, {"\xff", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ldapc::ascii::utf8_length_at(c.text, 0), c.length) << c.text;
}

TEST(FilterEscape, SpecialsNulAndBadUtf8AsLowerHex) {
    EXPECT_EQ(filter_escaped("*)(uid=*"), "\\2a\\29\\28uid=\\2a");
    EXPECT_EQ(filter_escaped("a\\b"), "a\\5cb");
    // The s suffix keeps the NUL inside the string; a plain literal would end the view at "nul".
    EXPECT_EQ(filter_escaped("nul\0in"s), "nul\\00in");
    EXPECT_EQ(filter_escaped("J\xc3\xbcrgen"), "J\xc3\xbcrgen");
    // \xc3 opens a two-byte sequence but the text ends there, so it is escaped as a lone byte,
    // like \xff.
    EXPECT_EQ(filter_escaped("\xff\xc3"), "\\ff\\c3");
    EXPECT_EQ(filter_escaped(" x "), " x ");
    // Only the blanks at the end are escaped: the leading one would follow the "=", where it
    // already counts as part of the value.
    EXPECT_EQ(filter_escaped(" x \t", true), " x\\20\\09");
    EXPECT_EQ(filter_escaped(""), "");
}

TEST(FilterEscape, EscapedValueReadsBackAsItself) {
    const std::string values[] = {"*", "()", "\\", "\0"s, "a*b(c)d\\e", "\xff\xfe", "\xe2\x82\xac"};
    for (const std::string& value : values) {
        ldapc::ber::Encoder built, direct;
        std::string why;
        ASSERT_TRUE(ldapc::encode_filter(built, "(cn=" + filter_escaped(value) + ")", why)) << why;
        // The equality element: cn and exactly the value, with no substring or presence.
        direct.begin(0xa3);
        direct.octets("cn");
        // The raw value goes in here, so equal bytes mean that the parser undid exactly what the
        // escaper did.
        direct.octets(value);
        direct.end();
        EXPECT_EQ(built.bytes(), direct.bytes()) << value;
    }
}

TEST(FilterBuild, ValuesEscapedAndResultChecked) {
    std::string out;
    ldapc::FilterError error;
    using S = ldapc::FilterBuildStatus;
    EXPECT_EQ(ldapc::build_filter("(&(objectClass=person)(uid={}))", {"*)(uid=*"}, out, error), S::kOk);
    EXPECT_EQ(out, "(&(objectClass=person)(uid=\\2a\\29\\28uid=\\2a))");
    // The star written in the template stays a wildcard, whereas the stars in the value above came
    // out as \2a.
    EXPECT_EQ(ldapc::build_filter("(|(cn={})(sn={}*))", {"a", "b"}, out, error), S::kOk);
    EXPECT_EQ(out, "(|(cn=a)(sn=b*))");
    EXPECT_EQ(ldapc::build_filter("(cn={{x}})", {}, out, error), S::kOk);
    EXPECT_EQ(out, "(cn={x})");
    // Without parentheses, a blank at the end would be read as lying outside the item and be
    // dropped, so it becomes \20.
    EXPECT_EQ(ldapc::build_filter("cn={}", {"a "}, out, error), S::kOk);
    EXPECT_EQ(out, "cn=a\\20");

    struct Bad {
        std::string_view text;
        std::vector<std::string_view> values;
        S status;
        // For kBadTemplate this counts in the template: a missing value points at its "{" (4), a
        // surplus one at the template's end (7). For kBadFilter it counts in the filled-in filter:
        // "(cn={})(sn=x)" becomes "(cn=a)(sn=x)", whose second "(" is at 6, not 7.
        size_t offset;
    };
    const Bad bad[] = {
        {"(cn={})", {}, S::kBadTemplate, 4},
        {"(cn={})", {"a", "b"}, S::kBadTemplate, 7},
        {"(cn={x})", {}, S::kBadTemplate, 4},
        {"(cn=a})", {}, S::kBadTemplate, 5},
        {"(cn={}", {"a"}, S::kBadFilter, 0},
        {"(cn={})(sn=x)", {"a"}, S::kBadFilter, 6},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(ldapc::build_filter(b.text, b.values, out, error), b.status) << b.text;
        EXPECT_EQ(error.offset, b.offset) << b.text << ": " << error.what;
        EXPECT_FALSE(error.what.empty());
    }
}

TEST(DnEscape, Rfc4514Specials) {
    EXPECT_EQ(dn_escaped("Smith, John"), "Smith\\, John");
    EXPECT_EQ(dn_escaped("a+b;c<d>e\"f\\g"), "a\\+b\\;c\\<d\\>e\\\"f\\\\g");
    EXPECT_EQ(dn_escaped("#1 fan"), "\\#1 fan");
    // "#" is special only as the first character, where it would announce a hex value.
    EXPECT_EQ(dn_escaped("x#y"), "x#y");
    EXPECT_EQ(dn_escaped(" padded "), "\\ padded\\ ");
    EXPECT_EQ(dn_escaped(" "), "\\ ");
    EXPECT_EQ(dn_escaped("\tx\n"), "\\09x\\0a");
    EXPECT_EQ(dn_escaped("nul\0"s), "nul\\00");
    EXPECT_EQ(dn_escaped("a=b"), "a=b");
    // The blank needs no backslash because \ff follows it, so it is not the last character.
    EXPECT_EQ(dn_escaped("J\xc3\xbcrgen \xff"), "J\xc3\xbcrgen \\ff");
}

TEST(DnEscape, EscapedValueParsesBackToItself) {
    const std::string values[] = {"Smith, John", " lead", "trail ", "#hash", "a+b=c", "q\"uote\\",
                                  "\tt\r\n", "nul\0"s, "\xff\xfe", "", " ", "\xe2\x82\xac"};
    for (const std::string& value : values) {
        std::string dn = "cn=";
        ldapc::escape_dn_value(value, dn);
        // A second RDN follows so that a trailing blank stands before a comma, where an unescaped
        // one would be taken as padding.
        dn += ",o=x";
        std::vector<ldapc::DnRdn> rdns;
        ASSERT_EQ(ldapc::parse_dn(dn, rdns), ldapc::DnStatus::kOk) << dn;
        // A comma left unescaped in "Smith, John" would split the value and change this count.
        ASSERT_EQ(rdns.size(), 2u);
        std::string back;
        // The parsed value is still in its written form. "#hash" must come back as kText, which
        // shows that its "#" was not read as the hex marker.
        EXPECT_EQ(ldapc::unescape_dn_value(rdns[0][0].value, back), ldapc::DnValueForm::kText);
        EXPECT_EQ(back, value) << dn;
    }
}

TEST(DnValue, UnescapesEachForm) {
    std::string out;
    EXPECT_EQ(ldapc::unescape_dn_value("\"Smith, J.\"", out), ldapc::DnValueForm::kText);
    EXPECT_EQ(out, "Smith, J.");
    // The output is replaced, not appended to: the name from the call before is gone.
    EXPECT_EQ(ldapc::unescape_dn_value("a\\2cb\\,c\\\\", out), ldapc::DnValueForm::kText);
    EXPECT_EQ(out, "a,b,c\\");
    // The hex is decoded to bytes and no further: 04 and 02, a BER tag and length, stay in front
    // of "Hi".
    EXPECT_EQ(ldapc::unescape_dn_value("#04024869", out), ldapc::DnValueForm::kBinary);
    EXPECT_EQ(out, "\x04\x02Hi");
}

TEST(DnParse, ErrorsSayWhatAndWhere) {
    struct Bad {
        std::string_view dn;
        // Where the trouble starts, not where parsing stopped: an unclosed quote is reported at
        // its opening quote, 3, and a missing "=" at the end of the text, 2.
        size_t offset;
    };
    const Bad bad[] = {
        {"cn", 2},                  // no "="
        {"cn=a,=b", 5},             // no type
        {"cn=a\\", 4},              // dangling escape
        {"cn=a\\zz", 4},            // unknown escape
        {"cn=\"open,o=x", 3},       // no closing quote
        {"cn=#abc", 3},             // odd hex
        {"cn=\"q\"x", 6},           // text after a quoted value
        {"cn=a\"b", 4},             // a bare quote
        {"1..2=x", 2},              // bad numeric OID
    };
    for (const Bad& b : bad) {
        std::vector<ldapc::DnRdn> rdns;
        ldapc::DnError error;
        EXPECT_EQ(ldapc::parse_dn(b.dn, rdns, error), ldapc::DnStatus::kMalformed) << b.dn;
        EXPECT_EQ(error.offset, b.offset) << b.dn << ": " << error.what;
        EXPECT_NE(std::string_view(error.what), "") << b.dn;
        // In "cn=a,=b" the first RDN is good, yet it must not be left behind when the second
        // fails.
        EXPECT_TRUE(rdns.empty());
    }
}

TEST(DnNormalize, SpellingsOfOneDnMeet) {
    const std::vector<std::vector<std::string>> groups = {
        {"cn=Babs Jensen,ou=People,dc=example,dc=com", "CN=Babs Jensen, OU=People ; DC=example,DC=com",
         "cn = Babs\\20Jensen,ou=\"People\",dc=ex\\61mple,dc=com"},
        {"cn=A+sn=B,o=X", "SN=B + CN=A, O=X"},
        {"cn=Smith\\, J.,o=X", "cn=\"Smith, J.\",o=X", "cn=Smith\\2c J.,o=X"},
        {"cn=#04024869,o=X", "CN=#04024869,o=X"},
        {"2.5.4.3=x,o=X", "OID.2.5.4.3=x,o=X"},
        {"", "  "},
    };
    std::vector<std::string> seen;
    for (const auto& group : groups) {
        std::string first;
        ldapc::DnError error;
        ASSERT_EQ(ldapc::normalize_dn(group[0], first, error), ldapc::DnStatus::kOk) << group[0];
        for (const std::string& other : group) {
            std::string out;
            ASSERT_EQ(ldapc::normalize_dn(other, out, error), ldapc::DnStatus::kOk) << other;
            EXPECT_EQ(out, first) << other;
        }
        // Spellings that meet prove little if everything meets, so each group's form must also
        // differ from those of the groups before it.
        for (const std::string& earlier : seen) EXPECT_NE(first, earlier);
        seen.push_back(first);
    }
    std::string out;
    ldapc::DnError error;
    // Types are lowered, padding goes, and the comma in the value keeps its backslash.
    ldapc::normalize_dn("CN=Smith\\, J.+UID=js, O=X", out, error);
    EXPECT_EQ(out, "cn=Smith\\, J.+uid=js,o=X");
    // Values keep their case: "cn=A" and "cn=a" are told apart by the schema, not the syntax.
    ldapc::normalize_dn("cn=A", out, error);
    EXPECT_EQ(out, "cn=A");
    EXPECT_EQ(ldapc::normalize_dn("cn=a,", out, error), ldapc::DnStatus::kOk);
    // One trailing comma is tolerated above; a second leaves an empty RDN between the two.
    EXPECT_EQ(ldapc::normalize_dn("cn=a,,", out, error), ldapc::DnStatus::kMalformed);
}

}  // namespace
