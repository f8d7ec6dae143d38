// Filter configurations: reading the file format, filling templates, and the built-in sets.
#include "features/filterconf.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "wire/ber.hpp"
#include "syntax/filter.hpp"

namespace {

using namespace std::string_view_literals;
using ldapc::FilterChoice;
using ldapc::FilterConfig;

// Follows a filter configuration from its text to the filters it offers for a typed value.
// parse_filter_config reads tags, patterns, delimiters and templates; filters_for then picks the
// first list under a tag whose pattern matches, splits the value into words and fills each
// template. The tests take these steps in order: layout and refusals, substitution alone through
// split_words and expand_template, then whole lookups with awkward values. The last group asks the
// same of the built-in configuration, which is reached by reference and needs no parsing.
std::vector<std::string> filters_of(const std::vector<FilterChoice>& choices) {
    std::vector<std::string> out;
    for (const FilterChoice& c : choices) out.push_back(c.filter);
    return out;
}

// A failed parse is recorded here but still returns null, since ASSERT_TRUE cannot be used in a
// function that returns a value. Callers therefore assert on the pointer before they use it.
std::unique_ptr<FilterConfig> parse(std::string_view text) {
    std::string why;
    auto config = ldapc::parse_filter_config(text, why);
    EXPECT_TRUE(config) << why << "\n" << text;
    return config;
}

// ---- reading configurations ----------------------------------------------------------------

// One configuration exercising the layout rules; each case asks it for one tag and value.
constexpr std::string_view kLayout =
    "# a comment, then a blank line\n"
    "\n"
    "\"people\"\n"
    "    \".*@.*\"  \"\"  \"(mail=%v)\"  \"email address\"  subtree\n"
    "                   (mail=%v*)  \"start of email\"\n"
    "  # comments may be indented\n"
    "    [0-9]+   \" \"\n"
    "\t\t(employeeNumber=%v)\tnumber\tBASE\n"
    "    \"^[^ ]+ [^ ]+$\"  \" \"  \"(cn=%v1 %v2)\"  \"two words\"\r\n"
    "\t\t\t\"(sn=%v$)\"  \"quoted \\\"last\\\" word\"  OneLevel\n"
    "    .*   \" \"  (cn=%v)  anything\n"
    "bare-tag\n"
    "\t\"[a-z]+\\.[a-z]+\"  .  \"(uid=%v1-)\"  \"dotted, joined\"\n"
    "\"PEOPLE\"\n"
    "    never  \" \"  (cn=later)  \"a later set with the same tag\"\n";

struct LayoutCase {
    std::string_view tag;
    std::string_view value;
    std::vector<std::string> filters;
    // Runs parallel to filters, one scope for each; -1 stands for a template line that names no
    // scope.
    std::vector<int> scopes;
};

// Order matters in both lists, as choices come back in the order of the template lines. For
// "babs.jensen" the delimiter is ".", so the words are "babs" and "jensen", and %v1- joins them
// with a blank whatever the delimiter was.
const LayoutCase kLayoutCases[] = {
    // template on the list line, then a continuation with a bare template
    {"people", "babs@example.com", {"(mail=babs@example.com)", "(mail=babs@example.com*)"},
     {LDAP_SCOPE_SUBTREE, -1}},
    // a list line without a template, its template on the next (tab-indented) line
    {"people", "1862", {"(employeeNumber=1862)"}, {LDAP_SCOPE_BASE}},
    // CRLF line end, escaped quotes in a description, scope in mixed case
    {"people", "Babs Jensen", {"(cn=Babs Jensen)", "(sn=Jensen)"}, {-1, LDAP_SCOPE_ONELEVEL}},
    // the first matching list wins, later ones are not looked at
    {"people", "three word name", {"(cn=three word name)"}, {-1}},
    // tags compare without case; a bare tag; a delimiter other than a blank
    {"PeOpLe", "bjensen@example.com", {"(mail=bjensen@example.com)", "(mail=bjensen@example.com*)"},
     {LDAP_SCOPE_SUBTREE, -1}},
    {"bare-tag", "babs.jensen", {"(uid=babs jensen)"}, {-1}},
    // no pattern of the tag's sets matches; an unknown tag
    {"bare-tag", "babs", {}, {}},
    {"nobody", "babs", {}, {}},
};

TEST(FilterConfigParse, LayoutAndChoices) {
    auto config = parse(kLayout);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->has_tag("Bare-Tag"));
    // A parsed configuration holds just its own tags; the built-in ones are not added to it.
    EXPECT_FALSE(config->has_tag("ufn first"));
    for (const LayoutCase& c : kLayoutCases) {
        SCOPED_TRACE(std::string(c.tag) + " / " + std::string(c.value));
        auto choices = config->filters_for(c.tag, c.value);
        EXPECT_EQ(filters_of(choices), c.filters);
        std::vector<int> scopes;
        for (const FilterChoice& ch : choices) scopes.push_back(ch.scope);
        EXPECT_EQ(scopes, c.scopes);
    }
    auto two = config->filters_for("people", "Babs Jensen");
    ASSERT_EQ(two.size(), 2u);
    // Descriptions are compared here because the table leaves them out; the second one also shows
    // \" in a quoted field turning into a plain quote.
    EXPECT_EQ(two[0].description, "two words");
    EXPECT_EQ(two[1].description, "quoted \"last\" word");
}

