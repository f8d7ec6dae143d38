/*
 * Drives the BER encoder, reader and framer with fixed byte strings written as hex. The encoder
 * tests compare the output with the expected hex, and for integers and sequences also read it
 * back, so both directions must agree. The reader tests feed hand-made bytes, well-formed or
 * broken, and check the value, the refusal and where the reader stands afterwards. The framing
 * test covers the step before decoding, which decides from the first bytes whether a whole message
 * has arrived.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.hpp"
#include "wire/ber.hpp"

using namespace ldapc::ber;

// The values sit on both sides of the points where two's complement needs another octet. 128
// becomes 0080 because a lone 80 reads as -128, and -129 becomes ff7f because 7f alone would be
// positive.
TEST(BerEncoder, Integers) {
    struct Case {
        int64_t value;
        const char* expected;
    } cases[] = {
        {0, "020100"},          {1, "020101"},           {127, "02017f"},
        {128, "02020080"},      {255, "020200ff"},       {256, "02020100"},
        {-1, "0201ff"},         {-128, "020180"},        {-129, "0202ff7f"},
        {2147483647, "02047fffffff"}, {-2147483648LL, "020480000000"},
    };
    for (const Case& c : cases) {
        Encoder e;
        e.integer(c.value);
        EXPECT_EQ(hex(e.bytes()), c.expected) << c.value;

        Reader r(e.bytes().data(), e.size());
        int64_t back = 0;
        ASSERT_TRUE(r.integer(back));
        EXPECT_EQ(back, c.value);
        EXPECT_TRUE(r.empty());
    }
}

TEST(BerEncoder, ConstructedLengthsWidenAsNeeded) {
    struct Case {
        size_t payload;
        const char* header;
    } cases[] = {{0, "3002"}, {125, "307f"}, {126, "308180"}, {300, "30820130"}};
    // The inner octet string brings its own header, so the sequence length is not the payload
    // size: 125 + 2 = 127 still fits the short form 7f, 126 + 2 = 128 needs 8180, and 300 + 4 =
    // 304 gives 820130.
    for (const Case& c : cases) {
        Encoder e;
        e.begin(kSequence);
        e.octets(std::string(c.payload, 'x'));
        e.end();
        std::string h = hex(e.bytes()).substr(0, std::string(c.header).size());
        EXPECT_EQ(h, c.header) << c.payload;

        Reader r(e.bytes().data(), e.size()), inner;
        ASSERT_TRUE(r.enter(kSequence, inner));
        std::string_view value;
        ASSERT_TRUE(inner.octets(value));
        EXPECT_EQ(value.size(), c.payload);
    }
}

TEST(BerEncoder, NestedElementsAndTags) {
    Encoder e;
    e.begin(0x63);
    e.octets("dc=x");
    e.enumerated(2);
    e.boolean(true);
    e.begin(kSequence);
    e.octets("cn", 0x87);
    e.end();
    e.null(0x42);
    e.end();
    // The outer length 14 is hex for 20 octets, the sum 6 + 3 + 3 + 6 + 2 of the elements inside,
    // so it is known only once the last end() closes the element.
    EXPECT_EQ(hex(e.bytes()), "6314" "040464633d78" "0a0102" "0101ff" "30048702636e" "4200");
}

TEST(BerReader, TypedReads) {
    auto bytes = unhex("0a0103010100040561626364653003800100");
    Reader r(bytes.data(), bytes.size());
    int en = 0;
    // Starts as true so that the false checked below must have come from the reader.
    bool flag = true;
    std::string_view text;
    EXPECT_TRUE(r.enumerated(en));
    EXPECT_EQ(en, 3);
    EXPECT_TRUE(r.boolean(flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(r.integer(en));  // the next element is an octet string: refused, position kept
    EXPECT_TRUE(r.octets(text));
    EXPECT_EQ(text, "abcde");
    Reader inner;
    EXPECT_TRUE(r.enter(kSequence, inner));
    Element e;
    EXPECT_TRUE(inner.next(e));
    EXPECT_EQ(e.tag, 0x80);
    EXPECT_EQ(e.len, 1u);
    EXPECT_TRUE(r.empty());
}

// Every malformed element is refused without reading past the span.
TEST(BerReader, MalformedElements) {
    const char* cases[] = {
        "04",              // tag without length
        "0405616263",      // length past the span
        "0480",            // indefinite length
        "04850000000001",  // five length octets, past the span
        "0489010000000000000000",  // more than eight length octets
        "1f0100",          // high tag number
        "0481",            // long form cut short
        "30030401",        // inner element past its parent
    };
    for (const char* c : cases) {
        auto bytes = unhex(c);
        Reader r(bytes.data(), bytes.size());
        Element e;
        bool ok = r.next(e);
        if (ok) {
            // The outer element may be whole while its contents are not.
            Reader inner(e);
            Element deeper;
            EXPECT_FALSE(inner.next(deeper)) << c;
        } else {
            // A refusal consumes nothing, so the remaining count still equals the whole input.
            EXPECT_EQ(r.remaining(), bytes.size()) << c;
        }
    }
}

TEST(BerReader, IntegerBounds) {
    struct Case {
        const char* bytes;
        bool ok;
    } cases[] = {
        {"0200", false},                  // empty integer
        {"0209010000000000000000", false},  // nine bytes
        {"02047fffffff", true},
        {"02050080000000", false},        // 2^31 does not fit an int
        {"0204ffffffff", true},           // -1 in four bytes
    };
    for (const Case& c : cases) {
        auto bytes = unhex(c.bytes);
        Reader r(bytes.data(), bytes.size());
        int value = 0;
        EXPECT_EQ(r.integer(value), c.ok) << c.bytes;
    }
}

TEST(BerFrame, Framing) {
    struct Case {
        const char* bytes;
        Frame expected;
        size_t total;
    } cases[] = {
        {"", Frame::kNeedMore, 0},
        {"30", Frame::kNeedMore, 0},
        {"3003020101", Frame::kComplete, 5},
        {"300302010130", Frame::kComplete, 5},  // a second message begins
        {"30030201", Frame::kNeedMore, 5},
        {"3082", Frame::kNeedMore, 0},
        {"30820100", Frame::kNeedMore, 260},
        {"3080", Frame::kMalformed, 0},
        {"3084ffffffff", Frame::kTooLarge, 0},
        {"3f00", Frame::kMalformed, 0},
    };
    for (const Case& c : cases) {
        auto bytes = unhex(c.bytes);
        size_t total = 0;
        EXPECT_EQ(frame(bytes.data(), bytes.size(), 1 << 20, total), c.expected) << c.bytes;
        // A total of 0 in the table means it is not checked. For 30820100 the four header octets
        // plus 0x100 content octets give 260, known although no content has arrived.
        if (c.total) {
            EXPECT_EQ(total, c.total) << c.bytes;
        }
    }
}
