#include "syntax/dn.hpp"

#include <new>

#include "syntax/text.hpp"

namespace ldapc {
namespace {

using ascii::is_alpha;
using ascii::is_blank;
using ascii::is_digit;
using ascii::is_hex;

bool is_rdn_end(char c) { return c == ',' || c == ';' || c == '+'; }
// Characters that may follow a backslash on their own (RFC 4514 "escaped", SPACE, SHARP, EQUALS,
// and the backslash itself).
bool is_escapable(char c) {
    switch (c) {
    case ' ': case '"': case '#': case '+': case ',': case ';': case '<': case '=': case '>':
    case '\\':
        return true;
    default:
        return false;
    }
}

// Walks the DN text once; every read is bounded by the view.
class DnScanner {
public:
    explicit DnScanner(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    void advance() { ++pos_; }
    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++pos_;
    }

    bool scan_type(std::string_view& type) {
        const size_t start = pos_;
        if (text_.size() - pos_ > 4 && ascii::starts_with_ci(text_.substr(pos_), "oid.") &&
            is_digit(text_[pos_ + 4])) {
            pos_ += 4;
            if (!scan_numeric_oid()) return false;
        } else if (!at_end() && is_digit(peek())) {
            if (!scan_numeric_oid()) return false;
        } else if (!at_end() && is_alpha(peek())) {
            while (!at_end() && (is_alpha(peek()) || is_digit(peek()) || peek() == '-')) ++pos_;
        } else {
            return false;
        }
        type = text_.substr(start, pos_ - start);
        return true;
    }

    bool scan_value(std::string_view& value) {
        if (at_end() || is_rdn_end(peek())) {
            value = text_.substr(pos_, 0);
            return true;
        }
        if (peek() == '"') return scan_quoted(value);
        if (peek() == '#') return scan_hex_value(value);
        return scan_plain(value);
    }

private:
    // digits *("." digits): no empty arc, no trailing dot.
    bool scan_numeric_oid() {
        for (;;) {
            if (at_end() || !is_digit(peek())) return false;
            while (!at_end() && is_digit(peek())) ++pos_;
            if (at_end() || peek() != '.') return true;
            ++pos_;
        }
    }

    // At a backslash: steps over the whole escape, or fails on a dangling or unknown one.
    bool scan_escape() {
        ++pos_;
        if (at_end()) return false;
        if (is_hex(peek())) {
            if (text_.size() - pos_ < 2 || !is_hex(text_[pos_ + 1])) return false;
            pos_ += 2;
            return true;
        }
        if (!is_escapable(peek())) return false;
        ++pos_;
        return true;
    }

    bool scan_quoted(std::string_view& value) {
        const size_t start = pos_++;
        for (;;) {
            if (at_end()) return false;  // no closing quote
            const char c = peek();
            if (c == '\\') {
                if (!scan_escape()) return false;
            } else if (c == '"') {
                ++pos_;
                break;
            } else if (c == '\0') {
                return false;
            } else {
                ++pos_;
            }
        }
        value = text_.substr(start, pos_ - start);
        return true;
    }

    bool scan_hex_value(std::string_view& value) {
        const size_t start = pos_++;
        size_t digits = 0;
        while (!at_end() && is_hex(peek())) {
            ++pos_;
            ++digits;
        }
        if (digits == 0 || digits % 2 != 0) return false;
        value = text_.substr(start, pos_ - start);
        return true;
    }

