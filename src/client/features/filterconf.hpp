// Filter configurations: the classic ldapfilter.conf format, which turns a value a person typed
// into a list of search filters to try in order.
//
// The format, line by line (a line ends at LF; a CR before it is dropped):
//
//   - A line whose first non-blank character is "#" is a comment. Blank lines are ignored.
//   - A line that starts in its first column is a tag line: one field, the tag, which opens a
//     filter set ("ufn first"). Tags are compared without regard to case.
//   - Every other line is indented (blanks or tabs; a tab advances to the next multiple of 8
//     columns) and belongs to the last tag. A line indented no deeper than the line that opened
//     the current filter list (or the first indented line after a tag) opens a new list:
//
//         pattern  delimiters  [template  description  [scope]]
//
//     A line indented deeper than that adds one template to the current list:
//
//         template  description  [scope]
//
//     A list needs at least one template.
//   - Fields are separated by blanks or tabs. A field holding blanks is written in double quotes;
//     inside quotes \" stands for a quote and \\ for a backslash, and every other backslash is
//     kept as it is (so a pattern's "\." needs no doubling). Outside quotes nothing is special.
//     An empty field is written "".
//
// pattern: an ECMAScript regular expression (std::regex, case-sensitive) that must match the
//   whole value; "^" and "$" are allowed and change nothing. Back-references ("\1") are refused:
//   patterns are matched without backtracking, so that no value can make a match run away. The first list of the set whose
//   pattern matches gives the filters; later lists are not looked at.
// delimiters: the characters that split the value into words. Runs of delimiters count as one and
//   leading or trailing ones give no empty words; "" leaves the value one word.
// template: a filter with these substitutions:
//     %v      the whole value
//     %v1..%v9  word n (one digit: "%v12" is word 1 followed by "2")
//     %v$     the last word
//     %vN-M   words N to M; %vN- words N to the last; %v-M words 1 to M (N, M one digit each)
//     %%      a literal "%"
//   Words of a range are joined by one blank; a word or range beyond the words typed gives an
//   empty text. Any other "%" is an error, "%v-" without a digit after it among them. Every
//   substituted text is escaped as RFC 4515 asks (\2a \28 \29 \5c \00 for * ( ) \ NUL), so
//   what a person types is only ever an assertion value and never changes the filter's
//   structure; "*" in a value is a literal star, not a wildcard. A template must give a valid
//   filter (checked when the file is read, with each substitution a plain word); a filter that
//   an actual value turns invalid (an empty word between two "*") is left out of the choices.
// description: free text for a person.
// scope: "base", "onelevel" or "subtree", in any case; when absent the caller decides.
//
// Values longer than kMaxFilterValue bytes match no pattern: no name is that long, and it bounds
// the work of a match whatever the pattern.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ldapc {

inline constexpr size_t kMaxFilterValue = 256;

struct FilterChoice {
    std::string filter;
    std::string description;
    int scope = -1;  // LDAP_SCOPE_BASE / ONELEVEL / SUBTREE, -1 when none given
};

class FilterConfig {
public:
    // The filters for `value` from the set tagged `tag`, in the file's order: those of the first
    // list whose pattern matches. Empty when no set has the tag or no pattern matches.
    std::vector<FilterChoice> filters_for(std::string_view tag, std::string_view value) const;

    // Whether some set has this tag.
    bool has_tag(std::string_view tag) const;

private:
    friend std::unique_ptr<FilterConfig> parse_filter_config(std::string_view text,
                                                             std::string& why);
    struct Template {
        std::string text;
        std::string description;
        int scope = -1;
    };
    struct Pattern;  // the compiled regular expression
    struct List {
        std::shared_ptr<const Pattern> pattern;
        std::string delimiters;
        std::vector<Template> templates;
    };
    struct Set {
        std::string tag;
        std::vector<List> lists;
    };
    std::vector<Set> sets_;
};

// Reads a configuration. Null on a syntax error, with `why` saying what and on which line.
std::unique_ptr<FilterConfig> parse_filter_config(std::string_view text, std::string& why);

// The configuration used until one is loaded: the sets "ufn first", "ufn intermediate" and
// "ufn last" (see filterconf.cpp for their filters).
const FilterConfig& builtin_filter_config();

// Substitutes `value`, split into `words`, into a template (escaping as described above). False
// when the template holds a "%" form that is not one of those above.
bool expand_template(std::string_view templ, std::string_view value,
                     const std::vector<std::string_view>& words, std::string& out);

// Splits `value` at any of `delimiters`, dropping empty words.
std::vector<std::string_view> split_words(std::string_view value, std::string_view delimiters);

}  // namespace ldapc
