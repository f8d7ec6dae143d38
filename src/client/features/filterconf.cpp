// Filter configurations: reading the file format described in filterconf.hpp, choosing and
// filling templates, and the built-in configuration.
#include "features/filterconf.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
// GCC 12 warns about std::function members inside its own regex automaton when sanitizers are on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif

#include "api.hpp"
#include "wire/ber.hpp"
#include "syntax/filter.hpp"
#include "syntax/text.hpp"

namespace ldapc {

// Defined here because the class only declares it, so code that includes the header needs no
// <regex> for this type.
struct FilterConfig::Pattern {
    std::regex re;
};

// libstdc++ can match without backtracking (its "polynomial" mode): work in proportion to the
// pattern's size times the value's, and stack that does not grow with the value, whatever the
// pattern. A backtracking match of a pattern such as "(a*)*" against a near miss never ends.
// Back-references cannot be matched that way; the engine refuses them when the file is read.
#if defined(__GLIBCXX__)
constexpr std::regex::flag_type kPatternSyntax =
    std::regex::ECMAScript | std::regex_constants::__polynomial;
#else
// The flag above is a libstdc++ extension, so other standard libraries get the plain syntax.
constexpr std::regex::flag_type kPatternSyntax = std::regex::ECMAScript;
#endif

namespace {

// The regular-expression engine keeps repeat counts and group numbers in plain ints, so a count
// past their range wraps round and asks for a match the pattern never said. Counts and
// back-reference numbers are bounded here, before the engine sees the pattern.
constexpr unsigned long kMaxRepeat = 1000;

// Scans the pattern once, looking only at numbers after a backslash or an opening brace. Whether
// the pattern is otherwise well formed is left to the engine; on false, `why` holds the reason.
bool check_pattern(std::string_view pattern, std::string& why) {
    auto read_number = [&](size_t& i) {
        unsigned long value = 0;
        size_t start = i;
        while (i < pattern.size() && ascii::is_digit(pattern[i])) {
            // Stops adding digits once the value is past the limit, so it never exceeds 10009 and
            // cannot overflow however many digits follow: "99999999" stops at 9999, already enough
            // to be refused. The index still moves past the remaining digits.
            if (value <= kMaxRepeat) value = value * 10 + static_cast<unsigned long>(pattern[i] - '0');
            ++i;
        }
        return i == start ? 0 : value;
    };
    bool in_class = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            size_t digits = i + 1;
            // Reads from a copy of the index: "\1001" is refused, while "\d" has no digits and
            // counts as 0. Inside a class no number is read, but the escaped character is still
            // skipped below, so "\]" does not end the class.
            if (!in_class && read_number(digits) > kMaxRepeat) {
                why = "back-reference number too large";
                return false;
            }
            ++i;
            continue;
        }
        // Braces inside a class are ordinary characters, so nothing but the closing bracket
        // matters here.
        if (in_class) {
            if (c == ']') in_class = false;
            continue;
        }
        if (c == '[') {
            in_class = true;
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
        } else if (c == '{') {
            size_t j = i + 1;
            unsigned long low = read_number(j);
            // For "{3}" both bounds are 3. For "{3,}" the upper one reads as 0 and for "{,5}" the
            // lower one does, so a bound left out never trips the limit.
            unsigned long high = low;
            if (j < pattern.size() && pattern[j] == ',') {
                ++j;
                high = read_number(j);
            }
            if (low > kMaxRepeat || high > kMaxRepeat) {
                why = "repeat count above " + std::to_string(kMaxRepeat);
                return false;
            }
        }
    }
    return true;
}

// Fields are separated by spaces and tabs only.
using ascii::is_wsp;
using ascii::equals_ci;

// The column of the first non-blank character; a tab advances to the next multiple of 8.
size_t indentation(std::string_view line, size_t& first) {
    size_t column = 0;
    first = 0;
    while (first < line.size() && is_wsp(line[first])) {
        // From column 3 a tab leads to (3 / 8 + 1) * 8 = 8, and from column 8 to 16, so lines
        // indented with tabs and with spaces compare by where they appear to start.
        column = line[first] == '\t' ? (column / 8 + 1) * 8 : column + 1;
        ++first;
    }
    return column;
}

