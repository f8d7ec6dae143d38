/*
 * Checks the LDIF reader against tables of text and expected records, written as strings by show.
 * A reader takes plain content records until the text ends or it meets a record it leaves to a
 * fuller reader, and careful_end tells the two apart. Its offset and first() let a second reader
 * carry on where it stopped, which the cut test does at each position of a text.
 */
#include "syntax/ldif.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ldapc::ldif::Reader;
using ldapc::ldif::Record;

// A record as text: "dn" then "name=value" for each attribute line, with the group it joins.
std::string show(const Record& r) {
    std::string out = "dn=" + r.dn.str();
    for (size_t i = 0; i < r.attributes.size(); ++i) {
        const auto& a = r.attributes[i];
        out += "|" + std::string(a.name) + "=" + a.value.str();
        // The group is the index of the first attribute with that name, ignoring case, and is
        // shown only when it differs from the attribute's own index. For cn, CN, sn the groups are
        // 0, 0, 2, so only CN gets "@0".
        if (a.group != i) out += "@" + std::to_string(a.group);
    }
    return out;
}

struct Case {
    std::string text;
    std::vector<std::string> records;  // what the reader takes, in order
    // Counted in bytes, line endings and the blank line after a record included: the CRLF case
    // stops at 10 + 7 + 2 = 19.
    size_t offset;                     // where it stops
    size_t lines;                      // physical lines passed
    bool careful;                      // stopped before a record left to a fuller reader
};

// Unfolding removes the line break and exactly one space: "fol", " ded" and "  twice" join to
// "folded twice". A folded comment line belongs to the comment, not to the attribute before it.
const Case kCases[] = {
    {"dn: cn=a\ncn: a\n\ndn: cn=b\nsn: b\n", {"dn=cn=a|cn=a", "dn=cn=b|sn=b"}, 31, 5, false},
    {"dn: cn=a\r\ncn: a\r\n\r\n", {"dn=cn=a|cn=a"}, 19, 3, false},
    {"version: 1\n\n# c\ndn: cn=a\ncn:  two spaces\n", {"dn=cn=a|cn=two spaces"}, 41, 5, false},
    {"version: 1\ndn: cn=a\n", {"dn=cn=a"}, 20, 2, false},
    {"dn: cn=a\ndescription: fol\n ded\n  twice\n", {"dn=cn=a|description=folded twice"}, 39,
     4, false},
    {"dn:: Y249w6Q=\ncn:: w6Q=\n", {"dn=cn=\xc3\xa4|cn=\xc3\xa4"}, 24, 2, false},
    {"dn: cn=a\nb:: AAE\n C\n", {"dn=cn=a|b=" + std::string("\0\1\2", 3)}, 20, 3, false},
    {"dn: cn=a\ncn: a\n# a comment\n folded into the comment\nCN: b\nsn:\n",
     {"dn=cn=a|cn=a|CN=b@0|sn="}, 62, 6, false},
    {"# only a comment\n\n\n\ndn: cn=a\n", {"dn=cn=a"}, 29, 5, false},
    // left to the fuller reader, from the record on
    {"dn: cn=a\n\ndn: cn=b\nchangetype: delete\n\ndn: cn=c\n", {"dn=cn=a"}, 10, 2, true},
    {"dn: cn=a\ncn:< file:///etc/passwd\n", {}, 0, 0, true},
    {"dn: cn=a\ncn:: abc\n", {}, 0, 0, true},
    {"dn: cn=a\ncn:: ab=c\n", {}, 0, 0, true},
    {"dn: cn=a\ncn: a\rb\n", {}, 0, 0, true},
    {"dn: cn=a\nc n: a\n", {}, 0, 0, true},
    {"dn: cn=a\ndn: cn=b\n", {}, 0, 0, true},
    {"dn: cn=a\ncontrol: 1.2.3\n", {}, 0, 0, true},
    {"cn: a\n", {}, 0, 0, true},
    {" dn: cn=a\n", {}, 0, 0, true},
    {"version: 2\n\ndn: cn=a\n", {}, 0, 0, true},
    {"dn: cn=a\ncn:\n : a\n", {}, 0, 0, true},
};

TEST(LdifReader, TakesContentRecordsAndStopsBeforeOthers) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        Reader reader(c.text, 0, true, true);
        Record record;
        std::vector<std::string> got;
        while (reader.next(record)) got.push_back(show(record));
        EXPECT_EQ(got, c.records);
        EXPECT_EQ(reader.offset(), c.offset);
        EXPECT_EQ(reader.lines(), c.lines);
        EXPECT_EQ(reader.careful_end() != std::string_view::npos, c.careful);
    }
}

TEST(LdifReader, WaitsForTheEndOfARecordUnlessTheTextIsFinal) {
    // Each cut of the text: what is taken before the cut is whole, and the rest reads after it.
    const std::string text = "dn: cn=a\ndescription: one\n two\n\r\ndn: cn=b\nsn: b\n";
    // Cut at 26, the text ends after "description: one" and its line break; taking the record
    // there would lose the continuation " two". Cut at 32, it ends in a \r whose \n is still to
    // come, which must not count as a stray \r.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        Reader head(std::string_view(text).substr(0, cut), 0, false, true);
        Record record;
        std::vector<std::string> got;
        while (head.next(record)) got.push_back(show(record));
        EXPECT_EQ(head.careful_end(), std::string_view::npos);
        Reader tail(text, head.offset(), true, head.first());
        while (tail.next(record)) got.push_back(show(record));
        EXPECT_EQ(got, (std::vector<std::string>{"dn=cn=a|description=onetwo", "dn=cn=b|sn=b"}));
        // The text has six physical lines, so none may be counted by both readers or by neither.
        EXPECT_EQ(head.lines() + tail.lines(), 6u);
    }
}

TEST(LdifReader, CarefulEndIsPastTheRecordsLastLine) {
    const std::string text = "dn: cn=a\nchangetype: delete\r\n\r\ndn: cn=b\n";
    Reader reader(text, 0, true, true);
    Record record;
    EXPECT_FALSE(reader.next(record));
    // 9 bytes for the dn line and 20 for the changetype line with its CRLF. The blank line stays
    // unread, so the second reader counts it and the next dn line as its two.
    EXPECT_EQ(reader.careful_end(), 29u);
    EXPECT_TRUE(reader.first());
    Reader after(text, reader.careful_end(), true, false);
    ASSERT_TRUE(after.next(record));
    EXPECT_EQ(show(record), "dn=cn=b");
    EXPECT_EQ(after.lines(), 2u);
}

}  // namespace
