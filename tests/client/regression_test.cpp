// Inputs found by fuzzing (fuzz/), each kept as the smallest one that showed its fault.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "features/filterconf.hpp"

namespace {

// A pattern with a nested quantifier, and a value that almost matches it: the match must not
// backtrack through every way of splitting the value (2^n of them), which never ends for a
// value of a few dozen bytes.
TEST(Regression, NestedQuantifierPatternsMatchInReasonableWork) {
    std::string why;
    std::unique_ptr<ldapc::FilterConfig> config =
        ldapc::parse_filter_config("t\n (a*)* \"\" (cn=%v) d\n", why);
    ASSERT_TRUE(config) << why;

    const std::string near_miss = std::string(64, 'a') + "!";
    EXPECT_TRUE(config->filters_for("t", near_miss).empty());

    const std::vector<ldapc::FilterChoice> hit = config->filters_for("t", std::string(64, 'a'));
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].filter, "(cn=" + std::string(64, 'a') + ")");
}

// Repetition counts and back-reference numbers too large for any real pattern are refused when the
// configuration is read. The regular expression library reads them into a fixed-width integer
// without a bound: the digits overflow it (undefined behaviour), and a count of 2^32 wraps to 0, so
// that "a{4294967296}" would silently match the empty value.
TEST(Regression, OversizedCountsInPatternsAreRefused) {
    for (std::string_view pattern :
         {"a{4294967296}", "a{4294967297}", "a{99999999999999999999}", "a{1,99999999999999999999}",
          "(a)\\99999999999999999999"}) {
        std::string why;
        const std::string text = "t\n " + std::string(pattern) + " \"\" (cn=%v) d\n";
        EXPECT_FALSE(ldapc::parse_filter_config(text, why)) << pattern;
        EXPECT_NE(why.find("pattern"), std::string::npos) << pattern << ": " << why;
    }

    std::string why;
    std::unique_ptr<ldapc::FilterConfig> config =
        ldapc::parse_filter_config("t\n a{2,3} \"\" (cn=%v) d\n", why);
    ASSERT_TRUE(config) << why;
    EXPECT_EQ(config->filters_for("t", "aa").size(), 1u);
    EXPECT_TRUE(config->filters_for("t", "a").empty());
    EXPECT_TRUE(config->filters_for("t", "").empty());
}

}  // namespace