// Splits one line (from its first non-blank character) into fields.
bool split_fields(std::string_view line, std::vector<std::string>& fields, std::string& why) {
    fields.clear();
    size_t i = 0;
    while (true) {
        while (i < line.size() && is_wsp(line[i])) ++i;
        if (i == line.size()) return true;
        std::string field;
        // A quote opens a quoted field only at the start of a field; in the middle of an unquoted
        // one it is plain text. Quoting is also the only way to write an empty field or one with
        // blanks.
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) c = line[i++];
                field += c;
            }
            if (!closed) {
                why = "a quoted field is not closed";
                return false;
            }
            // Refuses "a"b, which would otherwise split into two fields with no blank between
            // them.
            if (i < line.size() && !is_wsp(line[i])) {
                why = "text right after a closing quote";
                return false;
            }
        } else {
            while (i < line.size() && !is_wsp(line[i])) field += line[i++];
        }
        fields.push_back(std::move(field));
    }
}

// Leaves `scope` untouched when the word is not one of the three.
bool parse_scope(std::string_view word, int& scope) {
    if (equals_ci(word, "base")) {
        scope = LDAP_SCOPE_BASE;
    } else if (equals_ci(word, "onelevel")) {
        scope = LDAP_SCOPE_ONELEVEL;
    } else if (equals_ci(word, "subtree")) {
        scope = LDAP_SCOPE_SUBTREE;
    } else {
        return false;
    }
    return true;
}

// Encodes the filter into a buffer that is then dropped; only success or the reason for failure is
// kept.
bool valid_filter(std::string_view text, std::string& why) {
    ber::Encoder scratch;
    return encode_filter(scratch, text, why);
}

// Appends `text` as an RFC 4515 assertion value.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : text) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            // For '*', byte 0x2a, the high half gives '2' and the low half 10 gives 'a', so the
            // output is \2a. A typed star thus stays a literal character and cannot become a
            // wildcard.
            auto b = static_cast<unsigned char>(c);
            out += '\\';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
}

// Words first..last (1-based, inclusive), clamped to those present, joined by one blank.
void append_words(std::string& out, const std::vector<std::string_view>& words, size_t first,
                  size_t last) {
    // With two words, a range 2 to 9 becomes 2 to 2, and a range starting at 3 appends nothing.
    // `first` must be at least 1, since the loop reads words[n - 1].
    if (last > words.size()) last = words.size();
    for (size_t n = first; n <= last; ++n) {
        if (n > first) out += ' ';
        append_escaped(out, words[n - 1]);
    }
}

// Zero is left out because words are counted from 1.
bool is_word_digit(char c) { return c >= '1' && c <= '9'; }

}  // namespace

// The words are views into `value`, which must outlive them. Delimiters in a row, or at either
// end, produce no empty words: "a. b" split on ". " gives a and b. Without delimiters a non-empty
// value is a single word.
std::vector<std::string_view> split_words(std::string_view value, std::string_view delimiters) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && delimiters.find(value[i]) != std::string_view::npos) ++i;
        size_t start = i;
        while (i < value.size() && delimiters.find(value[i]) == std::string_view::npos) ++i;
        if (i > start) words.push_back(value.substr(start, i - start));
    }
    return words;
}

