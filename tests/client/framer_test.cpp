/*
 * Encodes LDAP responses and checks how Framer cuts a byte stream back into messages. The helpers
 * build messages and join them end to end; feed then copies the stream into the framer's own
 * buffer piece by piece, collects what commit frames and stops at the first error code. The tests
 * separate two failures: broken framing ends the feed with a code, while bad contents in a sound
 * envelope are reported under their message id and the feed goes on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "wire/framer.hpp"
#include "wire/protocol.hpp"

using namespace ldapc;

namespace {

std::vector<uint8_t> message(int msgid, const ber::Encoder& op) { return encode_message(msgid, op); }

// One attribute with one value. The four begin calls nest as operation, attribute list, attribute
// and value set, and the four end calls close them from the inside out.
std::vector<uint8_t> entry(int msgid, const std::string& dn, const std::string& type,
                           const std::string& value) {
    ber::Encoder op;
    op.begin(LDAP_RES_SEARCH_ENTRY);
    op.octets(dn);
    op.begin(ber::kSequence);
    op.begin(ber::kSequence);
    op.octets(type);
    op.begin(ber::kSet);
    op.octets(value);
    op.end();
    op.end();
    op.end();
    op.end();
    return message(msgid, op);
}

// The body is the LDAPResult form: result code, then matched DN and diagnostic message, both
// empty. Another type puts the same body under another tag.
std::vector<uint8_t> done(int msgid, int type = LDAP_RES_SEARCH_RESULT, int code = 0) {
    ber::Encoder op;
    op.begin(static_cast<uint8_t>(type));
    op.enumerated(code);
    op.octets("");
    op.octets("");
    op.end();
    return message(msgid, op);
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Fed {
    std::vector<Framed> framed;
    int code = 0;
};

// Feeds the stream in pieces of `piece` bytes, as a socket would hand them over.
Fed feed(Framer& framer, const std::vector<uint8_t>& stream, size_t piece) {
    Fed out;
    size_t at = 0;
    while (at < stream.size() && out.code == 0) {
        std::span<uint8_t> room = framer.space();
        // The room may be smaller than the piece: with 32 bytes of room, a piece of 100000 copies
        // at most 32. The loop relies on the room never being empty, since at grows only by n.
        size_t n = std::min({piece, room.size(), stream.size() - at});
        std::memcpy(room.data(), stream.data() + at, n);
        at += n;
        out.code = framer.commit(n, out.framed);
    }
    return out;
}

}  // namespace

TEST(Framer, WholeMessagesWhateverThePiecesAndChunkEdges) {
    std::vector<uint8_t> stream;
    // Values of 0 to 117 bytes make entries of 31 to 151 bytes. From the second on they exceed the
    // 32-byte chunk, and the last ones the 100-byte chunk too.
    for (int i = 0; i < 40; ++i) stream = join({stream, entry(7, "cn=e" + std::to_string(i) + ",dc=x", "cn", std::string(i * 3, 'v'))});
    stream = join({stream, done(7)});
    for (size_t chunk : {size_t{32}, size_t{100}, size_t{4096}}) {
        for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{100000}}) {
            Framer framer(ber::kDefaultMaxMessage, chunk);
            Fed fed = feed(framer, stream, piece);
            ASSERT_EQ(fed.code, 0) << chunk << "/" << piece;
            ASSERT_EQ(fed.framed.size(), 41u) << chunk << "/" << piece;
            // Walks the input alongside the messages: each must hold the exact bytes at this
            // offset, envelope included, and the sizes must add up to the whole stream.
            size_t at = 0;
            for (size_t i = 0; i < fed.framed.size(); ++i) {
                const LDAPMessage& m = *fed.framed[i].message;
                EXPECT_EQ(m.msgid, 7);
                ASSERT_LE(at + m.size, stream.size());
                EXPECT_EQ(std::memcmp(m.bytes, stream.data() + at, m.size), 0);
                if (i < 40) EXPECT_EQ(m.dn, "cn=e" + std::to_string(i) + ",dc=x");
                at += m.size;
            }
            EXPECT_EQ(at, stream.size());
            EXPECT_EQ(framer.partial(), 0u);
        }
    }
}

TEST(Framer, MessagesKeepTheirBytesWhileTheBufferMovesOn) {
    // Messages handed out point into their chunk; the chunk is never reused under them.
    Framer framer(ber::kDefaultMaxMessage, 64);
    std::vector<uint8_t> first = entry(1, "cn=first,dc=x", "cn", "first");
    Fed a = feed(framer, first, first.size());
    ASSERT_EQ(a.framed.size(), 1u);
    // The first message took 39 bytes, so the 25 left of a 64-byte chunk cannot hold this entry
    // with its 200-byte value while a still refers to the first.
    Fed b = feed(framer, join({entry(1, "cn=second,dc=x", "cn", std::string(200, 's')), done(1)}), 5);
    ASSERT_EQ(b.code, 0);
    ASSERT_EQ(b.framed.size(), 2u);
    EXPECT_EQ(a.framed[0].message->dn, "cn=first,dc=x");
    EXPECT_EQ(std::memcmp(a.framed[0].message->bytes, first.data(), first.size()), 0);
    EXPECT_EQ(b.framed[0].message->dn, "cn=second,dc=x");
}

// The length case announces 0x00100000 = 1048576 bytes against a bound of 4096 and sends none of
// them, so the error must come from the header alone. The last case is a complete message with an
// OCTET STRING where the INTEGER id belongs.
TEST(Framer, StreamsThatAreNoLdapEndTheConnection) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"not a sequence", {'H', 'T', 'T', 'P', '/', '1', '.', '1'}},
        {"indefinite length", {0x30, 0x80, 0x02, 0x01, 0x01}},
        {"larger than the bound", {0x30, 0x84, 0x00, 0x10, 0x00, 0x00}},
        {"envelope without a message id", {0x30, 0x03, 0x04, 0x01, 0x41}},
    };
    for (const Case& c : cases) {
        Framer framer(4096, 64);
        Fed fed = feed(framer, c.bytes, 3);
        EXPECT_EQ(fed.code, LDAP_DECODING_ERROR) << c.what;
    }
}

// The explicit lengths 11 and 7 keep the NUL in the strings; built from the literals alone they
// would end before it and be valid names.
TEST(Framer, UndecodableContentsFailOnlyTheirRequest) {
    // A NUL inside a DN, and inside an attribute type: the message is refused under its id, and the
    // stream stays in step for the next one.
    std::vector<uint8_t> stream = join({entry(3, std::string("cn=a\0b,dc=x", 11), "cn", "v"),
                                        entry(4, "cn=ok,dc=x", std::string("cn\0evil", 7), "v"),
                                        done(5)});
    Framer framer;
    Fed fed = feed(framer, stream, 9);
    ASSERT_EQ(fed.code, 0);
    ASSERT_EQ(fed.framed.size(), 3u);
    EXPECT_FALSE(fed.framed[0].message);
    EXPECT_EQ(fed.framed[0].undecodable_msgid, 3);
    EXPECT_FALSE(fed.framed[1].message);
    EXPECT_EQ(fed.framed[1].undecodable_msgid, 4);
    ASSERT_TRUE(fed.framed[2].message);
    EXPECT_EQ(fed.framed[2].message->type, LDAP_RES_SEARCH_RESULT);
}

TEST(Framer, OnlyEntriesReferencesAndIntermediateResponsesAreNotFinal) {
    struct Case {
        int type;
        bool final;
        int code;
    } cases[] = {
        {LDAP_RES_SEARCH_RESULT, true, 0},
        {LDAP_RES_MODIFY, true, 0},
        {LDAP_RES_INTERMEDIATE, false, 0},
        {0x7a, true, 0},  // unknown, with the LDAPResult form: its own code
    };
    for (const Case& c : cases) {
        Framer framer;
        Fed fed = feed(framer, done(9, c.type, c.code), 100);
        ASSERT_EQ(fed.framed.size(), 1u);
        ASSERT_TRUE(fed.framed[0].message);
        EXPECT_EQ(fed.framed[0].message->is_result(), c.final) << c.type;
        EXPECT_EQ(fed.framed[0].message->code, c.code) << c.type;
    }
    // An unknown type without the LDAPResult form never reads as a success.
    ber::Encoder odd;
    // One element holding just "x" has no result code to read, so the framer must count it as
    // final and supply an error code itself.
    odd.octets("x", 0x5b);
    Framer framer;
    Fed fed = feed(framer, message(9, odd), 100);
    ASSERT_EQ(fed.framed.size(), 1u);
    EXPECT_TRUE(fed.framed[0].message->is_result());
    EXPECT_EQ(fed.framed[0].message->code, LDAP_DECODING_ERROR);
}