TEST(FilterConfigParse, EmptyTextAndCommentsOnly) {
    for (std::string_view text : {"", "\n\n", "# nothing here\n   \n\t# or here"}) {
        auto config = parse(text);
        // Text without any tag is a valid configuration, not an error: the pointer is set and a
        // lookup finds nothing.
        ASSERT_TRUE(config);
        EXPECT_TRUE(config->filters_for("ufn first", "x").empty());
    }
}

struct Malformed {
    std::string_view text;
    std::string_view why;  // a piece of the message
};

const Malformed kMalformed[] = {
    {"  \".*\" \" \" (cn=%v) d\n", "line 1: filter line before any tag"},
    {"tag extra\n", "line 1: a tag line holds only its tag"},
    {"\"\"\n", "line 1: empty tag"},
    {"t\n  .* \" \"\nu\n", "line 3: the filter list above has no template"},
    {"t\n  .* \" \"\n  [a-z]+ \" \" (cn=%v) d\n", "line 3: the filter list above has no template"},
    {"t\n  .* \" \"\n", "the last filter list has no template"},
    {"t\n  .* \" \" (cn=%v)\n", "line 2: a filter list line holds a pattern and delimiters"},
    {"t\n  .* \" \" (cn=%v) d subtree extra\n", "line 2: a filter list line"},
    {"t\n  .* \" \" (cn=%v) d\n      (sn=%v)\n", "line 3: a template line holds"},
    {"t\n  .* \" \" (cn=%v) d\n      (sn=%v) d base extra\n", "line 3: a template line holds"},
    {"t\n  \".*\"x \" \" (cn=%v) d\n", "line 2: text right after a closing quote"},
    {"t\n  \".*\" \" (cn=%v) d\n", "line 2: a quoted field is not closed"},
    {"t\n  \"[a-\" \" \" (cn=%v) d\n", "line 2: bad pattern \"[a-\""},
#if defined(__GLIBCXX__)
    {"t\n  \"(a)\\1\" \" \" (cn=%v) d\n", "line 2: bad pattern \"(a)\\1\""},  // back-reference
#endif
    {"t\n  .* \" \" (cn=%v) d sideways\n", "line 2: unknown scope \"sideways\""},
    {"t\n  .* \" \" (cn=%x) d\n", "line 2: bad substitution in template \"(cn=%x)\""},
    {"t\n  .* \" \" (cn=%v3-1) d\n", "bad substitution"},
    {"t\n  .* \" \" (cn=%v-) d\n", "bad substitution"},
    {"t\n  .* \" \" (cn=50%) d\n", "bad substitution"},
    {"t\n  .* \" \" (cn=%v d\n", "line 2: template \"(cn=%v\" is not a valid filter"},
    {"t\n  .* \" \" \"(cn=%v)(sn=%v)\" d\n", "is not a valid filter"},
    {"t\n  .* \" \" (cn=a\0b) d\n"sv, "line 2: NUL byte"},
};

