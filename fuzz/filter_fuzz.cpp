// Any text as a search filter. What the encoder gives must be one well-formed Filter element;
// a refusal must leave the output as it was and say why.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/ber.hpp"
#include "syntax/filter.hpp"
#include "check.hpp"

using namespace ldapc;

namespace {

// Every element in `r`, down to the leaves, has a length that fits its parent exactly.
void check_nesting(ber::Reader r, int depth) {
    CHECK(depth < 4 * kMaxFilterDepth + 8);
    while (!r.empty()) {
        ber::Element e;
        CHECK(r.next(e));
        if (e.constructed()) check_nesting(ber::Reader(e), depth + 1);
    }
}

bool octets(ber::Reader& r, uint8_t tag = ber::kOctetString) {
    std::string_view v;
    return r.octets(v, tag);
}

// The Filter CHOICE of RFC 4511 section 4.5.1, checked shape by shape.
void check_filter(const ber::Element& f, int depth) {
    CHECK(depth <= kMaxFilterDepth + 1);
    ber::Reader r(f);
    switch (f.tag) {
    case 0xa0:  // and
    case 0xa1:  // or
        while (!r.empty()) {
            ber::Element sub;
            CHECK(r.next(sub));
            check_filter(sub, depth + 1);
        }
        return;
    case 0xa2: {  // not
        ber::Element sub;
        CHECK(r.next(sub) && r.empty());
        check_filter(sub, depth + 1);
        return;
    }
    case 0xa3:  // equality
    case 0xa5:  // greater or equal
    case 0xa6:  // less or equal
    case 0xa8:  // approx
        CHECK(octets(r) && octets(r) && r.empty());
        return;
    case 0x87:  // present
        CHECK(f.len > 0);
        return;
    case 0xa4: {  // substrings
        ber::Reader pieces;
        CHECK(octets(r) && r.enter(ber::kSequence, pieces) && r.empty());
        CHECK(!pieces.empty());
        uint8_t tag;
        bool first = true;
        while (pieces.peek(tag)) {
            ber::Element p;
            CHECK(pieces.next(p));
            CHECK(tag == 0x80 || tag == 0x81 || tag == 0x82);
            CHECK(tag != 0x80 || first);            // initial only first
            CHECK(tag != 0x82 || pieces.empty());   // final only last
            CHECK(tag != 0x81 || p.len > 0);        // an any piece asserts something
            first = false;
        }
        return;
    }
    case 0xa9: {  // extensible
        uint8_t tag = 0;
        bool has_rule = r.peek(tag) && tag == 0x81 && octets(r, 0x81);
        bool has_type = r.peek(tag) && tag == 0x82 && octets(r, 0x82);
        CHECK(has_rule || has_type);
        CHECK(octets(r, 0x83));
        if (r.peek(tag)) {
            bool dn;
            CHECK(r.boolean(dn, 0x84) && dn);
        }
        CHECK(r.empty());
        return;
    }
    default:
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The filter goes inside an open element, as it does in a search request.
    ber::Encoder out;
    out.begin(0x63);
    out.octets("o=Example");
    const std::vector<uint8_t> before = out.bytes();
    const size_t depth = out.depth();

    std::string why;
    const bool ok = encode_filter(out, text, why);
    CHECK(out.depth() == depth);
    if (!ok) {
        CHECK(out.bytes() == before);
        CHECK(!why.empty());
        return 0;
    }
    CHECK(out.size() > before.size());
    CHECK(std::equal(before.begin(), before.end(), out.bytes().begin()));

    ber::Reader added(out.bytes().data() + before.size(), out.size() - before.size());
    ber::Element filter;
    CHECK(added.next(filter) && added.empty());
    check_nesting(ber::Reader(out.bytes().data() + before.size(), out.size() - before.size()), 0);
    check_filter(filter, 0);

    // Closing the request still works, and it frames as one whole message.
    out.end();
    size_t total = 0;
    CHECK(ber::frame(out.bytes().data(), out.size(), ber::kDefaultMaxMessage, total) ==
              ber::Frame::kComplete &&
          total == out.size());
    return 0;
}
