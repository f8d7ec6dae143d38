// The way out of a request: the encoder with values it holds rather than copies, the envelope,
// and the send queue that shares a large protocolOp instead of copying it. Every encoding is
// checked against one built by hand, element by element, with the shortest length forms.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hex.hpp"
#include "session/connection.hpp"
#include "wire/ber.hpp"
#include "wire/protocol.hpp"

using namespace ldapc;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One element with the definite length in its shortest form.
Bytes tlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const size_t len = content.size();
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else {
        Bytes be;
        for (size_t v = len; v != 0; v >>= 8) be.insert(be.begin(), static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(0x80 | be.size()));
        out.insert(out.end(), be.begin(), be.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

std::string value_of(size_t size, char seed) {
    std::string v(size, '\0');
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<char>(seed + i * 7);
    return v;
}

// Everything a queue holds, written out as flush_locked writes it: front piece by front piece,
// in writes of at most `step` bytes.
Bytes drain(SendQueue& q, size_t step) {
    Bytes out;
    while (!q.empty()) {
        std::span<const uint8_t> next = q.front();
        const size_t n = std::min(step, next.size());
        out.insert(out.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
        q.consume(n);
    }
    return out;
}

}  // namespace

// Every length form, inside nested elements, whether the values are copied in or held: the bytes
// are the hand-built ones, by each way of taking them out.
TEST(Outgoing, HeldAndCopiedValuesEncodeAlikeAtEveryLengthForm) {
    const struct {
        size_t size;
        const char* header;  // of the value's own OCTET STRING
    } cases[] = {
        {0, "0400"},          {127, "047f"},         {128, "048180"},         {255, "0481ff"},
        {256, "04820100"},    {4095, "04820fff"},    {4096, "04821000"},      {65535, "0482ffff"},
        {65536, "0483010000"}, {size_t{16} << 20, "048401000000"},
    };
    const std::string tail = value_of(5000, 'z');  // a second held value in the same set
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string value = value_of(c.size, 'a');
        const Bytes expected = tlv(
            kAddRequest,
            cat({tlv(ber::kOctetString, bytes_of("cn=x")),
                 tlv(ber::kSequence,
                     tlv(ber::kSequence,
                         cat({tlv(ber::kOctetString, bytes_of("jpegPhoto")),
                              tlv(ber::kSet, cat({tlv(ber::kOctetString, bytes_of(value)),
                                                  tlv(ber::kOctetString, bytes_of("v")),
                                                  tlv(ber::kOctetString, bytes_of(tail))}))})))}));
        ASSERT_EQ(hex(tlv(ber::kOctetString, bytes_of(value))).substr(0, strlen(c.header)),
                  c.header);
        for (bool held : {false, true}) {
            SCOPED_TRACE(held ? "held" : "copied");
            auto encode = [&](ber::Encoder& e) {
                auto put = [&](std::string_view v) { held ? e.octets_held(v) : e.octets(v); };
                e.begin(kAddRequest);
                e.octets("cn=x");
                e.begin(ber::kSequence);
                e.begin(ber::kSequence);
                e.octets("jpegPhoto");
                e.begin(ber::kSet);
                put(value);
                put("v");
                put(tail);
                e.end();
                e.end();
                e.end();
                e.end();
            };
            ber::Encoder appended, shared, whole;
            encode(appended);
            encode(shared);
            encode(whole);
            EXPECT_EQ(appended.size(), expected.size());
            Bytes out;
            appended.append_to(out);
            EXPECT_TRUE(out == expected);
            EXPECT_TRUE(shared.share()->bytes() == expected);
            EXPECT_TRUE(shared.bytes() == expected);  // shared, the encoder reads the shared bytes
            EXPECT_TRUE(whole.bytes() == expected);
            EXPECT_TRUE(encode_message(7, whole) ==
                        tlv(ber::kSequence, cat({Bytes{0x02, 0x01, 0x07}, expected})));
        }
    }
}

// Writing on after the bytes were shared leaves the shared bytes as they were.
TEST(Outgoing, WritingAfterSharingTakesACopy) {
    const std::string value = value_of(70000, 'q');
    ber::Encoder e;
    e.begin(ber::kSequence);
    e.octets_held(value);
    e.end();
    auto shared = e.share();
    const Bytes first = tlv(ber::kSequence, tlv(ber::kOctetString, bytes_of(value)));
    e.octets("more");
    EXPECT_TRUE(shared->bytes() == first);
    EXPECT_TRUE(e.bytes() == cat({first, tlv(ber::kOctetString, bytes_of("more"))}));
    EXPECT_EQ(e.share(), e.share());  // shared again once, then the same bytes
}

// The envelope's header before a protocolOp at the sizes where its length changes form.
TEST(Outgoing, EnvelopeHeaderAtEveryLengthForm) {
    for (int msgid : {1, 128, 2147483646}) {
        ber::Encoder id;
        id.integer(msgid);
        for (size_t op_size : {size_t{0}, size_t{120}, size_t{124}, size_t{125}, size_t{250},
                               size_t{253}, size_t{65500}, size_t{65533}, size_t{65534},
                               size_t{1} << 24}) {
            SCOPED_TRACE(std::to_string(msgid) + "/" + std::to_string(op_size));
            const Bytes op(op_size, 0x5a);
            uint8_t header[kEnvelopeMax];
            const size_t n = envelope_header(msgid, op.size(), header);
            const Bytes expected = tlv(ber::kSequence, cat({id.bytes(), op}));
            ASSERT_LE(n, expected.size());
            EXPECT_TRUE(Bytes(header, header + n) == Bytes(expected.begin(), expected.begin() + n));
            EXPECT_EQ(expected.size(), n + op_size);
        }
    }
}

// Messages small and large, with controls and without, come out of the queue whole and in order,
// however the writes cut them and whether they were moved to another queue first (as the bytes
// held behind a bind are); a large protocolOp is sent from the encoder's own shared bytes.
TEST(Outgoing, SendQueueCarriesMessagesWholeAndSharesLargeOnes) {
    const std::vector<uint8_t> controls =
        encode_controls({{"1.2.3", true, std::string_view("x")}});
    const struct {
        size_t value;
        bool with_controls;
    } messages[] = {{10, false}, {200000, true}, {300, true}, {70000, false}, {66000, true}, {5, false}};
    for (bool moved : {false, true}) {
        for (size_t step : {size_t{1} << 20, size_t{777}}) {
            SCOPED_TRACE(std::string(moved ? "moved" : "direct") + " " + std::to_string(step));
            std::deque<std::string> values;
            std::deque<std::string_view> views;
            std::vector<std::unique_ptr<ber::Encoder>> encoders;
            SendQueue first, queue;
            Bytes expected;
            int msgid = 1;
            for (const auto& m : messages) {
                values.push_back(value_of(m.value, static_cast<char>('a' + msgid)));
                auto& e = *encoders.emplace_back(std::make_unique<ber::Encoder>());
                // Compares copy their value in; adds hold theirs.
                if (msgid % 2) {
                    encode_compare(e, "cn=x", "photo", values.back());
                } else {
                    views.push_back(values.back());
                    const Modification mod{LDAP_MOD_ADD, "photo", std::span(&views.back(), 1)};
                    std::string why;
                    ASSERT_TRUE(encode_add(e, "cn=x", std::span(&mod, 1), why));
                }
                uint8_t header[kEnvelopeMax];
                const std::vector<uint8_t>* ctl = m.with_controls ? &controls : nullptr;
                const size_t n = envelope_header(msgid, e.size() + (ctl ? ctl->size() : 0), header);
                // Moved: the first message goes straight in, the others wait in another queue.
                (moved && msgid > 1 ? first : queue).append(header, n, e, false, ctl);
                ber::Encoder id;
                id.integer(msgid);
                expected = cat({expected, tlv(ber::kSequence,
                                              cat({id.bytes(), e.bytes(), ctl ? *ctl : Bytes{}}))});
                ++msgid;
            }
            if (moved) {
                queue.take_from(first);
                EXPECT_TRUE(first.empty());
            }
            EXPECT_EQ(queue.size(), expected.size());
            // The 200,000-byte value's protocolOp is the second message's piece of its own.
            {
                SendQueue probe;
                uint8_t header[kEnvelopeMax];
                const size_t n = envelope_header(9, encoders[1]->size(), header);
                probe.append(header, n, *encoders[1], false);
                probe.consume(n);
                EXPECT_EQ(probe.front().data(), encoders[1]->share()->bytes().data());
                EXPECT_EQ(KeptBytes(encoders[1]->share()).bytes().data(), probe.front().data());
            }
            EXPECT_TRUE(drain(queue, step) == expected);
        }
    }
}