TEST(FilterConfigParse, MalformedIsRefusedWithLineAndReason) {
    for (const Malformed& m : kMalformed) {
        SCOPED_TRACE(std::string(m.text));
        std::string why;
        // Refusal is a null pointer plus a reason; no partly read configuration is returned.
        EXPECT_EQ(ldapc::parse_filter_config(m.text, why), nullptr);
        EXPECT_NE(why.find(m.why), std::string::npos) << why;
    }
}

// ---- substitution ----------------------------------------------------------------------------

struct Expansion {
    std::string_view templ;
    std::string_view value;
    // A set of single characters, not one separator string: with " ._" the value "  j..smith_ "
    // has the words "j" and "smith".
    std::string_view delimiters;
    std::string_view expected;
};

// %v puts in the whole value and %vN one word, while %vN-M joins a range of words with blanks. A
// word number has a single digit, so %v12 is %v1 followed by a literal 2: the first word "a" gives
// "a2". A range past the last word shrinks to what is there, and a word that does not exist gives
// nothing, which can leave an empty assertion such as "(x=)".
const Expansion kExpansions[] = {
    {"(cn=%v)", "Babs Jensen", " ", "(cn=Babs Jensen)"},
    {"(cn=%v1)(sn=%v2)(x=%v3)", "Babs Jensen", " ", "(cn=Babs)(sn=Jensen)(x=)"},
    {"(sn=%v$)", "Babs J. Jensen", " ", "(sn=Jensen)"},
    {"(cn=%v2-3)", "a b c d", " ", "(cn=b c)"},
    {"(cn=%v2-)", "a b c d", " ", "(cn=b c d)"},
    {"(cn=%v-2)", "a b c d", " ", "(cn=a b)"},
    {"(cn=%v3-9)", "a b c d", " ", "(cn=c d)"},   // clamped to the words there are
    {"(cn=%v5-)", "a b c d", " ", "(cn=)"},
    {"(cn=%v12)", "a b", " ", "(cn=a2)"},          // one digit only
    {"(pct=100%%)(cn=%v)", "x", " ", "(pct=100%)(cn=x)"},
    // runs of delimiters and delimiters at either end give no empty words
    {"%v1|%v2|%v3", "  j..smith_ ", " ._", "j|smith|"},
    {"%v1|%v$", "one", "", "one|one"},             // no delimiters: one word
    {"(sn=%v$)", "", " ", "(sn=)"},                // no words at all
    // what a person types never changes the filter's structure
    {"(cn=%v)", "a(b", " ", "(cn=a\\28b)"},
    {"(cn=%v*)", "*)(objectClass=*", " ", "(cn=\\2a\\29\\28objectClass=\\2a*)"},
    {"(cn=%v1)(sn=%v2-)", "back\\slash )x(", " ", "(cn=back\\5cslash)(sn=\\29x\\28)"},
    {"(cn=%v)", "nul\0byte"sv, " ", "(cn=nul\\00byte)"},
    {"(cn=%v)", "caf\xc3\xa9", " ", "(cn=caf\xc3\xa9)"},  // other bytes pass as they are
};

TEST(FilterTemplates, Substitutions) {
    for (const Expansion& e : kExpansions) {
        SCOPED_TRACE(std::string(e.templ) + " <- " + std::string(e.value));
        std::string out;
        // Words are cut from the raw value and escaped only as they are filled in. Escaping first
        // would let the splitter see the backslashes and hex digits as part of what was typed.
        ASSERT_TRUE(ldapc::expand_template(e.templ, e.value,
                                           ldapc::split_words(e.value, e.delimiters), out));
        EXPECT_EQ(out, e.expected);
    }
}

