// String filters (RFC 4515, and the older RFC 1558 form) turned into the LDAP Filter element.
//
// Where the texts leave room, this reader does the following:
// - Blanks (space, tab, CR, LF, FF, VT) may stand around the whole filter, between a '(' and what
//   follows it, between the filters of a list, and before the ')' that closes a list or a not.
// - A value is taken byte for byte: every blank between the operator and the ')' that ends the item
//   belongs to it, leading and trailing ones included, so "( cn= Babs )" asserts " Babs " of "cn".
//   A blank between the attribute type and the operator is an error, never part of the type.
// - A bare item, "cn=Babs", reads as "(cn=Babs)". Its value runs to the end of the text less any
//   trailing blanks: with no ')' to end the item, those count as blanks around the filter
//   (a value that must end in a blank writes it as \20, or uses the parentheses).
// - Escapes: "\XX" with two hex digits of either case, and RFC 1558's backslash before * ( ) or \.
// - "(&)" and "(|)" encode the empty and/or of RFC 4526 (absolute true and false). They are valid
//   in version 3; a server that does not know them refuses them itself.
// - An empty piece between two '*' ("cn=a**b", "cn=**") is refused: it asserts nothing, RFC 4511
//   gives it no meaning, and it is almost always a slip.
// - Octets above 0x7f pass as they are: RFC 4515 asks readers to accept text that is not UTF-8.
#include "syntax/filter.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "syntax/text.hpp"

namespace ldapc {
namespace {

constexpr uint8_t kAnd = 0xa0;
constexpr uint8_t kOr = 0xa1;
constexpr uint8_t kNot = 0xa2;
constexpr uint8_t kEquality = 0xa3;
constexpr uint8_t kSubstrings = 0xa4;
constexpr uint8_t kGreaterOrEqual = 0xa5;
constexpr uint8_t kLessOrEqual = 0xa6;
constexpr uint8_t kPresent = 0x87;
constexpr uint8_t kApprox = 0xa8;
constexpr uint8_t kExtensible = 0xa9;

constexpr uint8_t kInitial = 0x80;
constexpr uint8_t kAny = 0x81;
constexpr uint8_t kFinal = 0x82;

constexpr uint8_t kMatchingRule = 0x81;
constexpr uint8_t kMatchType = 0x82;
constexpr uint8_t kMatchValue = 0x83;
constexpr uint8_t kDnAttributes = 0x84;

constexpr int kEnd = -1;  // what peek() gives past the last byte

using ascii::is_keychar;
using ascii::is_space;

// The characters an attribute description or an OID may hold; the run is checked afterwards.
bool is_word_char(int c) { return is_keychar(c) || c == '.' || c == ';'; }

// RFC 4512 attributedescription: an oid, then options, each ";" 1*keychar.
bool is_attribute_description(std::string_view s) {
    size_t semi = s.find(';');
    if (!is_oid(s.substr(0, semi))) return false;
    while (semi != std::string_view::npos) {
        const size_t next = s.find(';', semi + 1);
        const std::string_view option = s.substr(semi + 1, next - semi - 1);
        if (option.empty()) return false;
        for (char c : option)
            if (!is_keychar(c)) return false;
        semi = next;
    }
    return true;
}

// A piece of the text fit to quote in a message: bytes outside printable ASCII as \xNN.
std::string quoted(std::string_view piece) {
    std::string shown = "'";
    for (char c : piece) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            shown += hex;
        }
    }
    return shown + "'";
}

class Parser {
public:
    explicit Parser(std::string_view text, std::string& why) : text_(text), end_(text.size()), why_(why) {
        // The encoding is about as long as the text; one allocation instead of a growth series.
        enc_.reserve(text.size() + 16);
    }

