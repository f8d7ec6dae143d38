// Persistent search (draft-ietf-ldapext-psearch): the request control's value, and the entry
// change notification control the server puts on each entry it sends for a change.
//   PersistentSearch ::= SEQUENCE { changeTypes INTEGER, changesOnly BOOLEAN, returnECs BOOLEAN }
//   EntryChangeNotification ::= SEQUENCE {
//       changeType ENUMERATED { add (1), delete (2), modify (4), modDN (8) },
//       previousDN LDAPDN OPTIONAL, changeNumber INTEGER OPTIONAL }
#include "api.hpp"
#include "features/controls/value.hpp"

using namespace ldapc;
using namespace ldapc::controls;

namespace {
// Encodes the request that keeps a search open for changes and decodes the notice attached to a
// changed entry. The two directions treat change types differently: the request carries a set of
// bits, limited by this mask to 1 | 2 | 4 | 8 = 15, while a notification names exactly one of
// them. Both codecs write the output as their last step, so a refusal leaves it untouched.
constexpr int kAllChanges =
    LDAP_CHANGE_ADD | LDAP_CHANGE_DELETE | LDAP_CHANGE_MODIFY | LDAP_CHANGE_MODDN;
}

int ldap_encode_persistent_search(int change_types, bool changes_only, bool return_ecs,
                                  std::string* out, std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        if (change_types == 0)
            return refuse(why, LDAP_PARAM_ERROR, "a persistent search asks for at least one change type");
        // A bit outside the mask refuses the request: 5 (add and modify) passes, 17 does not
        // because 16 remains. A negative number fails too, as its high bits are set.
        if ((change_types & ~kAllChanges) != 0)
            return refuse(why, LDAP_PARAM_ERROR,
                          "a persistent search's change types are add (1), delete (2), modify (4) "
                          "and moddn (8)");
        ber::Encoder value;
        value.begin(ber::kSequence);
        value.integer(change_types);
        value.boolean(changes_only);
        value.boolean(return_ecs);
        value.end();
        return deliver(value, out);
    });
}

int ldap_decode_entry_change(std::string_view value, LDAPEntryChange* out,
                             std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        ber::Reader whole = reader_of(value), fields;
        LDAPEntryChange change;
        if (!whole.enter(ber::kSequence, fields) || !whole.empty() ||
            !fields.enumerated(change.change_type))
            return malformed(why, "entry change notification");
        // A combination such as 3 is valid in a request but refused here, since one notification
        // describes one change.
        switch (change.change_type) {
            case LDAP_CHANGE_ADD:
            case LDAP_CHANGE_DELETE:
            case LDAP_CHANGE_MODIFY:
            case LDAP_CHANGE_MODDN:
                break;
            default:
                return refuse(why, LDAP_DECODING_ERROR,
                              "malformed entry change notification control value: unknown change "
                              "type " + std::to_string(change.change_type));
        }
        uint8_t tag;
        // The optional fields are told apart by tag and looked for in this order. A change number
        // placed before the DN would leave the DN unread, and the check for leftovers would then
        // refuse the value.
        if (fields.peek(tag) && tag == ber::kOctetString) {
            std::string_view dn;
            if (!fields.octets(dn)) return malformed(why, "entry change notification");
            change.previous_dn = dn;
        }
        if (fields.peek(tag) && tag == ber::kInteger) {
            // Read into 64 bits, so change numbers beyond the range of a 32-bit int still fit.
            int64_t number = 0;
            if (!fields.integer(number)) return malformed(why, "entry change notification");
            change.change_number = number;
        }
        if (!fields.empty()) return malformed(why, "entry change notification");
        *out = change;
        return LDAP_SUCCESS;
    });
}
