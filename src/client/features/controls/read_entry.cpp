// Pre-read and post-read (RFC 4527): the AttributeSelection of the request, and the response's
// SearchResultEntry (the entry as it was before, or is after, the update).
#include "api.hpp"
#include "features/controls/value.hpp"

using namespace ldapc;
using namespace ldapc::controls;

namespace {
// Builds the list of attributes wanted back from an update, and unpacks the returned entry with
// one nested reader for each level: entry, attribute list, attribute, value set. Elements beyond
// the expected ones are refused at the level where they appear, and the finished entry is moved to
// the caller only after the last attribute has been read. The tag is application class 0x40,
// constructed 0x20 and number 4.
constexpr uint8_t kSearchResultEntry = 0x64;  // [APPLICATION 4]
}

int ldap_encode_attribute_selection(std::span<const std::string_view> attrs,
                                    std::string* out) noexcept {
    return run_codec(out, nullptr, [&]() -> int {
        ber::Encoder value;
        value.begin(ber::kSequence);
        // An empty span leaves an empty sequence, which asks for all user attributes, as an empty
        // list does in a search.
        for (std::string_view a : attrs) value.octets(a);
        value.end();
        return deliver(value, out);
    });
}

int ldap_decode_read_entry(std::string_view value, LDAPReadEntry* out, std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        ber::Reader whole = reader_of(value), entry, attrs;
        std::string_view dn;
        if (!whole.enter(kSearchResultEntry, entry) || !whole.empty() || !entry.octets(dn) ||
            !entry.enter(ber::kSequence, attrs) || !entry.empty())
            return malformed(why, "read entry");
        LDAPReadEntry result;
        result.dn.assign(dn);
        while (!attrs.empty()) {
            ber::Reader attr, values;
            std::string_view type;
            if (!attrs.enter(ber::kSequence, attr) || !attr.octets(type) ||
                !attr.enter(ber::kSet, values) || !attr.empty())
                return malformed(why, "read entry");
            // The reference is used only within this pass, before attrs can grow again. An
            // attribute whose set is empty keeps its place with an empty list.
            auto& [name, list] = result.attrs.emplace_back(std::string(type), std::vector<std::string>());
            (void)name;
            while (!values.empty()) {
                std::string_view v;
                if (!values.octets(v)) return malformed(why, "read entry");
                list.emplace_back(v);
            }
        }
        *out = std::move(result);
        return LDAP_SUCCESS;
    });
}
