// The values of the Password Modify extended operation (RFC 3062): the request's and the
// response's, and the response values that must not decode.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "features/extop.hpp"
#include "hex.hpp"

using namespace ldapc;

namespace {

// Pins the two Password Modify values byte for byte: requests are encoded and compared as hex,
// responses are decoded from hex. Both sides keep an absent field apart from an empty one.
TEST(PasswordModify, RequestValues) {
    std::string_view user = "uid=a,dc=x", old_pw = "old", new_pw("n\0w", 3);
    struct Case {
        // Null leaves the field out of the sequence.
        const std::string_view *user, *old_pw, *new_pw;
        // The full request holds 12 + 5 + 5 = 22 bytes, hence 3016.
        const char* hex;
    } cases[] = {
        {nullptr, nullptr, nullptr, "3000"},
        {&user, nullptr, nullptr, "300c" "800a7569643d612c64633d78"},
        {nullptr, &old_pw, &new_pw, "300a" "81036f6c64" "82036e0077"},
        {&user, &old_pw, &new_pw, "3016" "800a7569643d612c64633d78" "81036f6c64" "82036e0077"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(encode_passwd_value(c.user, c.old_pw, c.new_pw).view()), c.hex);
    std::string_view empty = "";
    // An empty password is still sent, as 82 00; a null one would give 3000.
    EXPECT_EQ(hex(encode_passwd_value(nullptr, nullptr, &empty).view()), "30028200");
}

TEST(PasswordModify, ResponseValues) {
    auto value = [](std::string_view text) {
        std::vector<uint8_t> b = unhex(text);
        return std::string(b.begin(), b.end());
    };
    std::optional<std::string_view> generated;
    std::string made = value("3006" "800461627a00");
    ASSERT_TRUE(decode_passwd_value(made, generated));
    ASSERT_TRUE(generated);
    EXPECT_EQ(*generated, std::string_view("abz\0", 4));
    std::string none = value("3000");
    ASSERT_TRUE(decode_passwd_value(none, generated));
    // The previous call left a password here, so decoding must clear it.
    EXPECT_FALSE(generated);
    // These include a length past the end, a wrong outer tag, bytes after the sequence and a
    // repeated element.
    for (const char* bad : {"", "3006800461627a", "0400", "30028000ff", "3002810000",
                            "3004" "8000" "8000", "30008000"}) {
        std::string v = value(bad);
        EXPECT_FALSE(decode_passwd_value(v, generated)) << bad;
    }
}

}  // namespace