TEST(FilterTemplates, HostileValuesStayAssertionValues) {
    // Every filter chosen for a hostile value must encode to the same structure as for a plain
    // value: the same filter text once the value's own escapes are replaced.
    auto config = parse("t\n  .* \" \" (cn=%v) a\n     (|(cn=%v1*)(sn=*%v$)) b\n"
                        "     (&(givenName=%v1)(sn=%v2-)) c\n");
    ASSERT_TRUE(config);
    // The last value already looks escaped: its backslash must become \5c, or "\2a" would be read
    // as a star that nobody typed.
    for (std::string_view value : {"x)(uid=*", "*", "(|(a=b)", "\\", ") (", "a\\2ab"}) {
        SCOPED_TRACE(std::string(value));
        auto choices = config->filters_for("t", value);
        // All three templates must survive. A filter that fails to parse is dropped without
        // notice, so a broken escape could otherwise show up only as a shorter list.
        ASSERT_EQ(choices.size(), 3u);
        for (const FilterChoice& c : choices) {
            ldapc::ber::Encoder enc;
            std::string why;
            EXPECT_TRUE(ldapc::encode_filter(enc, c.filter, why)) << c.filter << ": " << why;
            // No template here mentions uid or a, so either piece could come only from a
            // parenthesis in the value that got through unescaped.
            EXPECT_EQ(c.filter.find("(uid="), std::string::npos) << c.filter;
            EXPECT_EQ(c.filter.find("(a="), std::string::npos) << c.filter;
        }
    }
}

TEST(FilterTemplates, FiltersThatAValueMakesInvalidAreLeftOut) {
    // "(cn=*%v2*)" with a single word would be "(cn=**)", which asserts nothing.
    auto config = parse("t\n  .* \" \" (cn=*%v2*) \"second word inside\"\n     (cn=%v) whole\n");
    ASSERT_TRUE(config);
    // With one word, %v2 is empty and the first template fails, but the others on the same list
    // are still offered.
    EXPECT_EQ(filters_of(config->filters_for("t", "one")), std::vector<std::string>{"(cn=one)"});
    EXPECT_EQ(filters_of(config->filters_for("t", "one two")),
              (std::vector<std::string>{"(cn=*two*)", "(cn=one two)"}));
}

TEST(FilterTemplates, OverlongValuesMatchNothing) {
    auto config = parse("t\n  \"(a|b| )*\" \" \" (cn=%v) any\n");
    ASSERT_TRUE(config);
    // The longest value accepted, and it matches. One more byte gets no choices although "b" also
    // fits the pattern, so it is the length that decides and not the text.
    std::string value(ldapc::kMaxFilterValue, 'a');
    EXPECT_EQ(config->filters_for("t", value).size(), 1u);
    value += 'b';
    EXPECT_TRUE(config->filters_for("t", value).empty());
    // Far past the limit, without the pattern being run.
    EXPECT_TRUE(config->filters_for("t", std::string(1 << 20, 'a')).empty());
}

// ---- the built-in configuration --------------------------------------------------------------

struct BuiltinCase {
    std::string_view tag;
    std::string_view value;
    // Must be the very first choice, since callers get the filters in the order they are to be
    // tried.
    std::string_view first;     // the filter tried first
    // May stand anywhere in the list; empty when there is nothing more to look for.
    std::string_view includes;  // another filter among the choices
};

