// The character tests and small text helpers that the LDAP string syntaxes share, and the RFC 4512
// object identifier forms.
//
// Everything here is ASCII and independent of the C locale: the syntaxes are defined over ASCII,
// and a process's locale (which an embedding interpreter sets from the environment) must not change
// what a DN, a filter or a URL means. Bytes above 0x7f are never letters, digits or blanks, and
// case folding leaves them as they are.
//
// The tests take an int so that a char, an unsigned char or a reader's end-of-text marker (-1) can
// be passed as it is; none of them is true for a negative value.
#pragma once

#include <string>
#include <string_view>

namespace ldapc::ascii {

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// RFC 4512 keychar: a letter, a digit or "-".
constexpr bool is_keychar(int c) { return is_alpha(c) || is_digit(c) || c == '-'; }

// Three sets of blanks, each the set its syntax names; they are not interchangeable.
// Space and tab (RFC 5234 WSP): what separates the fields of a filter configuration line.
constexpr bool is_wsp(int c) { return c == ' ' || c == '\t'; }
// Space, tab, CR and LF: the insignificant blanks of DNs, UFNs and URLs.
constexpr bool is_blank(int c) { return is_wsp(c) || c == '\r' || c == '\n'; }
// The six of C's isspace in the "C" locale (space, \t \n \v \f \r): the blanks around filters and
// in the lines of a server's error text.
constexpr bool is_space(int c) { return is_blank(c) || c == '\f' || c == '\v'; }

// The value of a hex digit; -1 for anything else.
constexpr int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// Equal without regard to the case of ASCII letters.
constexpr bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

constexpr bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ci(text.substr(0, prefix.size()), prefix);
}

// `text` without the blanks at either end, blanks as `is_blank_char` says (is_blank by default).
constexpr std::string_view trim(std::string_view text, bool (*is_blank_char)(int) = is_blank) {
    while (!text.empty() && is_blank_char(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank_char(text.back())) text.remove_suffix(1);
    return text;
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF) that starts at text[i]; 0 when none does.
constexpr size_t utf8_length_at(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        if (b0 == 0xe0) low = 0xa0;
        if (b0 == 0xed) high = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        if (b0 == 0xf0) low = 0x90;
        if (b0 == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    }
    return length;
}

// Appends "\hh", lower-case hex.
inline void append_hex_escape(std::string& out, unsigned char byte) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += '\\';
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
}

// Appends the character at value[i] as it stands when it is ASCII or whole UTF-8, else its first
// byte as \hh; the index of what follows.
inline size_t append_char_or_escape(std::string& out, std::string_view value, size_t i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x80) {
        out += value[i];
        return i + 1;
    }
    if (const size_t length = utf8_length_at(value, i)) {
        out.append(value.substr(i, length));
        return i + length;
    }
    append_hex_escape(out, byte);
    return i + 1;
}

}  // namespace ldapc::ascii

namespace ldapc {

// RFC 4512 descr: a letter, then letters, digits and "-".
constexpr bool is_descr(std::string_view s) {
    if (s.empty() || !ascii::is_alpha(s.front())) return false;
    for (char c : s) {
        if (!ascii::is_keychar(c)) return false;
    }
    return true;
}

// RFC 4512 numericoid: two or more numbers joined by ".", none with a leading zero ("0" itself is
// a number; "01" is not).
constexpr bool is_numericoid(std::string_view s) {
    size_t arcs = 0;
    size_t i = 0;
    for (;;) {
        const size_t start = i;
        while (i < s.size() && ascii::is_digit(s[i])) ++i;
        if (i == start || (i - start > 1 && s[start] == '0')) return false;
        ++arcs;
        if (i == s.size()) return arcs >= 2;
        if (s[i++] != '.') return false;
    }
}

// RFC 4512 oid: a descr or a numericoid.
constexpr bool is_oid(std::string_view s) { return is_descr(s) || is_numericoid(s); }

}  // namespace ldapc
