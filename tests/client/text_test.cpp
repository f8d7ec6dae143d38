#include "syntax/text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(IsOid, TakesTheRfc4512Forms) {
    const char* const yes[] = {
        "cn", "x-my-Attr2", "C", "2.5.4.3", "0.9.2342.19200300.100.1.25", "1.0", "10.20",
    };
    const char* const no[] = {
        "", "1", "01.2", "1.02", "1..2", "1.2.", ".1.2", "-cn", "2cn", "c_n", "cn;x", "cn.x",
        "1.2a", "\xc3\xa9t\xc3\xa9",
    };
    for (const char* s : yes) EXPECT_TRUE(ldapc::is_oid(s)) << s;
    for (const char* s : no) EXPECT_FALSE(ldapc::is_oid(s)) << s;
    EXPECT_TRUE(ldapc::is_descr("cn") && !ldapc::is_descr("2.5"));
    EXPECT_TRUE(ldapc::is_numericoid("2.5") && !ldapc::is_numericoid("cn"));
}

// The three sets of blanks stay apart: each syntax has its own.
TEST(Blanks, EachSetIsItsSyntaxs) {
    using namespace ldapc::ascii;
    constexpr std::string_view text = "\v\f\r\n\t x \t\n\r\f\v";
    EXPECT_EQ(trim(text, is_wsp), "\v\f\r\n\t x \t\n\r\f\v");
    EXPECT_EQ(trim("\t x \t", is_wsp), "x");
    EXPECT_EQ(trim(text), "\v\f\r\n\t x \t\n\r\f\v");
    EXPECT_EQ(trim("\r\n\t x \t\n\r"), "x");
    EXPECT_EQ(trim(text, is_space), "x");
    // No byte above 0x7f is a blank, a letter or a digit, whatever the locale says.
    for (int c = 0x80; c <= 0xff; ++c) {
        const char byte = static_cast<char>(c);
        EXPECT_FALSE(is_space(byte) || is_alpha(byte) || is_hex(byte)) << c;
        EXPECT_EQ(lower(byte), byte);
    }
    EXPECT_TRUE(equals_ci("OneLevel", "onelevel") && !equals_ci("\xc3\x89", "\xc3\xa9"));
    EXPECT_TRUE(starts_with_ci("URL:ldap://h", "url:") && !starts_with_ci("UR", "url:"));
}

}  // namespace