// Text outside the substitutions is copied as it stands, while everything taken from the value is
// escaped, so the value cannot change the filter's structure. Failure depends on the template
// alone, never on the value or the number of words; `out` may then hold a partial result.
bool expand_template(std::string_view templ, std::string_view value,
                     const std::vector<std::string_view>& words, std::string& out) {
    out.clear();
    size_t i = 0;
    // Yields a NUL past the end, which equals none of the characters tested below, so looking one
    // ahead needs no separate bounds check.
    auto at = [&](size_t k) { return k < templ.size() ? templ[k] : '\0'; };
    while (i < templ.size()) {
        char c = templ[i++];
        if (c != '%') {
            out += c;
            continue;
        }
        char next = at(i);
        if (next == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Refuses an unknown letter and also a lone percent sign at the end of the template.
        if (next != 'v' || i >= templ.size()) return false;
        ++i;
        char form = at(i);
        // Takes a single digit, so "%v12" is word 1 followed by a literal 2.
        if (i < templ.size() && is_word_digit(form)) {
            size_t first = static_cast<size_t>(form - '0');
            ++i;
            if (at(i) == '-' && i < templ.size()) {
                ++i;
                if (i < templ.size() && is_word_digit(at(i))) {
                    size_t last = static_cast<size_t>(at(i) - '0');
                    ++i;
                    if (last < first) return false;
                    append_words(out, words, first, last);
                } else {
                    // A hyphen after the digit is always part of the substitution: "%v2-" means
                    // from word 2 to the last, even when other text follows it.
                    append_words(out, words, first, words.size());
                }
            } else {
                append_words(out, words, first, first);
            }
        } else if (i < templ.size() && form == '$') {
            ++i;
            // With no words at all the substitution is empty rather than an error.
            if (!words.empty()) append_escaped(out, words.back());
        } else if (i < templ.size() && form == '-') {
            ++i;
            // Unlike the form with a first word, this one needs a digit: "%v-3" is words 1 to 3,
            // and "%v-" is refused.
            if (i >= templ.size() || !is_word_digit(at(i))) return false;
            append_words(out, words, 1, static_cast<size_t>(at(i) - '0'));
            ++i;
        } else {
            // The whole value with its blanks and delimiters as typed, not the words joined again.
            // "%v0" ends up here too, giving the value and then a literal 0.
            append_escaped(out, value);
        }
    }
    return true;
}

// Reads the text line by line, with indentation deciding what a line is: none for a tag, deeper
// than the open list's line for a template, anything else for a new list. The result is all or
// nothing: the first problem returns null with `why` set. Text holding only blanks and comments
// gives a configuration without tags.
std::unique_ptr<FilterConfig> parse_filter_config(std::string_view text, std::string& why) {
    why.clear();
    try {
        auto config = std::make_unique<FilterConfig>();
        auto& sets = config->sets_;
        bool list_open = false;   // the last list may take more templates
        size_t list_indent = 0;   // the indentation of the line that opened it
        size_t line_no = 0;
        std::vector<std::string> fields;
        std::string problem;

        auto fail = [&](const std::string& what) {
            why = "line " + std::to_string(line_no) + ": " + what;
            return nullptr;
        };
        // True when the newest list has no template yet. A tag without lists does not count, so an
        // empty tag is accepted.
        auto unfinished_list = [&] {
            return !sets.empty() && !sets.back().lists.empty() &&
                   sets.back().lists.back().templates.empty();
        };
        // Checks and appends one template to the current list.
        auto add_template = [&](const std::string& templ, const std::string& description,
                                const std::string* scope_word) -> bool {
            FilterConfig::Template t;
            t.text = templ;
            t.description = description;
            if (scope_word && !parse_scope(*scope_word, t.scope)) {
                problem = "unknown scope \"" + *scope_word +
                          "\" (base, onelevel or subtree)";
                return false;
            }
            // Nine words, so that each of %v1 to %v9 has text to stand for in the trial expansion.
            static const std::vector<std::string_view> kSample(9, "x");
            std::string sample;
            if (!expand_template(templ, "x", kSample, sample)) {
                problem = "bad substitution in template \"" + templ +
                          "\" (%v, %v1..%v9, %v$, %vN-M, %vN-, %v-M or %%)";
                return false;
            }
            std::string filter_why;
            // Catches a template that is no filter while the line number is still known, instead
            // of when a value is looked up.
            if (!valid_filter(sample, filter_why)) {
                problem = "template \"" + templ + "\" is not a valid filter: " + filter_why;
                return false;
            }
            sets.back().lists.back().templates.push_back(std::move(t));
            return true;
        };

        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            // The last line may lack its newline; `pos` then moves past the end and the loop
            // stops.
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            ++line_no;
            // Accepts files with CR LF line ends.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // Checked before comments are skipped, so it applies to comment lines as well.
            if (line.find('\0') != std::string_view::npos) return fail("NUL byte in the line");

            size_t first = 0;
            size_t indent = indentation(line, first);
            // Only a # that comes first on the line starts a comment; later ones belong to the
            // fields.
            if (first == line.size() || line[first] == '#') continue;
            if (!split_fields(line.substr(first), fields, problem)) return fail(problem);

            if (indent == 0) {
                if (unfinished_list()) return fail("the filter list above has no template");
                if (fields.size() != 1) {
                    return fail("a tag line holds only its tag (indent the lines of its filters)");
                }
                if (fields[0].empty()) return fail("empty tag");
                // The same tag may appear again: each appearance is a set of its own, and lookups
                // go through them in file order.
                sets.push_back({fields[0], {}});
                // Makes the next indented line open a list, whatever its depth, rather than add
                // templates to a list under the previous tag.
                list_open = false;
                continue;
            }
            if (sets.empty()) return fail("filter line before any tag");

            // After a list line at column 4, a line at column 8 is a template, while one at column
            // 4 or 2 opens another list.
            if (list_open && indent > list_indent) {
                if (fields.size() < 2 || fields.size() > 3) {
                    return fail("a template line holds a template, a description and an "
                                "optional scope");
                }
                if (!add_template(fields[0], fields[1], fields.size() == 3 ? &fields[2] : nullptr))
                    return fail(problem);
                continue;
            }

            if (unfinished_list()) return fail("the filter list above has no template");
            // Three fields are refused because a template on the list line must bring its
            // description.
            if (fields.size() != 2 && fields.size() != 4 && fields.size() != 5) {
                return fail("a filter list line holds a pattern and delimiters, optionally "
                            "followed by a template, a description and a scope");
            }
            FilterConfig::List list;
            // Has to come before the regex is built, since the bounds on numbers must hold when
            // the engine reads them.
            if (!check_pattern(fields[0], problem))
                return fail("bad pattern \"" + fields[0] + "\": " + problem);
            try {
                // Compiled once here and reused for every lookup; copies of the list share the
                // compiled pattern.
                list.pattern = std::make_shared<const FilterConfig::Pattern>(
                    FilterConfig::Pattern{std::regex(fields[0], kPatternSyntax)});
            } catch (const std::regex_error& e) {
                return fail("bad pattern \"" + fields[0] + "\": " + e.what());
            }
            list.delimiters = fields[1];
            sets.back().lists.push_back(std::move(list));
            list_open = true;
            // Remembered because later lines are compared with this line, not with the template
            // before them.
            list_indent = indent;
            // A template on the list line passes the same checks as one on its own line, and more
            // may follow below it.
            if (fields.size() >= 4 &&
                !add_template(fields[2], fields[3], fields.size() == 5 ? &fields[4] : nullptr))
                return fail(problem);
        }
        // Inside the loop this is noticed only when another tag or list begins, so the last list
        // needs its own check.
        if (unfinished_list()) {
            why = "the last filter list has no template";
            return nullptr;
        }
        return config;
    } catch (const std::bad_alloc&) {
        // This handler must stay ahead of the general one, which would also catch bad_alloc.
        why = "out of memory";
        return nullptr;
    } catch (const std::exception& e) {
        why = e.what();
        return nullptr;
    }
}

