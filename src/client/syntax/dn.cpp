/*
 * Parses LDAP distinguished names and rewrites them as separate RDNs, a readable form, a
 * case-folded form or a normalised form. One left-to-right scanner checks the syntax and cuts the
 * text into views, which still carry their quotes, '#' and backslash escapes. Those views point
 * into the caller's text, so it must outlive the parsed result. Splitting and folding join the raw
 * pieces as written, while normalising decodes each value and escapes it afresh, so that spellings
 * that differ just in quoting or escaping agree. Running out of memory is kept apart from
 * malformed text, because several callers fall back to the raw text for the latter.
 */
#include "syntax/dn.hpp"

#include <algorithm>
#include <new>

#include "syntax/text.hpp"

namespace ldapc {
namespace {

using ascii::is_alpha;
using ascii::is_blank;
using ascii::is_digit;
using ascii::is_hex;

// '+' joins attribute values inside one RDN, while ',' and ';' both end the RDN. scan_value also
// uses this test to recognise an empty value, as in cn=,dc=x.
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
    // Must not be called at the end: indexing a string_view at its size is undefined, so callers
    // test at_end() first.
    char peek() const { return text_[pos_]; }
    void advance() { ++pos_; }
    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++pos_;
    }

    size_t pos() const { return pos_; }
    const char* why() const { return why_; }
    // Returns false so that a scan can record its reason and leave in one statement. The position
    // stays where it is and becomes the error offset. Only the pointer is kept, so the reason must
    // outlive the scanner, as a literal does.
    bool fail(const char* why) {
        why_ = why;
        return false;
    }
    // Moves back to where the broken construct began, so an unclosed quote is reported at its
    // opening quote and not at the end of the text.
    bool fail_at(size_t at, const char* why) {
        pos_ = at;
        return fail(why);
    }