    // Stops at an unescaped separator or the end; blanks after the last significant character
    // are stepped over but left out of the value.
    bool scan_plain(std::string_view& value) {
        const size_t start = pos_;
        size_t end = pos_;
        while (!at_end()) {
            const char c = peek();
            if (is_rdn_end(c)) break;
            if (c == '\\') {
                if (!scan_escape()) return false;
                end = pos_;
                continue;
            }
            // A quote only opens a quoted value; anywhere else it must be escaped.
            if (c == '"' || c == '\0') return false;
            ++pos_;
            if (!is_blank(c)) end = pos_;
        }
        value = text_.substr(start, end - start);
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

DnStatus parse_into(std::string_view dn, std::vector<DnRdn>& rdns) {
    DnScanner scan(dn);
    scan.skip_blanks();
    if (scan.at_end()) return DnStatus::kOk;
    for (;;) {
        DnRdn rdn;
        for (;;) {
            DnAva ava;
            scan.skip_blanks();
            if (!scan.scan_type(ava.type)) return DnStatus::kMalformed;
            scan.skip_blanks();
            if (scan.at_end() || scan.peek() != '=') return DnStatus::kMalformed;
            scan.advance();
            scan.skip_blanks();
            if (!scan.scan_value(ava.value)) return DnStatus::kMalformed;
            scan.skip_blanks();
            rdn.push_back(ava);
            if (scan.at_end()) {
                rdns.push_back(std::move(rdn));
                return DnStatus::kOk;
            }
            const char separator = scan.peek();
            scan.advance();
            if (separator == '+') continue;
            if (separator == ',' || separator == ';') break;
            return DnStatus::kMalformed;  // text after a quoted or "#" value
        }
        rdns.push_back(std::move(rdn));
        scan.skip_blanks();
        if (scan.at_end()) return DnStatus::kOk;  // one trailing separator
    }
}

void append_rdn(std::string& out, const DnRdn& rdn, bool with_types, std::string_view joiner) {
    bool first = true;
    for (const DnAva& ava : rdn) {
        if (!first) out += joiner;
        first = false;
        if (with_types) {
            out += ava.type;
            out += '=';
        }
        out += ava.value;
    }
}

}  // namespace

DnStatus parse_dn(std::string_view dn, std::vector<DnRdn>& rdns) {
    rdns.clear();
    try {
        const DnStatus status = parse_into(dn, rdns);
        if (status != DnStatus::kOk) rdns.clear();
        return status;
    } catch (const std::bad_alloc&) {
        rdns.clear();
        return DnStatus::kNoMemory;
    }
}

DnStatus explode_dn_status(std::string_view dn, bool notypes, std::vector<std::string>& rdns) {
    rdns.clear();
    std::vector<DnRdn> parsed;
    const DnStatus status = parse_dn(dn, parsed);
    if (status != DnStatus::kOk) return status;
    try {
        rdns.reserve(parsed.size());
        for (const DnRdn& rdn : parsed) {
            std::string text;
            append_rdn(text, rdn, !notypes, "+");
            rdns.push_back(std::move(text));
        }
        return DnStatus::kOk;
    } catch (const std::bad_alloc&) {
        rdns.clear();
        return DnStatus::kNoMemory;
    }
}

bool explode_dn(std::string_view dn, bool notypes, std::vector<std::string>& rdns) {
    return explode_dn_status(dn, notypes, rdns) == DnStatus::kOk;
}

bool dn_to_ufn(std::string_view dn, std::string& ufn) {
    try {
        ufn.clear();
        std::vector<DnRdn> parsed;
        const DnStatus status = parse_dn(dn, parsed);
        if (status == DnStatus::kNoMemory) return false;
        if (status == DnStatus::kMalformed) {
            ufn.assign(dn);
            return true;
        }
        for (size_t i = 0; i < parsed.size(); ++i) {
            if (i != 0) ufn += ", ";
            append_rdn(ufn, parsed[i], false, " + ");
        }
        return true;
    } catch (const std::bad_alloc&) {
        ufn.clear();
        return false;
    }
}

std::string dn2ufn(std::string_view dn) noexcept {
    std::string ufn;
    if (!dn_to_ufn(dn, ufn)) return {};
    return ufn;
}

std::string fold_dn(std::string_view dn) {
    std::vector<DnRdn> parsed;
    const DnStatus status = parse_dn(dn, parsed);
    // Falling back to the raw text here would give one DN two keys.
    if (status == DnStatus::kNoMemory) throw std::bad_alloc();
    std::string folded;
    if (status == DnStatus::kMalformed) {
        folded.assign(dn);
    } else {
        for (size_t i = 0; i < parsed.size(); ++i) {
            if (i != 0) folded += ',';
            append_rdn(folded, parsed[i], true, "+");
        }
    }
    for (char& c : folded) c = ascii::lower(c);
    return folded;
}

}  // namespace ldapc
