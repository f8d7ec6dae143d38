// Server side sorting (RFC 2891): the SortKeyList of the request, the SortResult of the response.
#include "api.hpp"
#include "features/controls/value.hpp"

using namespace ldapc;
using namespace ldapc::controls;

namespace {
// Encodes the sort keys of a search request and decodes the server's verdict on the sort. Keys are
// written in the span's order, which is their order of precedence. The request grows in a local
// encoder and the response in a local result, so a bad key or a malformed field found midway
// leaves the caller's output unchanged.
constexpr uint8_t kOrderingRule = ber::kContext | 0;
constexpr uint8_t kReverseOrder = ber::kContext | 1;
// The same byte as kOrderingRule, 0x80, but this one is looked for only in the response, where no
// ordering rule occurs.
constexpr uint8_t kAttributeType = ber::kContext | 0;
}  // namespace

int ldap_encode_sort_request(std::span<const LDAPSortKey> keys, std::string* out,
                             std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        if (keys.empty()) return refuse(why, LDAP_PARAM_ERROR, "a sort needs at least one key");
        ber::Encoder value;
        value.begin(ber::kSequence);
        for (const LDAPSortKey& key : keys) {
            if (key.attribute.empty())
                return refuse(why, LDAP_PARAM_ERROR, "a sort key without an attribute");
            value.begin(ber::kSequence);
            value.octets(key.attribute);
            // An empty rule is left out, so the server falls back on the attribute's own ordering
            // rule.
            if (!key.ordering_rule.empty()) value.octets(key.ordering_rule, kOrderingRule);
            if (key.reverse) value.boolean(true, kReverseOrder);  // DEFAULT FALSE: left out
            value.end();
        }
        value.end();
        return deliver(value, out);
    });
}

int ldap_decode_sort_response(std::string_view value, LDAPSortResult* out,
                              std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        ber::Reader whole = reader_of(value), fields;
        LDAPSortResult result;
        // A failed sort is still a well-formed answer: 30 03 0A 01 35 returns LDAP_SUCCESS with
        // result 53, so callers need to look at both codes.
        if (!whole.enter(ber::kSequence, fields) || !whole.empty() ||
            !fields.enumerated(result.result))
            return malformed(why, "sort response");
        uint8_t tag;
        if (fields.peek(tag) && tag == kAttributeType) {
            std::string_view attribute;
            if (!fields.octets(attribute, kAttributeType)) return malformed(why, "sort response");
            result.attribute.emplace(attribute);
        }
        if (!fields.empty()) return malformed(why, "sort response");
        *out = std::move(result);
        return LDAP_SUCCESS;
    });
}