// Some rows repeat a tag and value to look for a further filter of the same list. The same name is
// ranked differently by tag: "US" is tried first as a uid under "ufn first", across several types
// under "ufn intermediate", and as a country alone under "ufn last". In "B. Jensen" the period
// goes and the initial becomes a prefix, "B*".
const BuiltinCase kBuiltin[] = {
    {"ufn first", "Babs Jensen", "(cn=Babs Jensen)", "(&(givenName=Babs)(sn=Jensen))"},
    {"ufn first", "Babs Jensen", "(cn=Babs Jensen)", "(cn~=Babs Jensen)"},
    {"ufn first", "bjensen", "(uid=bjensen)", "(|(cn=bjensen)(sn=bjensen))"},
    {"ufn first", "bjensen", "(uid=bjensen)", "(|(cn~=bjensen)(sn~=bjensen))"},
    {"ufn first", "babs@example.com", "(mail=babs@example.com)", "(mail=babs@example.com*)"},
    {"ufn first", "B. Jensen", "(cn=B* Jensen)", "(&(givenName=B*)(sn=Jensen))"},
    {"ufn first", "People", "(uid=People)", "(|(ou=People)(o=People)(dc=People)(l=People))"},
    {"ufn first", "US", "(uid=US)", "(|(c=US)(ou=US)(o=US)(dc=US)(l=US))"},
    {"ufn first", "babs.jensen", "(uid=babs.jensen)", "(cn=babs* jensen)"},
    {"ufn first", "a(b", "(uid=a\\28b)", "(|(cn=a\\28b)(sn=a\\28b))"},
    {"ufn intermediate", "People", "(|(ou=People)(o=People)(l=People)(dc=People))",
     "(|(ou~=People)(o~=People)(l~=People))"},
    {"ufn intermediate", "US", "(|(ou=US)(o=US)(l=US)(c=US)(dc=US))", ""},
    {"ufn last", "US", "(c=US)", "(|(o=US)(dc=US)(ou=US)(l=US)(co=US))"},
    {"ufn last", "Example", "(|(o=Example)(dc=Example)(co=Example))", "(|(ou=Example)(l=Example))"},
    {"ufn last", "Example", "(|(o=Example)(dc=Example)(co=Example))",
     "(|(o~=Example)(ou~=Example)(l~=Example)(co~=Example))"},
};

TEST(BuiltinFilters, ChooseTheRightFilters) {
    const FilterConfig& config = ldapc::builtin_filter_config();
    for (const BuiltinCase& c : kBuiltin) {
        SCOPED_TRACE(std::string(c.tag) + " / " + std::string(c.value));
        std::vector<std::string> filters = filters_of(config.filters_for(c.tag, c.value));
        // Stops here on an empty list, because front() below needs at least one element.
        ASSERT_FALSE(filters.empty());
        EXPECT_EQ(filters.front(), c.first);
        if (!c.includes.empty()) {
            EXPECT_NE(std::find(filters.begin(), filters.end(), c.includes), filters.end());
        }
    }
}

TEST(BuiltinFilters, ShortNamesGetNoApproximateMatches) {
    // One or two characters are a country code or an exact name; near misses of them are noise.
    const FilterConfig& config = ldapc::builtin_filter_config();
    for (std::string_view tag : {"ufn first", "ufn intermediate", "ufn last"}) {
        for (std::string_view value : {"US", "x", "7"}) {
            auto choices = config.filters_for(tag, value);
            // Without this check an empty list would pass the loop below with nothing tested.
            EXPECT_FALSE(choices.empty()) << tag << " / " << value;
            for (const FilterChoice& c : choices) {
                EXPECT_EQ(c.filter.find("~="), std::string::npos) << tag << ": " << c.filter;
                // No typed value here contains a star, so one in the filter would be a wildcard
                // from the template, and "x*" would match far too much.
                EXPECT_EQ(c.filter.find('*'), std::string::npos) << tag << ": " << c.filter;
            }
        }
    }
}

TEST(BuiltinFilters, EveryTagAnswersAnyTypedValue) {
    const FilterConfig& config = ldapc::builtin_filter_config();
    for (std::string_view tag : {"ufn first", "ufn intermediate", "ufn last"}) {
        // The values vary in word count, in separators (blank, underscore, period, tab) and in
        // bytes above 0x7f. A lone "*" has to arrive as \2a to be of use.
        for (std::string_view value : {"x", "Babs Jensen", "j_smith", "B.J", "Dr. A. J. Findlay",
                                       "a\tb", "*", "\xc3\xa9t\xc3\xa9"}) {
            // Filters that a value makes invalid are left out, so a list that is not empty means
            // that at least one template gave a usable filter.
            EXPECT_FALSE(config.filters_for(tag, value).empty()) << tag << " / " << value;
        }
    }
}

}  // namespace