    bool parse();
    const std::vector<uint8_t>& encoded() const { return enc_.bytes(); }

private:
    int peek() const { return pos_ < end_ ? static_cast<unsigned char>(text_[pos_]) : kEnd; }
    void skip_blanks() {
        while (is_space(peek())) ++pos_;
    }
    std::string_view scan_word() {
        const size_t start = pos_;
        while (is_word_char(peek())) ++pos_;
        return text_.substr(start, pos_ - start);
    }
    // What stands at the cursor, for messages.
    std::string found() const {
        return peek() == kEnd ? "the end of the text" : quoted(text_.substr(pos_, 1));
    }
    // "what at offset N", then `detail` (what was found, or how to write it).
    bool fail(size_t at, const std::string& what, const std::string& detail = {}) {
        why_ = what + " at offset " + std::to_string(at) + detail;
        error_at_ = at;
        error_what_ = what + detail;
        return false;
    }

public:
    size_t error_at() const { return error_at_; }
    const std::string& error_what() const { return error_what_; }

private:

    bool filter(int depth);
    bool list(uint8_t tag, int depth);
    bool negation(int depth);
    bool item();
    bool equality_or_substrings(std::string_view type);
    bool extensible(std::string_view type, size_t item_at);
    bool value(std::string& out);
    bool lone_value(std::string& out);
    bool escape(std::string& out);

    std::string_view text_;
    size_t end_;  // one past the last byte read; short of the text's end only for a bare item
    size_t pos_ = 0;
    std::string& why_;
    size_t error_at_ = 0;
    std::string error_what_;
    ber::Encoder enc_;
};

bool Parser::parse() {
    skip_blanks();
    if (peek() == kEnd) return fail(pos_, "empty filter");
    if (peek() == '(') {
        if (!filter(0)) return false;
        skip_blanks();
    } else {
        while (end_ > pos_ && is_space(text_[end_ - 1])) --end_;
        if (!item()) return false;
    }
    if (peek() == ')') return fail(pos_, "unbalanced ')'");
    if (peek() != kEnd) return fail(pos_, "unexpected text " + found() + " after the filter");
    return true;
}

// One parenthesised filter, the cursor on its '('. `depth` counts the and/or/not around it.
bool Parser::filter(int depth) {
    const size_t open_at = pos_++;
    skip_blanks();
    const int op = peek();
    if (op == '&' || op == '|' || op == '!') {
        if (depth >= kMaxFilterDepth)
            return fail(open_at, "filter nested deeper than " + std::to_string(kMaxFilterDepth) + " levels");
        ++pos_;
        if (!(op == '!' ? negation(depth + 1) : list(op == '&' ? kAnd : kOr, depth + 1))) return false;
    } else if (!item()) {
        return false;
    }
    if (peek() == kEnd) return fail(open_at, "missing ')' to close the '('");
    if (peek() != ')') return fail(pos_, "expected ')'", ", found " + found());
    ++pos_;
    return true;
}

bool Parser::list(uint8_t tag, int depth) {
    enc_.begin(tag);
    for (;;) {
        skip_blanks();
        if (peek() == ')' || peek() == kEnd) break;
        if (peek() != '(') return fail(pos_, "expected '(' of a filter in the list", ", found " + found());
        if (!filter(depth)) return false;
    }
    enc_.end();
    return true;
}

bool Parser::negation(int depth) {
    skip_blanks();
    if (peek() != '(') return fail(pos_, "'!' needs a filter in parentheses", ", found " + found());
    enc_.begin(kNot);
    if (!filter(depth)) return false;
    enc_.end();
    skip_blanks();
    return true;
}

