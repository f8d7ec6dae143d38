// Splitting user-friendly names into their components.
#include "features/ufn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

struct Split {
    std::string_view ufn;
    std::vector<std::string> components;  // empty: refused
};

const Split kSplits[] = {
    {"Babs Jensen, People, Example", {"Babs Jensen", "People", "Example"}},
    {"  bjensen  ", {"bjensen"}},
    {"a,b", {"a", "b"}},
    {"\tBabs  Jensen\t,\tUS ", {"Babs  Jensen", "US"}},  // inner blanks are kept
    // a "," of a value: escaped or quoted; the quotes and the escaping backslash go
    {"Jensen\\, Babs, People", {"Jensen, Babs", "People"}},
    {"\"Jensen, Babs\", People", {"Jensen, Babs", "People"}},
    {"Sam \"The Man\" Carter", {"Sam The Man Carter"}},
    {"\" padded \", x", {" padded ", "x"}},  // quoted blanks are part of the value
    {"back\\\\slash", {"back\\slash"}},
    {"trailing\\ , x", {"trailing ", "x"}},  // an escaped blank is not trimmed
    {"lone\\", {"lone\\"}},
    // refused
    {"", {}},
    {"   ", {}},
    {"Babs,,Example", {}},
    {"Babs Jensen,", {}},
    {", Babs", {}},
    {"\"\", Babs", {}},
    {"\"unclosed, Babs", {}},
};

TEST(UfnSplit, Components) {
    for (const Split& s : kSplits) {
        SCOPED_TRACE(std::string(s.ufn));
        std::vector<std::string> components;
        std::string why;
        bool ok = ldapc::split_ufn(s.ufn, components, why);
        EXPECT_EQ(ok, !s.components.empty()) << why;
        if (ok) {
            EXPECT_EQ(components, s.components);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

}  // namespace
