// The controls whose value is a filter: Assertion (RFC 4528), a Filter as a search's, and matched
// values (RFC 3876), a ValuesReturnFilter: a SEQUENCE OF simple items, each the filter element
// of an equality, substring, >=, <=, presence, ~= or extensible match (no dnAttributes).
#include "api.hpp"
#include "features/controls/value.hpp"
#include "syntax/filter.hpp"

using namespace ldapc;
using namespace ldapc::controls;

namespace {

constexpr uint8_t kExtensible = 0xa9;
constexpr uint8_t kDnAttributes = 0x84;

bool is_simple_item(const ber::Element& item) {
    switch (item.tag) {
        case 0xa3: case 0xa4: case 0xa5: case 0xa6: case 0x87: case 0xa8:
            return true;
        case kExtensible: {
            ber::Reader fields(item);
            ber::Element e;
            while (fields.next(e)) {
                if (e.tag == kDnAttributes) return false;
            }
            return true;
        }
        default:
            return false;  // and, or, not
    }
}

}  // namespace

int ldap_encode_assertion(std::string_view filter, std::string* out, std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        ber::Encoder value;
        std::string reason;
        if (!encode_filter(value, filter, reason))
            return refuse(why, LDAP_FILTER_ERROR, "bad assertion filter: " + reason);
        return deliver(value, out);
    });
}

int ldap_encode_matched_values(std::string_view filter, std::string* out,
                               std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        // The items, read as the branches of one or-filter: "((a=b)(c=d))" loses its outer
        // parentheses first.
        std::string_view items = filter;
        while (!items.empty() && (items.front() == ' ')) items.remove_prefix(1);
        while (!items.empty() && (items.back() == ' ')) items.remove_suffix(1);
        if (items.size() >= 4 && items.substr(0, 2) == "((" && items.back() == ')')
            items = items.substr(1, items.size() - 2);
        if (items.empty() || items.front() != '(')
            return refuse(why, LDAP_FILTER_ERROR,
                          "a matched values filter is one or more items such as (cn=a)(sn>=b)");
        std::string as_or = "(|";
        as_or.append(items);
        as_or.push_back(')');
        ber::Encoder parsed;
        std::string reason;
        if (!encode_filter(parsed, as_or, reason))
            return refuse(why, LDAP_FILTER_ERROR, "bad matched values filter: " + reason);

        ber::Reader whole(parsed.bytes().data(), parsed.size()), list;
        whole.enter(0xa1, list);
        ber::Encoder value;
        value.begin(ber::kSequence);
        ber::Element item;
        const uint8_t* start = list.position();
        while (list.next(item)) {
            if (!is_simple_item(item))
                return refuse(why, LDAP_PARAM_ERROR,
                              "a matched values filter takes simple items only: no &, |, ! or :dn:");
            value.raw(start, static_cast<size_t>(list.position() - start));
            start = list.position();
        }
        value.end();
        return deliver(value, out);
    });
}
