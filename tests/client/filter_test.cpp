// String filters to BER. Expected encodings are written out by hand from RFC 4511 section 4.5.1.
#include "syntax/filter.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;
namespace ber = ldapc::ber;

std::string to_hex(const std::vector<uint8_t>& bytes) {
    std::string hex;
    for (uint8_t b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

std::string strip_spaces(std::string_view hex) {
    std::string out;
    for (char c : hex)
        if (c != ' ') out += c;
    return out;
}

// Runs the parser over an exact-size heap copy, so that a read past the text trips the sanitizer.
bool encode(ber::Encoder& enc, std::string_view text, std::string& why) {
    const std::vector<char> copy(text.begin(), text.end());
    return ldapc::encode_filter(enc, std::string_view(copy.data(), copy.size()), why);
}

struct Valid {
    std::string_view text;
    std::string_view hex;
};

const Valid kValid[] = {
    // equality, with the blank inside the value kept
    {"(cn=Babs Jensen)", "a3 11 04 02 636e 04 0b 42616273204a656e73656e"},
    {"(seeAlso=)", "a3 0b 04 07 736565416c736f 04 00"},
    // the other simple operators
    {"(sn~=Jensen)", "a8 0c 04 02 736e 04 06 4a656e73656e"},
    {"(age>=30)", "a5 09 04 03 616765 04 02 3330"},
    {"(age<=30)", "a6 09 04 03 616765 04 02 3330"},
    {"(objectClass=*)", "87 0b 6f626a656374436c617373"},
    // substrings: initial, any, final in every arrangement
    {"(o=univ*of*mich*)", "a4 15 04 01 6f 30 10 80 04 756e6976 81 02 6f66 81 04 6d696368"},
    {"(cn=a*)", "a4 09 04 02 636e 30 03 80 01 61"},
    {"(cn=*a)", "a4 09 04 02 636e 30 03 82 01 61"},
    {"(cn=*a*)", "a4 09 04 02 636e 30 03 81 01 61"},
    {"(cn=a*b*c)", "a4 0f 04 02 636e 30 09 80 01 61 81 01 62 82 01 63"},
    // lists and not, nested
    {"(&(objectClass=Person)(|(sn=Jensen)(cn=Babs J*)))",
     "a0 37 a3 15 04 0b 6f626a656374436c617373 04 06 506572736f6e"
     " a1 1e a3 0c 04 02 736e 04 06 4a656e73656e"
     " a4 0e 04 02 636e 30 08 80 06 42616273204a"},
    {"(!(cn=Tim Howes))", "a2 11 a3 0f 04 02 636e 04 09 54696d20486f776573"},
    // RFC 4526 absolute true and false
    {"(&)", "a0 00"},
    {"( | )", "a1 00"},
    {"(!(&))", "a2 02 a0 00"},
    // blanks around the filter, after '(', between and around list members; none in the values
    {" ( & (a=b) ( ! (c=d) ) ) ", "a0 12 a3 06 04 01 61 04 01 62 a2 08 a3 06 04 01 63 04 01 64"},
    {"\t(&\n(a=b)\r\n(c=d))\n", "a0 10 a3 06 04 01 61 04 01 62 a3 06 04 01 63 04 01 64"},
    // ... but a value keeps its leading and trailing blanks
    {"( cn= Babs )", "a3 0c 04 02 636e 04 06 204261627320"},
    {"(cn= a * b )", "a4 10 04 02 636e 30 0a 80 03 206120 82 03 206220"},
    // a bare item; the blanks around it are not part of the value
    {"cn=Babs", "a3 0a 04 02 636e 04 04 42616273"},
    {"  cn=Babs  ", "a3 0a 04 02 636e 04 04 42616273"},
    {"cn=Babs\\20", "a3 0b 04 02 636e 04 05 4261627320"},
    {"cn=*", "87 02 636e"},
    // RFC 4515 escapes, either case; an escaped '*' is no wildcard
    {"(cn=*\\2A*)", "a4 09 04 02 636e 30 03 81 01 2a"},
    {"(cn=\\2a)", "a3 07 04 02 636e 04 01 2a"},
    {"(filename=C:\\5cMyFile)", "a3 15 04 08 66696c656e616d65 04 09 433a5c4d7946696c65"},
    {"(bin=\\00\\00\\00\\04)", "a3 0b 04 03 62696e 04 04 00000004"},
    {"(sn=Lu\\c4\\8di\\C4\\87)", "a3 0d 04 02 736e 04 07 4c75c48d69c487"},
    // RFC 1558 escapes
    {"(cn=a\\*b\\(c\\)d\\\\e)", "a3 0f 04 02 636e 04 09 612a62286329645c65"},
    // numeric OIDs and options as types; raw octets above 0x7f pass
    {"(1.3.6.1.4.1.1466.0=\\04\\02\\48\\69)",
     "a3 1a 04 12 312e332e362e312e342e312e313436362e30 04 04 04024869"},
    {"(cn;lang-en=Babs)", "a3 12 04 0a 636e3b6c616e672d656e 04 04 42616273"},
    {"(sn=\xc3\xa9)", "a3 08 04 02 736e 04 02 c3a9"},
    // extensible matches: rule [1], type [2], value [3], dnAttributes [4] only when true
    {"(cn:caseExactMatch:=Fred Flintstone)",
     "a9 25 81 0e 6361736545786163744d61746368 82 02 636e 83 0f 4672656420466c696e7473746f6e65"},
    {"(cn:=Betty Rubble)", "a9 12 82 02 636e 83 0c 426574747920527562626c65"},
    {"(sn:dn:2.4.6.8.10:=Barney Rubble)",
     "a9 22 81 0a 322e342e362e382e3130 82 02 736e 83 0d 4261726e657920527562626c65 84 01 ff"},
    {"(o:dn:=Ace Industry)", "a9 14 82 01 6f 83 0c 41636520496e647573747279 84 01 ff"},
    {"(:1.2.3:=Wilma Flintstone)", "a9 19 81 05 312e322e33 83 10 57696c6d6120466c696e7473746f6e65"},
    {"(:DN:2.4.6.8.10:=Dino)", "a9 15 81 0a 322e342e362e382e3130 83 04 44696e6f 84 01 ff"},
};

TEST(Filter, EncodesValidFilters) {
    for (const Valid& c : kValid) {
        ber::Encoder enc;
        std::string why;
        EXPECT_TRUE(encode(enc, c.text, why)) << c.text << ": " << why;
        EXPECT_EQ(to_hex(enc.bytes()), strip_spaces(c.hex)) << c.text;
    }
}

struct Malformed {
    std::string_view text;
    std::string_view why;  // a piece the message must contain
};

const Malformed kMalformed[] = {
    {"", "empty filter"},
    {" \t ", "empty filter"},
    {"(cn=a", "missing ')' to close the '(' at offset 0"},
    {"(&(a=b)", "missing ')' to close the '(' at offset 0"},
    {"(cn=a\\)", "missing ')'"},  // "\)" is an escaped ')', not the end
    {"(cn=a))", "unbalanced ')' at offset 6"},
    {"cn=a)", "unbalanced ')' at offset 4"},
    {"(cn=a)x", "after the filter at offset 6"},
    {"(cn=a) (cn=b)", "after the filter at offset 7"},
    {"((cn=a))", "missing attribute type"},
    {"(=a)", "missing attribute type at offset 1"},
    {"&(a=b)(c=d)", "missing attribute type at offset 0"},
    {"(cn)", "expected '=', '~=', '>=', '<=' or ':='"},
    {"(cn =a)", "at offset 3"},
    {"(cn!=a)", "found '!'"},
    {"(cn~a)", "unknown operator '~a' at offset 3"},
    {"(cn>a)", "unknown operator"},
    {"(cn<", "unknown operator '<' at offset 3"},
    {"(-cn=a)", "bad attribute type '-cn'"},
    {"(1a=b)", "bad attribute type"},
    {"(1.=b)", "bad attribute type"},
    {"(01.2=b)", "bad attribute type"},
    {"(cn;=a)", "bad attribute type 'cn;'"},
    {"(cn=\\4)", "bad escape '\\4)' at offset 4"},
    {"(cn=\\zz)", "bad escape '\\zz'"},
    {"(cn=a\\", "bad escape '\\' at offset 5"},
    {"(cn=a\\,)", "bad escape"},
    {"(cn=a**b)", "empty substring between two '*' at offset 6"},
    {"(cn=**)", "empty substring"},
    {"(cn>=a*)", "unescaped '*' in a value at offset 6"},
    {"(cn:=*)", "unescaped '*'"},
    {"(cn=a(b)", "unescaped '(' in a value"},
    {"(cn=a\0b)"sv, "NUL byte in a value"},
    {"(&(a=b)c=d)", "expected '(' of a filter in the list at offset 7, found 'c'"},
    {"(!(a=b)(c=d))", "expected ')' at offset 7, found '('"},
    {"(!)", "'!' needs a filter in parentheses"},
    {"(:=a)", "needs an attribute type or a matching rule"},
    {"(:dn:=a)", "needs an attribute type or a matching rule"},
    {"(cn:dn=a)", "expected ':' after ':dn'"},
    {"(cn:caseExactMatch=a)", "expected ':=' after the matching rule"},
    {"(cn::=a)", "expected ':=' or a matching rule"},
    {"(cn:1..2:=a)", "bad matching rule '1..2'"},
};

TEST(Filter, RefusesMalformedFiltersLeavingTheEncoderAlone) {
    for (const Malformed& c : kMalformed) {
        ber::Encoder enc;
        enc.begin(ber::kSequence);
        enc.integer(7);
        const std::vector<uint8_t> before = enc.bytes();
        std::string why;
        EXPECT_FALSE(encode(enc, c.text, why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
        EXPECT_EQ(enc.bytes(), before) << c.text;
        EXPECT_EQ(enc.depth(), 1u) << c.text;
    }
}

TEST(Filter, AppendsInsideWhatTheCallerHasOpen) {
    ber::Encoder enc;
    enc.begin(ber::kSequence);
    enc.integer(7);
    std::string why;
    ASSERT_TRUE(encode(enc, "(cn=*)", why)) << why;
    enc.end();
    EXPECT_EQ(to_hex(enc.bytes()), strip_spaces("30 07 02 01 07 87 02 636e"));
}

TEST(Filter, StopsAtTheEndOfTheView) {
    // The bytes past the view would complete each filter; the parser must not see them.
    const std::string_view whole = "(cn=\\41)";
    ber::Encoder enc;
    std::string why;
    EXPECT_FALSE(ldapc::encode_filter(enc, whole.substr(0, 6), why));
    EXPECT_NE(why.find("bad escape"), std::string::npos) << why;
    EXPECT_FALSE(ldapc::encode_filter(enc, whole.substr(0, 7), why));
    EXPECT_NE(why.find("missing ')'"), std::string::npos) << why;
    EXPECT_EQ(enc.size(), 0u);
}

std::string nested_nots(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "(!";
    text += "(a=b)";
    text += std::string(static_cast<size_t>(levels), ')');
    return text;
}

TEST(Filter, NestingIsBounded) {
    ber::Encoder enc;
    std::string why;
    ASSERT_TRUE(encode(enc, nested_nots(ldapc::kMaxFilterDepth), why)) << why;
    // An 8-byte item in 64 nots: the inner 60 add 2 bytes each (8 + 120 = 128), the outer four
    // need two-byte lengths and add 3 each, so 140 in all, the outermost holding 137 (0x89).
    ASSERT_EQ(enc.size(), 140u);
    EXPECT_EQ(to_hex({enc.bytes().begin(), enc.bytes().begin() + 6}), "a28189a28186");
    EXPECT_EQ(to_hex({enc.bytes().end() - 8, enc.bytes().end()}), "a306040161040162");

    for (const std::string& text : {nested_nots(ldapc::kMaxFilterDepth + 1), nested_nots(10000),
                                    std::string(10000, '(')}) {
        ber::Encoder refused;
        why.clear();
        EXPECT_FALSE(encode(refused, text, why));
        EXPECT_EQ(refused.size(), 0u);
        if (text[1] == '!') {
            EXPECT_NE(why.find("nested deeper than 64 levels at offset 128"), std::string::npos) << why;
        }
    }
    std::string lists;
    for (int i = 0; i <= ldapc::kMaxFilterDepth; ++i) lists += i % 2 ? "(|(x=y)" : "(&";
    EXPECT_FALSE(encode(enc, lists + "(a=b)" + std::string(ldapc::kMaxFilterDepth + 1, ')'), why));
    EXPECT_NE(why.find("nested deeper"), std::string::npos) << why;
}

}  // namespace