// attr op value, up to the ')' that ends it (left for the caller) or the end of the text.
bool Parser::item() {
    const size_t item_at = pos_;
    const std::string_view type = scan_word();
    if (type.empty() && peek() != ':') return fail(pos_, "missing attribute type", ", found " + found());
    if (!type.empty() && !is_attribute_description(type))
        return fail(item_at, "bad attribute type " + quoted(type));

    uint8_t tag = 0;
    switch (peek()) {
    case '=': ++pos_; return equality_or_substrings(type);
    case ':': return extensible(type, item_at);
    case '~': tag = kApprox; break;
    case '>': tag = kGreaterOrEqual; break;
    case '<': tag = kLessOrEqual; break;
    default:
        return fail(pos_, "expected '=', '~=', '>=', '<=' or ':=' after " + quoted(type),
                    ", found " + found());
    }
    const size_t op_at = pos_++;
    if (peek() != '=') return fail(op_at, "unknown operator " + quoted(text_.substr(op_at, 2)));
    ++pos_;
    std::string assertion;
    if (!lone_value(assertion)) return false;
    enc_.begin(tag);
    enc_.octets(type);
    enc_.octets(assertion);
    enc_.end();
    return true;
}

// After "attr=": an equality, a presence ("attr=*") or substrings, as the unescaped '*'s say.
bool Parser::equality_or_substrings(std::string_view type) {
    std::vector<std::string> pieces(1);
    for (;;) {
        if (!value(pieces.back())) return false;
        if (peek() != '*') break;
        if (pieces.size() > 1 && pieces.back().empty()) return fail(pos_, "empty substring between two '*'");
        ++pos_;
        pieces.emplace_back();
    }
    if (pieces.size() == 1) {
        enc_.begin(kEquality);
        enc_.octets(type);
        enc_.octets(pieces[0]);
        enc_.end();
    } else if (pieces.size() == 2 && pieces[0].empty() && pieces[1].empty()) {
        enc_.octets(type, kPresent);
    } else {
        enc_.begin(kSubstrings);
        enc_.octets(type);
        enc_.begin(ber::kSequence);
        if (!pieces.front().empty()) enc_.octets(pieces.front(), kInitial);
        for (size_t i = 1; i + 1 < pieces.size(); ++i) enc_.octets(pieces[i], kAny);
        if (!pieces.back().empty()) enc_.octets(pieces.back(), kFinal);
        enc_.end();
        enc_.end();
    }
    return true;
}

// [attr][:dn][:rule]:=value, the cursor on the first ':'.
bool Parser::extensible(std::string_view type, size_t item_at) {
    ++pos_;
    size_t word_at = pos_;
    std::string_view word = peek() == '=' ? std::string_view{} : scan_word();
    const bool dn_attributes = ascii::equals_ci(word, "dn");
    if (dn_attributes) {
        if (peek() != ':') return fail(pos_, "expected ':' after ':dn'", ", found " + found());
        word_at = ++pos_;
        word = peek() == '=' ? std::string_view{} : scan_word();
    }
    std::string_view rule;
    if (!word.empty()) {
        if (!is_oid(word)) return fail(word_at, "bad matching rule " + quoted(word));
        rule = word;
        if (peek() != ':') return fail(pos_, "expected ':=' after the matching rule", ", found " + found());
        ++pos_;
    }
    if (peek() != '=') return fail(pos_, "expected ':=' or a matching rule", ", found " + found());
    ++pos_;
    if (type.empty() && rule.empty())
        return fail(item_at, "extensible match needs an attribute type or a matching rule");
    std::string assertion;
    if (!lone_value(assertion)) return false;
    enc_.begin(kExtensible);
    if (!rule.empty()) enc_.octets(rule, kMatchingRule);
    if (!type.empty()) enc_.octets(type, kMatchType);
    enc_.octets(assertion, kMatchValue);
    if (dn_attributes) enc_.boolean(true, kDnAttributes);
    enc_.end();
    return true;
}

// Reads value bytes up to an unescaped ')', '*' or the end, refusing what must be escaped.
bool Parser::value(std::string& out) {
    for (;;) {
        const int c = peek();
        if (c == kEnd || c == ')' || c == '*') return true;
        if (c == '(') return fail(pos_, "unescaped '(' in a value", " (write \\28)");
        if (c == 0) return fail(pos_, "NUL byte in a value", " (write \\00)");
        if (c == '\\') {
            if (!escape(out)) return false;
        } else {
            out.push_back(static_cast<char>(c));
            ++pos_;
        }
    }
}

