// Virtual list view (draft-ietf-ldapext-ldapv3-vlv): the VirtualListViewRequest and the
// VirtualListViewResponse.
#include "api.hpp"
#include "features/controls/value.hpp"

using namespace ldapc;
using namespace ldapc::controls;

namespace {
// Encodes a request for a window of a sorted result and decodes the server's report of where that
// window landed. The request gives the entries wanted before and after a target, then the target
// itself, by position or by value. The context a response carries can be handed back in the next
// request, which ties successive windows together.
constexpr uint8_t kByOffset = ber::kContext | ber::kConstructed | 0;
// Primitive, because it replaces the tag of a single octet string, while kByOffset is constructed
// to wrap two integers.
constexpr uint8_t kGreaterThanOrEqual = ber::kContext | 1;
}  // namespace

int ldap_encode_vlv_request(const LDAPVlvRequest& request, std::string* out,
                            std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        // Every count is INTEGER (0..maxInt).
        if (request.before < 0 || request.after < 0)
            return refuse(why, LDAP_PARAM_ERROR, "a virtual list view's counts cannot be negative");
        // Checked only when by_offset is set, since otherwise neither number is encoded.
        if (request.by_offset && (request.offset < 0 || request.count < 0))
            return refuse(why, LDAP_PARAM_ERROR,
                          "a virtual list view's offset and count cannot be negative");
        ber::Encoder value;
        value.begin(ber::kSequence);
        value.integer(request.before);
        value.integer(request.after);
        // The target is a choice, so just one branch is written: before 0, after 19, offset 1 and
        // count 0 give {0, 19, [0] {1, 0}}.
        if (request.by_offset) {
            value.begin(kByOffset);
            value.integer(request.offset);
            value.integer(request.count);
            value.end();
        } else {
            value.octets(request.assertion, kGreaterThanOrEqual);
        }
        // A context that is present but empty is still sent, as a zero-length string; only an
        // absent one is left out.
        if (request.context) value.octets(*request.context);
        value.end();
        return deliver(value, out);
    });
}

int ldap_decode_vlv_response(std::string_view value, LDAPVlvResponse* out,
                             std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        ber::Reader whole = reader_of(value), fields;
        LDAPVlvResponse response;
        if (!whole.enter(ber::kSequence, fields) || !whole.empty() ||
            !fields.integer(response.target) || !fields.integer(response.count) ||
            !fields.enumerated(response.result))
            return malformed(why, "virtual list view response");
        // After the three required fields only a context may follow, and a further element behind
        // it is refused.
        if (!fields.empty()) {
            std::string_view context;
            if (!fields.octets(context) || !fields.empty())
                return malformed(why, "virtual list view response");
            response.context.emplace(context);
        }
        *out = std::move(response);
        return LDAP_SUCCESS;
    });
}
