// Any bytes as what a server sends: framed and decoded as the session's reader does, then walked
// with the entry calls as an application would.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "api.hpp"
#include "wire/ber.hpp"
#include "wire/protocol.hpp"
#include "check.hpp"

using namespace ldapc;

namespace {

// Small, so that the too-large answer is reached as well.
constexpr size_t kMaxMessage = 4096;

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
    auto chunk = std::make_shared<Chunk>(size);
    if (size) std::memcpy(chunk->data(), data, size);
    const uint8_t* bytes = chunk->data();

    LDAPMessage* head = nullptr;
    LDAPMessage* tail = nullptr;
    size_t at = 0;
    while (at < size) {
        size_t total = 0;
        const ber::Frame f = ber::frame(bytes + at, size - at, kMaxMessage, total);
        if (f != ber::Frame::kComplete) break;
        CHECK(total >= 2 && total <= size - at && total <= kMaxMessage);
        // The framer and the reader agree on where the element ends.
        ber::Reader r(bytes + at, total);
        ber::Element whole;
        CHECK(r.next(whole) && r.empty());

        MessagePtr m = decode_message(chunk, bytes + at, total);
        if (!m) break;  // the reader ends the connection here
        CHECK(m->bytes == bytes + at && m->size == total);
        check_decoded(m.get());
        LDAPMessage* raw = m.release();
        if (tail)
            tail->next = raw;
        else
            head = raw;
        tail = raw;
        at += total;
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
