/*
 * Reads LDIF content records out of a text span in two passes: next() finds the physical lines of
 * one record, then parse() joins them into logical lines and cuts names and values out of these.
 * Values remain views into the text, still folded and encoded, until size(), copy_to() or str()
 * undoes that, so the text must outlive the records. The offset, line count and first-record flag
 * move on only after parse() succeeds, which leaves a refused or incomplete record at offset().
 * The line and leader vectors are members so that their storage is reused from record to record.
 */
#include "syntax/ldif.hpp"

#include "syntax/text.hpp"

#include <cstring>

namespace ldapc::ldif {
namespace {

constexpr size_t npos = std::string_view::npos;

// Also gives -1 for '='. strict_base64 tests for padding before it asks, and copy_to takes -1 to
// mean padding.
int base64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Calls f for each byte of `raw` with its folds taken out. Inside a value every '\n' is a fold's
// (followed by its space) and every '\r' comes before a '\n'.
template <class F>
void unfolded(std::string_view raw, F&& f) {
    // Skipping two bytes at '\n' drops the fold's space with it: "ab\r\n cd" yields "abcd". A view
    // must therefore not start or end in the middle of a fold.
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\r') continue;
        if (c == '\n') {
            ++i;
            continue;
        }
        f(c);
    }
}

bool is_trim(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// Base64 in its strict form only: whole quads, padding only at the end. Anything looser is left
// to the fuller reader, which knows what to accept and how to say what is wrong.
bool strict_base64(const Value& v) {
    // Characters are counted after unfolding, so a quad may be split across lines. An empty value
    // passes with a count of 0.
    size_t count = 0;
    size_t pads = 0;
    bool ok = true;
    unfolded(v.raw, [&](char c) {
        ++count;
        if (c == '=') {
            ++pads;
        } else if (pads != 0 || base64_digit(static_cast<unsigned char>(c)) < 0) {
            ok = false;
        }
    });
    return ok && count % 4 == 0 && pads <= 2;
}

// An attribute description: a descriptor or a numeric OID, then options.
bool is_attribute(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    if (n == 0) return false;
    if (ascii::is_alpha(s[0])) {
        while (i < n && ascii::is_keychar(s[i])) ++i;
    } else if (ascii::is_digit(s[0])) {
        for (;;) {
            const size_t from = i;
            while (i < n && ascii::is_digit(s[i])) ++i;
            // Each dot must be followed by a digit: "2.5" passes, "2." stops here with an empty
            // run.
            if (i == from) return false;
            if (i < n && s[i] == '.') {
                ++i;
                continue;
            }
            break;
        }
    } else {
        return false;
    }
    while (i < n) {
        if (s[i] != ';') return false;
        const size_t from = ++i;
        while (i < n && ascii::is_keychar(s[i])) ++i;
        if (i == from) return false;
    }
    return true;
}

bool same_ignoring_case(std::string_view a, std::string_view b) { return ascii::equals_ci(a, b); }

}  // namespace

size_t Value::size() const {
    if (!base64) {
        if (!folded) return raw.size();
        size_t n = 0;
        unfolded(raw, [&](char) { ++n; });
        return n;
    }
    // strict base64: padding only at the end
    size_t n = 0;
    size_t pads = 0;
    unfolded(raw, [&](char c) {
        ++n;
        if (c == '=') ++pads;
    });
    // Each quad stands for three bytes, less one for each '=': "TWE=" gives 4 / 4 * 3 - 1 = 2.
    // This holds only for text that strict_base64 accepted.
    return n / 4 * 3 - pads;
}

void Value::copy_to(char* out) const {
    if (!base64) {
        if (!folded) {
            // An empty view may hold a null pointer, which memcpy must not be given even for zero
            // bytes.
            if (!raw.empty()) std::memcpy(out, raw.data(), raw.size());
            return;
        }
        unfolded(raw, [&](char c) { *out++ = c; });
        return;
    }
    // A bit queue: each digit adds six bits and a byte leaves once eight are held. For "TWE=", 19
    // and 22 make 12 bits, giving 'M' with 4 left; 4 makes 10, giving 'a' with 2 left, which are
    // dropped. Older bits shifted out at the top of the unsigned value have already been written.
    unsigned bits = 0;
    int held = 0;
    unfolded(raw, [&](char c) {
        const int d = base64_digit(static_cast<unsigned char>(c));
        if (d < 0) return;  // padding
        bits = (bits << 6) | static_cast<unsigned>(d);
        held += 6;
        if (held >= 8) {
            held -= 8;
            *out++ = static_cast<char>((bits >> held) & 0xff);
        }
    });
}

std::string Value::str() const {
    std::string out(size(), '\0');
    if (!out.empty()) copy_to(out.data());
    return out;
}

bool Reader::next(Record& record) {
    careful_end_ = npos;
    const size_t n = text_.size();
    for (;;) {
        // blank lines between records
        while (offset_ < n) {
            const char* nl = static_cast<const char*>(
                std::memchr(text_.data() + offset_, '\n', n - offset_));
            if (!nl) {
                if (!final_) return false;
                break;  // an unterminated last line is never blank, even a lone CR
            }
            const size_t e = static_cast<size_t>(nl - text_.data());
            // The test against offset_ keeps the look-back for '\r' inside the current line.
            const size_t content = (e > offset_ && text_[e - 1] == '\r') ? e - 1 : e;
            if (content != offset_) break;
            offset_ = e + 1;
            ++lines_;
        }
        if (offset_ >= n) return false;

        // the record's physical lines, up to a blank line or the text's end
        physical_.clear();
        size_t at = offset_;
        size_t record_end = npos;
        while (at < n) {
            const char* nl =
                static_cast<const char*>(std::memchr(text_.data() + at, '\n', n - at));
            if (!nl) {
                if (!final_) return false;  // more is needed to see where the record ends
                physical_.push_back({at, n});
                at = n;
                break;
            }
            const size_t e = static_cast<size_t>(nl - text_.data());
            const size_t content = (e > at && text_[e - 1] == '\r') ? e - 1 : e;
            // The blank line is not consumed here; the loop above passes and counts it on the next
            // round, so it is not counted twice.
            if (content == at) break;
            physical_.push_back({at, content});
            at = e + 1;
        }
        // Even when the last line is complete, the next chunk could continue it with a fold or add
        // another attribute, so only a blank line or the final text ends a record.
        if (at >= n && !final_) return false;
        record_end = at;

        bool empty = false;
        if (!parse(record, empty)) {
            careful_end_ = record_end;
            return false;
        }
        offset_ = record_end;
        lines_ += physical_.size();
        first_ = false;
        // A block that holds only comments or the version line yields nothing, so the search goes
        // on with the next block.
        if (!empty) return true;
    }
}

// On false, `record` may already be partly overwritten and must not be used.
bool Reader::parse(Record& record, bool& empty) {
    const char* base = text_.data();
    logical_.clear();
    bool in_comment = false;
    for (const Line& line : physical_) {
        // Line ends are already cut off, so a '\r' found here is a stray one. Refusing it is what
        // lets unfolded() drop each '\r' unseen.
        if (std::memchr(base + line.start, '\r', line.end - line.start)) return false;
        const char c = base[line.start];
        if (c == ' ') {
            // A continuation after a comment belongs to the comment, even when an attribute line
            // stands before it. So a logical line spans adjacent physical lines only, and no
            // comment text gets into a value.
            if (in_comment) continue;
            if (logical_.empty()) return false;
            logical_.back().end = line.end;
            logical_.back().folded = true;
        } else if (c == '#') {
            in_comment = true;
        } else {
            in_comment = false;
            logical_.push_back({line.start, line.end, line.end, false});
        }
    }
    empty = logical_.empty();
    if (empty) return true;

    size_t index = 0;
    if (first_) {
        const Logical& v = logical_[0];
        std::string_view head(base + v.start, v.first_end - v.start);
        if (head.size() >= 8 && same_ignoring_case(head.substr(0, 8), "version:")) {
            // `head` covers the first physical line only, so a folded version line would be judged
            // on part of its text.
            if (v.folded) return false;
            std::string_view rest = head.substr(8);
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
            if (rest != "1") return false;
            index = 1;
            if (logical_.size() == 1) {
                empty = true;
                return true;
            }
        }
    }

    // name and value of a logical line; false for what this reader leaves alone
    auto split = [&](const Logical& l, std::string_view& name, Value& value) {
        const char* colon =
            static_cast<const char*>(std::memchr(base + l.start, ':', l.first_end - l.start));
        if (!colon) return false;
        size_t after = static_cast<size_t>(colon - base) + 1;
        // In "cn:" folded before ": YWJj", the second colon would mark base64 once unfolded, but
        // here it would be taken for plain text.
        if (after == l.first_end && l.folded) return false;  // the value's marker is folded
        name = std::string_view(base + l.start, static_cast<size_t>(colon - base) - l.start);
        size_t end = l.end;
        value = Value{};
        if (after < end && base[after] == ':') {
            value.base64 = true;
            ++after;
            while (end > after && is_trim(base[end - 1])) --end;
        } else if (after < end && base[after] == '<') {
            return false;
        }
        while (after < end && is_trim(base[after])) ++after;
        value.raw = std::string_view(base + after, end - after);
        // Trimming may have removed the only fold, as when a value starts on the continuation
        // line; the flag is then cleared and the value can be copied in one piece.
        value.folded = l.folded && std::memchr(value.raw.data(), '\n', value.raw.size());
        if (value.base64 && !strict_base64(value)) return false;
        return true;
    };

    std::string_view name;
    if (!split(logical_[index], name, record.dn) || !same_ignoring_case(name, "dn")) return false;
    record.attributes.clear();
    // Holds the index of the first attribute of each distinct name, so a new line is compared with
    // names rather than with all earlier values. The names cn, sn, CN get groups 0, 1, 0 and leave
    // leaders 0 and 1.
    leaders_.clear();
    for (++index; index < logical_.size(); ++index) {
        Attribute a;
        if (!split(logical_[index], a.name, a.value) || !is_attribute(a.name)) return false;
        // A second dn, a changetype or a control means this is not a plain content record, so the
        // whole record is refused rather than these being stored as attributes.
        if (same_ignoring_case(a.name, "dn") || same_ignoring_case(a.name, "changetype") ||
            same_ignoring_case(a.name, "control"))
            return false;
        a.group = record.attributes.size();
        for (size_t leader : leaders_) {
            const std::string_view other = record.attributes[leader].name;
            if (other == a.name || same_ignoring_case(other, a.name)) {
                a.group = leader;
                break;
            }
        }
        if (a.group == record.attributes.size()) leaders_.push_back(a.group);
        record.attributes.push_back(a);
    }
    return true;
}

}  // namespace ldapc::ldif
