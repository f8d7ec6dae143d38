// Any bytes as "value LF template LF configuration": the configuration is read, and each of its
// sets is asked for the filters of the value; the template is filled in with the value on its own;
// the built-in configuration is asked as well. What a person types must never add structure to a
// filter, and every filter handed out must encode.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/ber.hpp"
#include "syntax/filter.hpp"
#include "features/filterconf.hpp"
#include "check.hpp"

using namespace ldapc;

namespace {

std::string_view take_line(std::string_view& rest) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return line;
}

void check_choices(const std::vector<FilterChoice>& choices) {
    for (const FilterChoice& c : choices) {
        ber::Encoder out;
        std::string why;
        CHECK(encode_filter(out, c.filter, why));
        CHECK(c.scope >= -1 && c.scope <= 2);
    }
}

size_t count(std::string_view s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

// The tags a configuration seems to hold: its unindented lines, quotes removed.
std::vector<std::string> candidate_tags(std::string_view text) {
    std::vector<std::string> tags;
    while (!text.empty()) {
        std::string_view line = take_line(text);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
        if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
        tags.emplace_back(line);
        if (tags.size() == 8) break;
    }
    return tags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view value = take_line(rest);
    const std::string_view templ = take_line(rest);
    const std::string_view text = rest;

    // The template alone: only the template's own characters give structure.
    const std::vector<std::string_view> words = split_words(value, " .,");
    for (std::string_view w : words) {
        CHECK(!w.empty() && w.data() >= value.data() && w.data() + w.size() <= value.data() + value.size());
        CHECK(w.find_first_of(" .,") == std::string_view::npos);
    }
    std::string filled;
    if (expand_template(templ, value, words, filled)) {
        for (char c : {'(', ')', '*'}) CHECK(count(filled, c) == count(templ, c));
        CHECK(filled.find('\0') == std::string::npos || templ.find('\0') != std::string_view::npos);
    }

    std::string why = "stale";
    std::unique_ptr<FilterConfig> config = parse_filter_config(text, why);
    if (!config) {
        CHECK(!why.empty() && why != "stale");
    } else {
        for (const std::string& tag : candidate_tags(text)) {
            if (!config->has_tag(tag)) continue;
            check_choices(config->filters_for(tag, value));
        }
        CHECK(config->filters_for("no such tag \x01", value).empty());
    }

    const FilterConfig& builtin = builtin_filter_config();
    for (std::string_view tag : {"ufn first", "ufn intermediate", "ufn last"}) {
        CHECK(builtin.has_tag(tag));
        check_choices(builtin.filters_for(tag, value));
    }
    return 0;
}
