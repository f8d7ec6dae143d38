// Any bytes as what a server sends: fed to the session's own framer in pieces of the sizes the
// input's first bytes choose, with small receive chunks so that messages straddle chunk edges, then
// walked with the entry calls as an application would.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "api.hpp"
#include "wire/ber.hpp"
#include "wire/framer.hpp"
#include "wire/protocol.hpp"
#include "check.hpp"

using namespace ldapc;

namespace {

// Small, so that the too-large answer and chunk edges are reached as well.
constexpr size_t kMaxMessage = 4096;
constexpr size_t kChunk = 64;

bool inside(const LDAPMessage* m, const void* p, size_t len) {
    auto* b = static_cast<const uint8_t*>(p);
    if (len == 0 && b == nullptr) return true;
    return b >= m->bytes && b <= m->bytes + m->size && len <= static_cast<size_t>(m->bytes + m->size - b);
}

bool inside(const LDAPMessage* m, std::string_view v) { return inside(m, v.data(), v.size()); }

// Reads every byte, so that the sanitizer sees any view that leaves its buffer.
volatile uint8_t sink;
void touch(const void* p, size_t len) {
    auto* b = static_cast<const uint8_t*>(p);
    uint8_t x = 0;
    for (size_t i = 0; i < len; ++i) x ^= b[i];
    sink = x;
}

void check_decoded(const LDAPMessage* m) {
    CHECK(m->bytes[0] == ber::kSequence);
    CHECK(inside(m, m->op.data, m->op.len));
    CHECK(m->type == m->op.tag);
    CHECK(inside(m, m->matched));
    CHECK(inside(m, m->error));
    CHECK(inside(m, m->dn));
    for (std::string_view r : m->referrals) {
        CHECK(inside(m, r));
        touch(r.data(), r.size());
    }
    if (m->type == LDAP_RES_SEARCH_ENTRY) CHECK(inside(m, m->attributes.data, m->attributes.len));
}

// A value through the content synchronization and persistent search decoders: what decodes is
// made of views into the message, UUIDs of 16 bytes and the states and kinds the protocol has.
void check_sync_values(const LDAPMessage* m, std::string_view v) {
    auto decoded = [](int rc, std::string& why) {
        CHECK(rc == LDAP_SUCCESS || (rc == LDAP_DECODING_ERROR && !why.empty()));
        return rc == LDAP_SUCCESS;
    };
    std::string why;
    LDAPSyncState state;
    if (decoded(ldap_decode_sync_state(v, &state, &why), why)) {
        CHECK(state.state >= LDAP_SYNC_PRESENT && state.state <= LDAP_SYNC_DELETE);
        CHECK(state.uuid.size() == 16 && inside(m, state.uuid));
        if (state.cookie) CHECK(inside(m, *state.cookie));
    }
    why.clear();
    LDAPSyncDone done;
    if (decoded(ldap_decode_sync_done(v, &done, &why), why) && done.cookie)
        CHECK(inside(m, *done.cookie));
    why.clear();
    LDAPSyncInfo info;
    if (decoded(ldap_decode_sync_info(v, &info, &why), why)) {
        if (info.cookie) {
            CHECK(inside(m, *info.cookie));
            touch(info.cookie->data(), info.cookie->size());
        }
        CHECK(info.kind != LDAPSyncInfoKind::kNewCookie || info.cookie);
        CHECK(info.kind == LDAPSyncInfoKind::kIdSet || info.uuids.empty());
        CHECK(info.uuids.size() * 16 < v.size());
        for (std::string_view u : info.uuids) CHECK(u.size() == 16 && inside(m, u));
    }
    why.clear();
    LDAPEntryChange change;
    if (decoded(ldap_decode_entry_change(v, &change, &why), why)) {
        CHECK(change.change_type == LDAP_CHANGE_ADD || change.change_type == LDAP_CHANGE_DELETE ||
              change.change_type == LDAP_CHANGE_MODIFY || change.change_type == LDAP_CHANGE_MODDN);
        if (change.previous_dn) CHECK(inside(m, *change.previous_dn));
    }
}

// A message's controls, each a view into it, and each value through every response value decoder
// (a value that decodes is read whole; one that does not is refused with a reason).
void check_controls(LDAP* ld, const LDAPMessage* m) {
    std::vector<LDAPControl> controls;
    CHECK(ldap_get_controls(ld, m, &controls) == LDAP_SUCCESS);
    CHECK(controls.empty() == (m->controls.len == 0));
    for (const LDAPControl& c : controls) {
        CHECK(inside(m, c.oid));
        touch(c.oid.data(), c.oid.size());
        if (!c.value) continue;
        CHECK(inside(m, *c.value));
        std::string_view v = *c.value;
        std::string why;
        auto decoded = [&](int rc) {
            CHECK(rc == LDAP_SUCCESS || (rc == LDAP_DECODING_ERROR && !why.empty()));
            why.clear();
            return rc == LDAP_SUCCESS;
        };
        LDAPSortResult sort;
        decoded(ldap_decode_sort_response(v, &sort, &why));
        LDAPVlvResponse vlv;
        if (decoded(ldap_decode_vlv_response(v, &vlv, &why)) && vlv.context)
            CHECK(vlv.context->size() < v.size());
        LDAPReadEntry entry;
        if (decoded(ldap_decode_read_entry(v, &entry, &why))) {
            size_t total = entry.dn.size();
            for (const auto& [type, values] : entry.attrs) {
                total += type.size();
                for (const std::string& one : values) total += one.size();
            }
            CHECK(total < v.size());
        }
        int size = 0;
        std::string cookie;
        if (decoded(ldap_decode_paged_response(v, &size, &cookie, &why)))
            CHECK(cookie.size() < v.size());
        LDAPPasswordPolicy policy;
        if (decoded(ldap_decode_password_policy(v, &policy, &why))) {
            CHECK(policy.expires_in < 0 || policy.grace_remaining < 0);  // one warning at most
            CHECK(policy.error >= -1);
        }
        check_sync_values(m, v);
    }
    if (m->type == LDAP_RES_INTERMEDIATE) {
        std::optional<std::string_view> name, value;
        CHECK(ldap_parse_intermediate(ld, m, &name, &value) == LDAP_SUCCESS);
        if (name) CHECK(inside(m, *name));
        if (value) {
            CHECK(inside(m, *value));
            check_sync_values(m, *value);
        }
    } else {
        CHECK(ldap_parse_intermediate(ld, m, nullptr, nullptr) == LDAP_PARAM_ERROR);
    }
}

// The number of PartialAttribute elements of an entry, counted apart from the library's walk.
size_t count_attributes(const LDAPMessage* e) {
    ber::Reader r(e->attributes);
    ber::Element one;
    size_t n = 0;
    while (r.next(one)) ++n;
    CHECK(r.empty());
    return n;
}

size_t check_bervals(const LDAPMessage* e, berval** values) {
    size_t n = 0;
    for (berval** v = values; v && *v; ++v, ++n) {
        CHECK(inside(e, (*v)->bv_val, (*v)->bv_len));
        touch((*v)->bv_val, (*v)->bv_len);
    }
    return n;
}

void walk_attributes(LDAPMessage* e) {
    BerElement* cursor = nullptr;
    size_t walked = 0;
    std::string first_name;
    for (char* a = ldap_first_attribute(nullptr, e, &cursor); a;
         a = ldap_next_attribute(nullptr, e, cursor)) {
        CHECK(cursor != nullptr);
        if (walked == 0) first_name = a;
        ++walked;

        berval** bv = ldap_get_values_len(nullptr, e, a);
        size_t nbv = check_bervals(e, bv);
        char** sv = ldap_get_values(nullptr, e, a);
        size_t nsv = 0;
        for (char** s = sv; s && *s; ++s, ++nsv) {
            CHECK(nsv < nbv);
            CHECK(std::memcmp(*s, bv[nsv]->bv_val, bv[nsv]->bv_len) == 0);
            CHECK((*s)[bv[nsv]->bv_len] == '\0');
        }
        CHECK(nsv == nbv);
        ldap_value_free(sv);
        ldap_value_free_len(bv);

        // By name, as a caller holding its own copy asks: found by the scan, not the cursor.
        std::string copy(a);
        berval** by_name = ldap_get_values_len(nullptr, e, copy.c_str());
        check_bervals(e, by_name);
        ldap_value_free_len(by_name);
    }
    CHECK(walked == count_attributes(e));

    // A second walk starts over.
    char* again = ldap_first_attribute(nullptr, e, &cursor);
    CHECK((again != nullptr) == (walked != 0));
    if (again) CHECK(first_name == again);

    berval** none = ldap_get_values_len(nullptr, e, "no-such-attribute-in-any-entry");
    check_bervals(e, none);
    ldap_value_free_len(none);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first two bytes choose the piece sizes the stream arrives in.
    if (size < 2) return 0;
    const size_t piece_a = 1 + data[0] % 97, piece_b = 1 + data[1] % 13;
    data += 2;
    size -= 2;

    Framer framer(kMaxMessage, kChunk);
    std::vector<Framed> framed;
    LDAPMessage* head = nullptr;
    LDAPMessage* tail = nullptr;
    size_t fed = 0, framed_bytes = 0;
    bool ended = false;
    for (int turn = 0; fed < size && !ended; ++turn) {
        size_t piece = std::min(size - fed, turn % 2 ? piece_b : piece_a);
        while (piece > 0 && !ended) {
            std::span<uint8_t> room = framer.space();
            CHECK(!room.empty());
            size_t n = std::min(piece, room.size());
            std::memcpy(room.data(), data + fed, n);
            fed += n;
            piece -= n;
            if (framer.commit(n, framed) != 0) ended = true;  // the reader ends the connection
            size_t at = framed_bytes;
            bool in_step = true;  // the size of an undecodable message is not known here
            for (Framed& f : framed) {
                if (!f.message) {
                    CHECK(f.undecodable_msgid > 0);
                    in_step = false;
                    continue;  // that request fails; the stream goes on
                }
                LDAPMessage* m = f.message.get();
                CHECK(m->size >= 2 && m->size <= kMaxMessage);
                // The framed bytes are exactly the next bytes of the stream.
                if (in_step) CHECK(std::memcmp(m->bytes, data + at, m->size) == 0);
                at += m->size;
                ber::Reader r(m->bytes, m->size);
                ber::Element whole;
                CHECK(r.next(whole) && r.empty());
                check_decoded(m);
                LDAPMessage* raw = f.message.release();
                if (tail)
                    tail->next = raw;
                else
                    head = raw;
                tail = raw;
            }
            framed_bytes = fed - framer.partial();
            framed.clear();
        }
    }

    const int count = ldap_count_entries(nullptr, head);
    int walked = 0;
    for (LDAPMessage* e = ldap_first_entry(nullptr, head); e; e = ldap_next_entry(nullptr, e)) {
        ++walked;
        CHECK(ldap_msgtype(e) == LDAP_RES_SEARCH_ENTRY);
        char* dn = ldap_get_dn(nullptr, e);
        CHECK(dn != nullptr);
        CHECK(std::memcmp(dn, e->dn.data(), e->dn.size()) == 0 && dn[e->dn.size()] == '\0');
        ldap_memfree(dn);
        walk_attributes(e);
    }
    CHECK(walked == count);

    // What is not an entry gives no entry data.
    const LDAPMessage* last_result = nullptr;
    for (LDAPMessage* m = head; m; m = m->next) {
        check_controls(nullptr, m);
        if (m->is_result()) last_result = m;
        if (m->type == LDAP_RES_SEARCH_ENTRY) continue;
        CHECK(ldap_get_dn(nullptr, m) == nullptr);
        BerElement* cursor = reinterpret_cast<BerElement*>(1);
        CHECK(ldap_first_attribute(nullptr, m, &cursor) == nullptr && cursor == nullptr);
        CHECK(ldap_get_values_len(nullptr, m, "cn") == nullptr);
        CHECK(ldap_get_values(nullptr, m, "cn") == nullptr);
    }

    const int code = ldap_result2error(nullptr, head, 0);
    CHECK(code == (last_result ? last_result->code : LDAP_PARAM_ERROR));

    const int first_type = head ? head->type : -1;
    CHECK(ldap_msgfree(head) == first_type);
    return 0;
}