// Ignores case, and is true even for a tag that has no lists.
bool FilterConfig::has_tag(std::string_view tag) const {
    for (const Set& set : sets_)
        if (equals_ci(set.tag, tag)) return true;
    return false;
}

// Returns the filters of the first list whose pattern matches, in file order. With the built-in
// "ufn first", "red fox" matches none of the first four patterns; the fifth splits it into red and
// fox, giving (cn=red fox), then (&(givenName=red)(sn=fox)), and so on. An unknown tag or a value
// that matches nothing gives an empty result.
std::vector<FilterChoice> FilterConfig::filters_for(std::string_view tag,
                                                    std::string_view value) const {
    std::vector<FilterChoice> choices;
    // Oversized values are turned away before any pattern is tried.
    if (value.size() > kMaxFilterValue) return choices;
    try {
        const std::string subject(value);
        for (const Set& set : sets_) {
            if (!equals_ci(set.tag, tag)) continue;
            for (const List& list : set.lists) {
                // The pattern has to match the whole value, not just a part of it, so a pattern
                // meant to find text in the middle needs .* on both sides.
                if (!std::regex_match(subject, list.pattern->re)) continue;
                // The words point into the caller's `value`, which stays valid for the whole call.
                const std::vector<std::string_view> words = split_words(value, list.delimiters);
                std::string filter, why;
                for (const Template& t : list.templates) {
                    if (!expand_template(t.text, value, words, filter)) continue;
                    // Checked again although the template passed when it was read: that trial used
                    // "x" for every word, and the real value may have other text or fewer words. A
                    // filter that fails is skipped and the others are still offered.
                    if (!valid_filter(filter, why)) continue;
                    choices.push_back({filter, t.description, t.scope});
                }
                // Ends the search at the first matching list even if all of its filters were
                // dropped, so the order of lists in the file matters: specific patterns go before
                // general ones.
                return choices;
            }
        }
    } catch (const std::exception&) {
        // A match that runs out of memory or of the engine's limits gives no filters.
        choices.clear();
    }
    return choices;
}

