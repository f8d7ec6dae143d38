// Content synchronization (RFC 4533): the sync request control's value, and the values the
// server answers with: the state control of each entry, the done control of a refreshOnly
// search's final result, and the syncInfo intermediate response.
//   syncRequestValue ::= SEQUENCE { mode ENUMERATED { refreshOnly (1), refreshAndPersist (3) },
//       cookie syncCookie OPTIONAL, reloadHint BOOLEAN DEFAULT FALSE }
//   syncStateValue ::= SEQUENCE { state ENUMERATED { present (0), add (1), modify (2),
//       delete (3) }, entryUUID syncUUID, cookie syncCookie OPTIONAL }
//   syncDoneValue ::= SEQUENCE { cookie syncCookie OPTIONAL, refreshDeletes BOOLEAN DEFAULT FALSE }
//   syncInfoValue ::= CHOICE {
//       newcookie [0] syncCookie,
//       refreshDelete [1] SEQUENCE { cookie syncCookie OPTIONAL, refreshDone BOOLEAN DEFAULT TRUE },
//       refreshPresent [2] SEQUENCE { cookie syncCookie OPTIONAL, refreshDone BOOLEAN DEFAULT TRUE },
//       syncIdSet [3] SEQUENCE { cookie syncCookie OPTIONAL, refreshDeletes BOOLEAN DEFAULT FALSE,
//           syncUUIDs SET OF syncUUID } }
//   syncUUID ::= OCTET STRING (SIZE(16)), syncCookie ::= OCTET STRING; tags are implicit.
#include "api.hpp"
#include "features/controls/value.hpp"

using namespace ldapc;
using namespace ldapc::controls;

namespace {

constexpr uint8_t kNewCookie = ber::kContext | 0;
constexpr uint8_t kRefreshDelete = ber::kContext | ber::kConstructed | 1;
constexpr uint8_t kRefreshPresent = ber::kContext | ber::kConstructed | 2;
constexpr uint8_t kSyncIdSet = ber::kContext | ber::kConstructed | 3;
constexpr size_t kUuidSize = 16;

// An OPTIONAL (or DEFAULT) field: read when the next element has its tag; false only when it has
// and is malformed.
bool optional_octets(ber::Reader& fields, std::optional<std::string_view>& out) {
    uint8_t tag;
    if (!fields.peek(tag) || tag != ber::kOctetString) return true;
    std::string_view value;
    if (!fields.octets(value)) return false;
    out = value;
    return true;
}

bool optional_boolean(ber::Reader& fields, bool& out) {
    uint8_t tag;
    if (!fields.peek(tag) || tag != ber::kBoolean) return true;
    return fields.boolean(out);
}

bool uuid(ber::Reader& fields, std::string_view& out) {
    return fields.octets(out) && out.size() == kUuidSize;
}

}  // namespace

int ldap_encode_sync_request(int mode, std::optional<std::string_view> cookie, bool reload_hint,
                             std::string* out, std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        if (mode != LDAP_SYNC_REFRESH_ONLY && mode != LDAP_SYNC_REFRESH_AND_PERSIST)
            return refuse(why, LDAP_PARAM_ERROR,
                          "a sync request's mode is refreshOnly (1) or refreshAndPersist (3)");
        ber::Encoder value;
        value.begin(ber::kSequence);
        value.enumerated(mode);
        if (cookie) value.octets(*cookie);
        if (reload_hint) value.boolean(true);  // DEFAULT FALSE: left out
        value.end();
        return deliver(value, out);
    });
}

int ldap_decode_sync_state(std::string_view value, LDAPSyncState* out, std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        ber::Reader whole = reader_of(value), fields;
        LDAPSyncState state;
        if (!whole.enter(ber::kSequence, fields) || !whole.empty() ||
            !fields.enumerated(state.state))
            return malformed(why, "sync state");
        if (state.state < LDAP_SYNC_PRESENT || state.state > LDAP_SYNC_DELETE)
            return refuse(why, LDAP_DECODING_ERROR,
                          "malformed sync state control value: unknown state " +
                              std::to_string(state.state));
        if (!uuid(fields, state.uuid))
            return refuse(why, LDAP_DECODING_ERROR,
                          "malformed sync state control value: an entryUUID is 16 bytes");
        if (!optional_octets(fields, state.cookie) || !fields.empty())
            return malformed(why, "sync state");
        *out = state;
        return LDAP_SUCCESS;
    });
}

int ldap_decode_sync_done(std::string_view value, LDAPSyncDone* out, std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        ber::Reader whole = reader_of(value), fields;
        LDAPSyncDone done;
        if (!whole.enter(ber::kSequence, fields) || !whole.empty() ||
            !optional_octets(fields, done.cookie) ||
            !optional_boolean(fields, done.refresh_deletes) || !fields.empty())
            return malformed(why, "sync done");
        *out = done;
        return LDAP_SUCCESS;
    });
}

int ldap_decode_sync_info(std::string_view value, LDAPSyncInfo* out, std::string* why) noexcept {
    return run_codec(out, why, [&]() -> int {
        // An intermediate response's value, not a control's.
        auto bad = [&](std::string_view detail = {}) {
            std::string text = "malformed syncInfo value";
            if (!detail.empty()) text.append(": ").append(detail);
            return refuse(why, LDAP_DECODING_ERROR, text);
        };
        ber::Reader whole = reader_of(value), fields;
        LDAPSyncInfo info;
        uint8_t tag;
        if (!whole.peek(tag)) return bad("empty");
        switch (tag) {
            case kNewCookie: {
                std::string_view cookie;
                if (!whole.octets(cookie, kNewCookie) || !whole.empty())
                    return bad();
                info.kind = LDAPSyncInfoKind::kNewCookie;
                info.cookie = cookie;
                *out = std::move(info);
                return LDAP_SUCCESS;
            }
            case kRefreshDelete:
            case kRefreshPresent:
                info.kind = tag == kRefreshDelete ? LDAPSyncInfoKind::kRefreshDelete
                                                  : LDAPSyncInfoKind::kRefreshPresent;
                if (!whole.enter(tag, fields) || !whole.empty() ||
                    !optional_octets(fields, info.cookie) ||
                    !optional_boolean(fields, info.refresh_done) || !fields.empty())
                    return bad();
                *out = std::move(info);
                return LDAP_SUCCESS;
            case kSyncIdSet: {
                info.kind = LDAPSyncInfoKind::kIdSet;
                ber::Reader uuids;
                if (!whole.enter(tag, fields) || !whole.empty() ||
                    !optional_octets(fields, info.cookie) ||
                    !optional_boolean(fields, info.refresh_deletes) ||
                    !fields.enter(ber::kSet, uuids) || !fields.empty())
                    return bad();
                while (!uuids.empty()) {
                    std::string_view one;
                    if (!uuid(uuids, one)) return bad("a syncUUID is 16 bytes");
                    info.uuids.push_back(one);
                }
                *out = std::move(info);
                return LDAP_SUCCESS;
            }
            default:
                return bad("unknown choice");
        }
    });
}
