// A quick reader for the content records of LDIF (RFC 2849), the common case of an export: a
// dn line, attribute lines with plain or base64 values, folded lines, comments, blank-line
// separators, a leading "version: 1" and CRLF line ends. It reads a byte span and yields records
// whose values still point into it; whatever it does not take (change records, controls, URLs,
// unusual base64, a lone CR, anything wrong) it stops before, so that a fuller reader can take
// that record with its line number, and it can go on after it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ldapc::ldif {

// A value as it stands in the text: trimmed, but folds ("\n " or "\r\n ") still in it, and base64
// still encoded. size() and copy_to() give its bytes without an intermediate copy.
struct Value {
    std::string_view raw;
    bool base64 = false;
    bool folded = false;

    size_t size() const;
    void copy_to(char* out) const;  // writes size() bytes
    std::string str() const;
};

struct Attribute {
    std::string_view name;  // as spelt in this line
    Value value;
    // the index in the record of the first attribute of the same name ignoring case, whose
    // spelling the record's values are grouped under
    size_t group = 0;
};

struct Record {
    Value dn;
    std::vector<Attribute> attributes;
};

class Reader {
public:
    // `text` from `offset`; `final`: no more text follows; `first`: offset is at the file's
    // start, where a version line may stand.
    Reader(std::string_view text, size_t offset, bool final, bool first)
        : text_(text), offset_(offset), final_(final), first_(first) {}

    // The next content record; false when the reader stops: then offset() is where it stands
    // and careful_end() says why.
    bool next(Record& record);

    size_t offset() const { return offset_; }
    // Physical lines passed since the start.
    size_t lines() const { return lines_; }
    // Still at the file's first record (none taken yet).
    bool first() const { return first_; }
    // After next() answered false: npos if the text is used up (or more is needed to see the
    // end of the record at offset()); else the record at offset() is left to a fuller reader,
    // and it ends here (past its last line's end of line).
    size_t careful_end() const { return careful_end_; }

private:
    struct Line {
        size_t start;
        size_t end;  // without the line end
    };
    struct Logical {
        size_t start;
        size_t first_end;  // end of its first physical line
        size_t end;
        bool folded;
    };
    bool parse(Record& record, bool& empty);

    std::string_view text_;
    size_t offset_;
    bool final_;
    bool first_;
    size_t lines_ = 0;
    size_t careful_end_ = std::string_view::npos;
    std::vector<Line> physical_;
    std::vector<Logical> logical_;
    std::vector<size_t> leaders_;
};

}  // namespace ldapc::ldif