namespace {

// Most specific component first: people, then the units and organisations a short name may also
// be. Each list tries exact matches before approximate and substring ones, so a name typed in
// full is not drowned in near misses; values of one or two characters get exact matches only
// (approximate matching of so little text matches almost anything).
constexpr std::string_view kBuiltin = R"conf(
# The first (most specific) component of a name: usually a person, else a unit or organisation.
"ufn first"
    ".*@.*"             ""      "(mail=%v)"                     "email address"
                                "(mail=%v*)"                    "start of email address"
    "[^ .]{1,2}"        " "     "(uid=%v)"                      "user id"
                                "(|(cn=%v)(sn=%v))"             "name or surname"
                                "(|(c=%v)(ou=%v)(o=%v)(dc=%v)(l=%v))"  "country, unit, organisation, domain or locality"
    "[^ .]+"            " "     "(uid=%v)"                      "user id"
                                "(|(cn=%v)(sn=%v))"             "name or surname"
                                "(|(ou=%v)(o=%v)(dc=%v)(l=%v))" "unit, organisation, domain or locality"
                                "(|(cn~=%v)(sn~=%v))"           "approximate name or surname"
                                "(|(cn=%v*)(sn=%v*)(uid=%v*))"  "start of name, surname or user id"
    "[^ .]\.?[ .]+[^ .].*"  ". "  "(cn=%v1* %v2-)"              "first initial and name"
                                "(&(givenName=%v1*)(sn=%v$))"   "first initial and surname"
                                "(cn~=%v)"                      "approximate name"
    "[^ ]+( +[^ ]+)+"   " "     "(cn=%v)"                       "full name"
                                "(&(givenName=%v1)(sn=%v$))"    "given name and surname"
                                "(|(ou=%v)(o=%v)(l=%v))"        "unit, organisation or locality"
                                "(cn=%v1* %v$)"                 "first and last name"
                                "(cn~=%v)"                      "approximate full name"
                                "(&(givenName~=%v1)(sn~=%v$))"  "approximate given name and surname"
    ".+"                ". _"   "(uid=%v)"                      "user id"
                                "(cn=%v)"                       "name"
                                "(cn=%v1* %v$)"                 "first and last name"
                                "(cn~=%v1-)"                    "approximate name"

# A component between the first and the last: a unit, organisation or locality below the
# entries found so far.
"ufn intermediate"
    ".{1,2}"            " "     "(|(ou=%v)(o=%v)(l=%v)(c=%v)(dc=%v))"  "unit, organisation, locality, country or domain"
    ".+"                " "     "(|(ou=%v)(o=%v)(l=%v)(dc=%v))" "unit, organisation, locality or domain"
                                "(|(ou~=%v)(o~=%v)(l~=%v))"     "approximate unit, organisation or locality"
                                "(|(ou=*%v*)(o=*%v*)(l=*%v*))"  "unit, organisation or locality holding the name"

# The last (least specific) component: a country, organisation, domain, unit or locality
# anywhere under the server's naming contexts.
"ufn last"
    ".{1,2}"            " "     "(c=%v)"                        "country"
                                "(|(o=%v)(dc=%v)(ou=%v)(l=%v)(co=%v))"  "organisation, domain, unit, locality or country name"
    ".+"                " "     "(|(o=%v)(dc=%v)(co=%v))"       "organisation, domain or country name"
                                "(|(ou=%v)(l=%v))"              "unit or locality"
                                "(|(o~=%v)(ou~=%v)(l~=%v)(co~=%v))"  "approximate organisation, unit, locality or country name"
                                "(|(o=*%v*)(ou=*%v*))"          "organisation or unit holding the name"
)conf";

}  // namespace

// Parsed on the first call and kept until the program ends, so the reference can be held.
// Initialisation of the local static is thread-safe, and later calls do no parsing.
const FilterConfig& builtin_filter_config() {
    static const FilterConfig config = [] {
        std::string why;
        std::unique_ptr<FilterConfig> parsed = parse_filter_config(kBuiltin, why);
        if (!parsed) {
            std::fprintf(stderr, "ldap: the built-in filter configuration is broken: %s\n",
                         why.c_str());
            // The text is compiled into the program, so a parse failure is a mistake in the source
            // that no caller could handle.
            std::abort();
        }
        // The configuration is moved out of its unique_ptr into the static object; the emptied
        // original is freed on return.
        return std::move(*parsed);
    }();
    return config;
}

}  // namespace ldapc