    bool scan_type(std::string_view& type) {
        const size_t start = pos_;
        // "oid." counts as a prefix only with a digit behind it. Otherwise the letters branch
        // reads "oid" and stops at the dot, where parse_into finds no '='. The prefix stays in the
        // returned view, and normalize_dn removes it.
        if (text_.size() - pos_ > 4 && ascii::starts_with_ci(text_.substr(pos_), "oid.") &&
            is_digit(text_[pos_ + 4])) {
            pos_ += 4;
            if (!scan_numeric_oid()) return fail("bad numeric OID in an attribute type");
        } else if (!at_end() && is_digit(peek())) {
            if (!scan_numeric_oid()) return fail("bad numeric OID in an attribute type");
        } else if (!at_end() && is_alpha(peek())) {
            while (!at_end() && (is_alpha(peek()) || is_digit(peek()) || peek() == '-')) ++pos_;
        } else {
            return fail(at_end() ? "missing attribute type" : "expected an attribute type");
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
        const size_t at = pos_++;
        if (at_end()) return fail_at(at, "'\\' at the end of the text");
        if (is_hex(peek())) {
            // A hex digit after the backslash commits to the two-digit form, so \4g fails. At
            // least one character is left here, so the subtraction cannot wrap.
            if (text_.size() - pos_ < 2 || !is_hex(text_[pos_ + 1]))
                return fail_at(at, "bad escape: '\\' needs two hex digits or a special character");
            pos_ += 2;
            return true;
        }
        if (!is_escapable(peek()))
            return fail_at(at, "bad escape: '\\' needs two hex digits or a special character");
        ++pos_;
        return true;
    }

    // The view keeps both quotes, which tell unescape_dn_value how to read it. Separators and
    // blanks in between are ordinary characters. An escape is stepped over whole, so \" does not
    // close the value.
    bool scan_quoted(std::string_view& value) {
        const size_t start = pos_++;
        for (;;) {
            if (at_end()) return fail_at(start, "quoted value without its closing '\"'");
            const char c = peek();
            if (c == '\\') {
                if (!scan_escape()) return false;
            } else if (c == '"') {
                ++pos_;
                break;
            } else if (c == '\0') {
                return fail("NUL byte in a value (write \\00)");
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
        // Two digits make one byte: #0402 passes, #041 and a bare # do not. unescape_dn_value
        // relies on this when it reads the digits in pairs.
        if (digits == 0 || digits % 2 != 0)
            return fail_at(start, "'#' value needs an even, non-zero number of hex digits");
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
            if (c == '"') return fail("unescaped '\"' inside a value (write \\\")");
            if (c == '\0') return fail("NUL byte in a value (write \\00)");
            ++pos_;
            if (!is_blank(c)) end = pos_;
        }
        value = text_.substr(start, end - start);
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    const char* why_ = "malformed DN";
};

// The outer loop reads RDNs, the inner one the type=value pairs of a single RDN. On failure the
// RDNs read so far remain in `rdns`, and an allocation may throw; parse_dn deals with both.
DnStatus parse_into(std::string_view dn, std::vector<DnRdn>& rdns, DnError& error) {
    DnScanner scan(dn);
    // A null `why` means the scanner has already recorded the reason; a text is passed for errors
    // found between two scans.
    const auto malformed = [&](const char* why) {
        error.offset = scan.pos();
        error.what = why ? why : scan.why();
        return DnStatus::kMalformed;
    };
    scan.skip_blanks();
    // Empty or all-blank text is a valid DN with no RDNs.
    if (scan.at_end()) return DnStatus::kOk;
    for (;;) {
        DnRdn rdn;
        for (;;) {
            DnAva ava;
            scan.skip_blanks();
            if (!scan.scan_type(ava.type)) return malformed(nullptr);
            scan.skip_blanks();
            if (scan.at_end() || scan.peek() != '=') return malformed("expected '=' after the attribute type");
            scan.advance();
            scan.skip_blanks();
            if (!scan.scan_value(ava.value)) return malformed(nullptr);
            scan.skip_blanks();
            rdn.push_back(ava);
            if (scan.at_end()) {
                rdns.push_back(std::move(rdn));
                return DnStatus::kOk;
            }
            const char separator = scan.peek();
            if (separator != '+' && separator != ',' && separator != ';')
                return malformed("expected ',' or '+' after a quoted or '#' value");
            scan.advance();
            // Going straight on skips the end test below, so cn=a+ fails for its missing type
            // while cn=a, is accepted. In cn=a,, the second comma fails as a type.
            if (separator == '+') continue;
            break;
        }
        rdns.push_back(std::move(rdn));
        scan.skip_blanks();
        if (scan.at_end()) return DnStatus::kOk;  // one trailing separator
    }
}

// Writes the pieces as they stood in the DN, quotes and escapes included, so a ',' inside a value
// cannot be taken for a separator.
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
    DnError error;
    return parse_dn(dn, rdns, error);
}

// `rdns` is filled only on kOk and empty otherwise. `error` is written only for kMalformed, so its
// content means nothing after the other results.
DnStatus parse_dn(std::string_view dn, std::vector<DnRdn>& rdns, DnError& error) {
    rdns.clear();
    try {
        const DnStatus status = parse_into(dn, rdns, error);
        if (status != DnStatus::kOk) rdns.clear();
        return status;
    } catch (const std::bad_alloc&) {
        rdns.clear();
        return DnStatus::kNoMemory;
    }
}

// Gives one string per RDN: cn=A+sn=B,dc=x becomes "cn=A+sn=B" and "dc=x", or "A+B" and "x" with
// `notypes`. `rdns` is left empty on failure.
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

// Malformed text is not an error here: it is copied unchanged and the result is true. False means
// memory ran out. For example, cn=A+sn=B,dc=x becomes "A + B, x".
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

// An empty result can mean either an empty DN or a lack of memory; callers that must tell them
// apart need dn_to_ufn.
std::string dn2ufn(std::string_view dn) noexcept {
    std::string ufn;
    if (!dn_to_ufn(dn, ufn)) return {};
    return ufn;
}

// Drops blanks around separators and '=', turns ';' into ',' and lowers everything, values
// included: "CN = Ann ; DC=X" gives "cn=ann,dc=x". Escapes and the order inside an RDN stay as
// written, so a\,b and a\2cb still differ here, unlike in normalize_dn. Malformed text is just
// lowered. May throw std::bad_alloc.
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

// Expects a value as the scanner cut it, since the hex digits are not checked again. The '#' test
// comes before the quotes are removed, so a quoted "#41" stays text, while a bare #41 becomes the
// single byte 0x41 and is reported as binary.
DnValueForm unescape_dn_value(std::string_view raw, std::string& out) {
    out.clear();
    if (!raw.empty() && raw.front() == '#') {
        out.reserve(raw.size() / 2);
        for (size_t i = 1; i + 1 < raw.size(); i += 2) {
            out += static_cast<char>(ascii::hex_value(raw[i]) * 16 + ascii::hex_value(raw[i + 1]));
        }
        return DnValueForm::kBinary;
    }
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // A backslash with nothing behind it is copied as it is, which also keeps the reads below
        // inside the view.
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
        } else if (i + 2 < raw.size() && is_hex(raw[i + 1]) && is_hex(raw[i + 2])) {
            out += static_cast<char>(ascii::hex_value(raw[i + 1]) * 16 + ascii::hex_value(raw[i + 2]));
            // Skips the two digits; the loop's own step passes the backslash. The decoded byte is
            // not looked at again, so \5c2c yields the three characters \2c and not a comma.
            i += 2;
        } else {
            out += raw[++i];
        }
    }
    return DnValueForm::kText;
}

