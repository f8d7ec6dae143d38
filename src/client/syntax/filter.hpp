#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "wire/ber.hpp"
namespace ldapc {
// Maximum nesting of and/or/not.
inline constexpr int kMaxFilterDepth = 64;
// Appends the LDAP Filter element (RFC 4511 section 4.5.1) for `text` to `out`. On a malformed
// filter returns false, leaves `out` exactly as it was, and puts a short English text saying what
// is wrong (and where: the offset or the offending piece) into `why`.
bool encode_filter(ber::Encoder& out, std::string_view text, std::string& why);

// Where and why a filter text is refused: the byte offset, and what is wrong there without
// the offset (so that a caller can count it in its own units).
struct FilterError {
    size_t offset = 0;
    std::string what;
};
// True when `text` is a filter that encode_filter accepts; else fills `error`.
bool check_filter(std::string_view text, FilterError& error);

// Appends `value` as it must stand in a filter's assertion value (RFC 4515): "*", "(", ")",
// "\", NUL and every byte that is not part of well-formed UTF-8 as "\hh" (lower-case hex), the
// rest as it is. With `edge_blanks` the blanks at the value's end are escaped too, for a bare
// "attr=value" filter, whose trailing blanks a reader drops.
void escape_filter_value(std::string_view value, std::string& out, bool edge_blanks = false);

// Puts each value, escaped, where `template_text` has "{}" ("{{" and "}}" stand for one brace)
// and checks that the result is a filter. On failure `out` is unspecified and `error` says why:
// for a template that does not fit the values the offset is in the template; for a result that
// is no filter, in the result.
enum class FilterBuildStatus { kOk, kBadTemplate, kBadFilter };
FilterBuildStatus build_filter(std::string_view template_text,
                               const std::vector<std::string_view>& values, std::string& out,
                               FilterError& error);
}