// A value where '*' has no meaning: ~=, >=, <= and extensible matches.
bool Parser::lone_value(std::string& out) {
    if (!value(out)) return false;
    if (peek() == '*') return fail(pos_, "unescaped '*' in a value", " (write \\2a)");
    return true;
}

bool Parser::escape(std::string& out) {
    const size_t at = pos_;
    const int next = at + 1 < end_ ? static_cast<unsigned char>(text_[at + 1]) : kEnd;
    if (next == '*' || next == '(' || next == ')' || next == '\\') {
        out.push_back(static_cast<char>(next));
        pos_ += 2;
        return true;
    }
    const int high = ascii::hex_value(next);
    const int low = at + 2 < end_ ? ascii::hex_value(text_[at + 2]) : -1;
    if (high < 0 || low < 0)
        return fail(at, "bad escape " + quoted(text_.substr(at, std::min<size_t>(3, end_ - at))));
    out.push_back(static_cast<char>(high * 16 + low));
    pos_ += 3;
    return true;
}

}  // namespace

bool encode_filter(ber::Encoder& out, std::string_view text, std::string& why) {
    // Built apart and appended whole, so that a failure halfway leaves `out` as it was.
    Parser parser(text, why);
    if (!parser.parse()) return false;
    out.raw(parser.encoded().data(), parser.encoded().size());
    return true;
}

bool check_filter(std::string_view text, FilterError& error) {
    std::string why;
    Parser parser(text, why);
    if (parser.parse()) return true;
    error.offset = parser.error_at();
    error.what = parser.error_what();
    return false;
}

void escape_filter_value(std::string_view value, std::string& out, bool edge_blanks) {
    size_t keep_end = value.size();
    if (edge_blanks) {
        while (keep_end > 0 && ascii::is_space(value[keep_end - 1])) --keep_end;
    }
    out.reserve(out.size() + value.size());
    for (size_t i = 0; i < value.size();) {
        const char c = value[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0' || i >= keep_end) {
            ascii::append_hex_escape(out, byte);
            ++i;
        } else {
            i = ascii::append_char_or_escape(out, value, i);
        }
    }
}

FilterBuildStatus build_filter(std::string_view template_text,
                               const std::vector<std::string_view>& values, std::string& out,
                               FilterError& error) {
    out.clear();
    // A bare "attr=value" loses the blanks at its end; escaped, they stay part of the value.
    const std::string_view body = ascii::trim(template_text, ascii::is_space);
    const bool bare = !body.empty() && body.front() != '(';
    size_t used = 0;
    for (size_t i = 0; i < template_text.size(); ++i) {
        const char c = template_text[i];
        const char next = i + 1 < template_text.size() ? template_text[i + 1] : '\0';
        if (c == '{' && next == '}') {
            if (used == values.size()) {
                error.offset = i;
                error.what = "more '{}' than the " + std::to_string(values.size()) +
                             " value(s) given";
                return FilterBuildStatus::kBadTemplate;
            }
            escape_filter_value(values[used++], out, bare);
            ++i;
        } else if ((c == '{' || c == '}') && next == c) {
            out += c;
            ++i;
        } else if (c == '{' || c == '}') {
            error.offset = i;
            error.what = std::string("lone '") + c + "' (a value goes where '{}' stands; write '" +
                         c + c + "' for the brace itself)";
            return FilterBuildStatus::kBadTemplate;
        } else {
            out += c;
        }
    }
    if (used != values.size()) {
        error.offset = template_text.size();
        error.what = std::to_string(values.size()) + " value(s) given for " +
                     std::to_string(used) + " '{}'";
        return FilterBuildStatus::kBadTemplate;
    }
    if (!check_filter(out, error)) return FilterBuildStatus::kBadFilter;
    return FilterBuildStatus::kOk;
}

}  // namespace ldapc