void escape_dn_value(std::string_view value, std::string& out) {
    out.reserve(out.size() + value.size());
    for (size_t i = 0; i < value.size();) {
        const char c = value[i];
        const auto byte = static_cast<unsigned char>(c);
        const bool first = i == 0;
        const bool last = i + 1 == value.size();
        switch (c) {
        case '"': case '+': case ',': case ';': case '<': case '>': case '\\':
            out += '\\';
            out += c;
            ++i;
            continue;
        case '#':
            if (first) out += '\\';
            out += c;
            ++i;
            continue;
        case ' ':
            if (first || last) out += '\\';
            out += c;
            ++i;
            continue;
        default:
            break;
        }
        // The other blanks a reader trims at a value's ends must be kept there too.
        if (c == '\0' || ((first || last) && is_blank(c))) {
            ascii::append_hex_escape(out, byte);
            ++i;
        } else {
            // The helper returns the index to go on from, so `i` is not stepped here.
            i = ascii::append_char_or_escape(out, value, i);
        }
    }
}

bool is_dn_type(std::string_view type) {
    if (type.size() > 4 && ascii::starts_with_ci(type, "oid.")) type.remove_prefix(4);
    return is_descr(type) || is_numericoid(type);
}

// The type is checked before anything is written, so `out` is unchanged when the result is false.
// A binary value is written as '#' and hex digits: bytes 04 02 give #0402.
bool append_dn_ava(std::string& out, std::string_view type, std::string_view value, bool binary) {
    if (!is_dn_type(type)) return false;
    out += type;
    out += '=';
    if (binary) {
        constexpr char kDigits[] = "0123456789abcdef";
        out += '#';
        for (char c : value) {
            // Where char is signed, a byte above 0x7f would shift to a negative index.
            const auto byte = static_cast<unsigned char>(c);
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0f];
        }
    } else {
        escape_dn_value(value, out);
    }
    return true;
}

// Two DNs with the same attributes and values get the same text: CN="a,b" and cn=a\2cb both give
// cn=a\,b. Types are lowered but the case of values is kept, unlike in fold_dn. `out` is empty on
// failure, and `error` is set only for malformed text.
DnStatus normalize_dn(std::string_view dn, std::string& out, DnError& error) {
    out.clear();
    std::vector<DnRdn> parsed;
    const DnStatus status = parse_dn(dn, parsed, error);
    if (status != DnStatus::kOk) return status;
    try {
        std::vector<std::string> avas;
        std::string value;
        for (size_t i = 0; i < parsed.size(); ++i) {
            if (i != 0) out += ',';
            avas.clear();
            for (const DnAva& ava : parsed[i]) {
                std::string_view type = ava.type;
                if (type.size() > 4 && ascii::starts_with_ci(type, "oid.")) type.remove_prefix(4);
                const bool binary = unescape_dn_value(ava.value, value) == DnValueForm::kBinary;
                std::string text;
                // Escaping the decoded value afresh gives one spelling whatever the input used,
                // and sorting below then compares these finished texts: sn=B+cn=A comes out as
                // cn=A+sn=B.
                append_dn_ava(text, ascii::lower(type), value, binary);
                avas.push_back(std::move(text));
            }
            // The values of a multi-valued RDN form a set: their order says nothing.
            std::sort(avas.begin(), avas.end());
            for (size_t k = 0; k < avas.size(); ++k) {
                if (k != 0) out += '+';
                out += avas[k];
            }
        }
        return DnStatus::kOk;
    } catch (const std::bad_alloc&) {
        out.clear();
        return DnStatus::kNoMemory;
    }
}

}  // namespace ldapc
