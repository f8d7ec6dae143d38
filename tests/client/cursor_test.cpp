// Search cursors shared between threads: a close from one thread while others are inside calls on
// the cursor wakes them with USER_CANCELLED, and the last of them to leave frees it (the
// AddressSanitizer build sees a use after free if not). Then the cursor's own paths against the
// scripted server: pages asked for with the server's cookie, batches without the final result,
// the final result's code, and a close that ends a search still running.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api.hpp"
#include "fake_server.hpp"
#include "support.hpp"
#include "wire/ber.hpp"
#include "wire/protocol.hpp"
#include "features/cursor.hpp"

namespace {

using testing_support::kGuard;

// Whether a thread waits inside the cursor for an answer with `users` counted (the handle among
// them), looked at for kGuard at most.
bool waits_inside(LDAPSearchCursor* cursor, int users) {
    return testing_support::eventually([&] {
        std::lock_guard<std::mutex> lk(cursor->life);
        return cursor->waiting != 0 && cursor->users == users;
    });
}

struct Outcome {
    int rc = 0;
    int code = 0;
};

TEST(CursorThreads, CloseWakesTheThreadsInside) {
    fake::Server server;
    LDAP* ld = ldap_open("127.0.0.1", server.port());
    ASSERT_NE(ld, nullptr) << ldap_open_error();
    // Held by the server: the first thread waits for it, the second for its turn behind it.
    LDAPSearchCursor* cursor =
        ldap_search_cursor(ld, "cn=hold", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, 0, nullptr);
    ASSERT_NE(cursor, nullptr);
    std::vector<std::future<Outcome>> inside;
    for (int i = 0; i < 2; ++i) {
        inside.push_back(std::async(std::launch::async, [ld, cursor] {
            LDAPMessage* batch = nullptr;
            Outcome out;
            out.rc = ldap_cursor_next(cursor, &batch);
            out.code = ldap_get_thread_error(ld).code;
            ldap_msgfree(batch);
            return out;
        }));
    }
    ASSERT_TRUE(waits_inside(cursor, 3));  // the handle and the two threads

    ldap_cursor_close(cursor);
    for (auto& f : inside) {
        ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready) << "a thread was not woken";
        Outcome out = f.get();
        EXPECT_EQ(out.rc, -1);
        EXPECT_EQ(out.code, LDAP_USER_CANCELLED) << ldap_err2string(out.code);
    }
    EXPECT_TRUE(server.wait_for(fake::kAbandon, 1, kGuard));
    server.release_held();
    ldap_unbind(ld);
}

}  // namespace

// ---- the cursor's own paths ---------------------------------------------------------------------

namespace {

constexpr const char kPagedOid[] = "1.2.840.113556.1.4.319";

std::string entry(int msgid, const std::string& dn) {
    return fake::message(msgid, fake::tlv(0x64, fake::tlv(0x04, dn) + fake::tlv(0x30, "")));
}

// A final result under `tag` with `code` and, when given, a response control of that value.
std::string done(int msgid, uint8_t code, std::optional<std::string> paged = std::nullopt,
                 uint8_t tag = 0x65) {
    std::string controls;
    if (paged)
        controls = fake::tlv(0xa0, fake::tlv(0x30, fake::tlv(0x04, kPagedOid) + fake::tlv(0x04, *paged)));
    return fake::message(msgid, fake::result(tag, code) + controls);
}

// The paged results control's value (RFC 2696): the size and the cookie.
std::string paged_value(int size, const std::string& cookie) {
    return fake::tlv(0x30, fake::tlv(0x02, std::string(1, static_cast<char>(size))) + fake::tlv(0x04, cookie));
}

// The base DN of a search request (the content of its LDAPMessage); empty when it is none.
std::string search_base(const std::string& m) {
    ldapc::ber::Reader whole(reinterpret_cast<const uint8_t*>(m.data()), m.size()), op;
    int64_t id = 0;
    std::string_view base;
    if (!whole.integer(id) || !whole.enter(ldapc::kSearchRequest, op) || !op.octets(base)) return {};
    return std::string(base);
}

// What a cursor handed out: the entries' names in order, and how it ended.
struct Drained {
    std::vector<std::string> dns;
    int rc = 1;        // the call's return that ended it: 0 or -1
    int code = 0;      // the thread's error after it
    bool final_in_a_batch = false;
    int after = 0;     // what the next call gives once it has ended
};

Drained drain(LDAP* ld, LDAPSearchCursor* cursor) {
    Drained out;
    for (int calls = 0; calls < 1000; ++calls) {
        LDAPMessage* batch = nullptr;
        out.rc = ldap_cursor_next(cursor, &batch);
        if (out.rc != 1) break;
        EXPECT_NE(batch, nullptr);
        for (LDAPMessage* m = batch; m; m = m->next) {
            if (ldap_msgtype(m) == LDAP_RES_SEARCH_ENTRY) {
                char* dn = ldap_get_dn(ld, m);
                out.dns.emplace_back(dn ? dn : "?");
                ldap_memfree(dn);
            } else if (ldap_msgtype(m) != LDAP_RES_SEARCH_REFERENCE) {
                out.final_in_a_batch = true;
            }
        }
        ldap_msgfree(batch);
    }
    out.code = ldap_get_thread_error(ld).code;
    LDAPMessage* batch = nullptr;
    out.after = ldap_cursor_next(cursor, &batch);
    ldap_msgfree(batch);
    return out;
}

struct Opened {
    explicit Opened(int port) : ld(ldap_open("127.0.0.1", port)) {
        EXPECT_NE(ld, nullptr) << ldap_open_error();
    }
    ~Opened() {
        if (ld) ldap_unbind(ld);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    LDAP* ld;
};

LDAPSearchCursor* cursor_on(LDAP* ld, const char* base, int page_size) {
    timeval limit{static_cast<time_t>(kGuard.count()), 0};
    return ldap_search_cursor(ld, base, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, page_size,
                              &limit);
}

// Each page is asked for with the size and the cookie the previous one ended with, until a page
// ends without one; the entries come in order and no batch carries a final result.
TEST(CursorPages, EachPageIsAskedForWithTheLastCookie) {
    struct Page {
        std::vector<std::string> dns;
        std::string next;  // the cookie it ends with
    };
    const std::string with_nul("c\0" "2", 3);  // a cookie is octets, NUL included
    const std::vector<std::pair<std::string, Page>> pages = {
        {"", {{"cn=1", "cn=2"}, "c1"}},
        {"c1", {{"cn=3", "cn=4"}, with_nul}},
        {with_nul, {{"cn=5"}, ""}},
    };
    std::mutex mu;
    std::vector<std::string> asked;  // the cookie of each page request, in order
    fake::Server server([&](int msgid, uint8_t op, const std::string& m) -> std::optional<std::string> {
        if (op != fake::kSearch) return std::nullopt;
        for (const auto& [cookie, page] : pages) {
            if (m.find(paged_value(2, cookie)) == std::string::npos) continue;
            {
                std::lock_guard<std::mutex> lk(mu);
                asked.push_back(cookie);
            }
            std::string answer;
            for (const std::string& dn : page.dns) answer += entry(msgid, dn);
            return answer + done(msgid, 0, paged_value(0, page.next));
        }
        return done(msgid, LDAP_UNWILLING_TO_PERFORM);  // no page of ours was asked for
    });
    Opened s(server.port());
    ASSERT_TRUE(s.ld);
    LDAPSearchCursor* cursor = cursor_on(s.ld, "dc=paged", 2);
    ASSERT_NE(cursor, nullptr);
    Drained got = drain(s.ld, cursor);
    ldap_cursor_close(cursor);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.code, LDAP_SUCCESS) << ldap_err2string(got.code);
    EXPECT_EQ(got.dns, (std::vector<std::string>{"cn=1", "cn=2", "cn=3", "cn=4", "cn=5"}));
    EXPECT_FALSE(got.final_in_a_batch);
    EXPECT_EQ(got.after, 0);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(asked, (std::vector<std::string>{"", "c1", with_nul}));
    for (const auto& m : server.ops()) EXPECT_NE(m, fake::kAbandon);  // it ended by itself
}

// The final result decides how the search ends: its code, after the entries before it; a paged
// search whose final result lacks a usable paged control, or a response of another operation,
// fails; after the end every call gives 0.
TEST(CursorEnds, TheFinalResultDecides) {
    struct Case {
        const char* base;
        int page_size;
        std::string (*final)(int msgid);
        int rc, code;
    } cases[] = {
        {"dc=ok", 0, [](int id) { return done(id, 0); }, 0, LDAP_SUCCESS},
        {"dc=gone", 0, [](int id) { return done(id, LDAP_NO_SUCH_OBJECT); }, -1, LDAP_NO_SUCH_OBJECT},
        {"dc=nocontrol", 2, [](int id) { return done(id, 0); }, -1, LDAP_PROTOCOL_ERROR},
        {"dc=badcontrol", 2, [](int id) { return done(id, 0, std::string("\x30\x03\x02\x01", 4)); },
         -1, LDAP_DECODING_ERROR},
        {"dc=other", 0, [](int id) { return done(id, 0, std::nullopt, 0x67); }, -1,
         LDAP_DECODING_ERROR},
        // A page that fails ends the search with its code, paging or not.
        {"dc=refused", 2, [](int id) { return done(id, LDAP_UNWILLING_TO_PERFORM, paged_value(0, "")); },
         -1, LDAP_UNWILLING_TO_PERFORM},
    };
    fake::Server server([&](int msgid, uint8_t op, const std::string& m) -> std::optional<std::string> {
        if (op != fake::kSearch) return std::nullopt;
        std::string base = search_base(m);
        for (const Case& c : cases) {
            if (base == c.base) return entry(msgid, "cn=1," + base) + entry(msgid, "cn=2," + base) + c.final(msgid);
        }
        return std::nullopt;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        Opened s(server.port());
        ASSERT_TRUE(s.ld);
        LDAPSearchCursor* cursor = cursor_on(s.ld, c.base, c.page_size);
        ASSERT_NE(cursor, nullptr);
        Drained got = drain(s.ld, cursor);
        ldap_cursor_close(cursor);
        std::string base = c.base;
        EXPECT_EQ(got.dns, (std::vector<std::string>{"cn=1," + base, "cn=2," + base}));
        EXPECT_EQ(got.rc, c.rc);
        EXPECT_EQ(got.code, c.code) << ldap_err2string(got.code);
        EXPECT_FALSE(got.final_in_a_batch);
        EXPECT_EQ(got.after, 0);
    }
}

// A close while the search is still running abandons that search on the wire, and the session goes
// on: nothing of the abandoned search reaches the next one.
TEST(CursorClose, MidStreamAbandonsTheSearch) {
    std::mutex mu;
    int search_id = 0, abandoned_id = 0;
    fake::Server server([&](int msgid, uint8_t op, const std::string& m) -> std::optional<std::string> {
        if (op == fake::kAbandon) {
            ldapc::ber::Reader whole(reinterpret_cast<const uint8_t*>(m.data()), m.size());
            int64_t id = 0, which = 0;
            if (whole.integer(id) && whole.integer(which, fake::kAbandon)) {
                std::lock_guard<std::mutex> lk(mu);
                abandoned_id = static_cast<int>(which);
            }
            return std::string();  // abandon has no answer
        }
        if (op != fake::kSearch || search_base(m) != "dc=endless") return std::nullopt;
        {
            std::lock_guard<std::mutex> lk(mu);
            search_id = msgid;
        }
        return entry(msgid, "cn=first,dc=endless");  // and never a final result
    });
    Opened s(server.port());
    ASSERT_TRUE(s.ld);
    LDAPSearchCursor* cursor = cursor_on(s.ld, "dc=endless", 0);
    ASSERT_NE(cursor, nullptr);
    LDAPMessage* batch = nullptr;
    ASSERT_EQ(ldap_cursor_next(cursor, &batch), 1);
    ASSERT_NE(ldap_first_entry(s.ld, batch), nullptr);
    ldap_msgfree(batch);
    ldap_cursor_close(cursor);
    ASSERT_TRUE(server.wait_for(fake::kAbandon, 1, kGuard));
    {
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_NE(search_id, 0);
        EXPECT_EQ(abandoned_id, search_id);
    }
    timeval limit{static_cast<time_t>(kGuard.count()), 0};
    LDAPMessage* res = nullptr;
    ASSERT_EQ(ldap_search_st(s.ld, "dc=after", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &limit, &res),
              LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(s.ld, res), 1);
    char* dn = ldap_get_dn(s.ld, ldap_first_entry(s.ld, res));
    EXPECT_STREQ(dn, "dc=after");
    ldap_memfree(dn);
    ldap_msgfree(res);
}

}  // namespace

// ---- one page ahead ----------------------------------------------------------------------------

namespace {

// A page is asked for as soon as the one before it has ended, while that page's entries are still
// held by the caller, and never a second one: the page after it is asked for only once the caller
// has come to the page asked for ahead. A close lets that page run to its end and ends the search
// with its cookie; a page asked for ahead that does not end within the cursor's timeout is
// abandoned.
TEST(CursorPages, TheNextPageIsAskedForAheadAndOnlyOne) {
    std::mutex mu;
    std::vector<std::string> asked;     // the cookie of each page request, in order
    std::vector<int> page_ids;          // their message ids
    int abandoned_id = 0;
    bool ended_with_c3 = false;         // a search of size 0 with the last page's cookie
    fake::Server server([&](int msgid, uint8_t op, const std::string& m) -> std::optional<std::string> {
        std::lock_guard<std::mutex> lk(mu);
        if (op == fake::kAbandon) {
            ldapc::ber::Reader whole(reinterpret_cast<const uint8_t*>(m.data()), m.size());
            int64_t id = 0, which = 0;
            if (whole.integer(id) && whole.integer(which, fake::kAbandon))
                abandoned_id = static_cast<int>(which);
            return std::string();
        }
        if (op != fake::kSearch) return std::nullopt;
        if (m.find(paged_value(0, "c3")) != std::string::npos) {
            ended_with_c3 = true;
            return done(msgid, 0, paged_value(0, ""));
        }
        for (const char* cookie : {"", "c1", "c2"}) {
            if (m.find(paged_value(2, cookie)) == std::string::npos) continue;
            asked.emplace_back(cookie);
            page_ids.push_back(msgid);
            std::string page = std::to_string(asked.size());
            if (search_base(m) == "dc=stuck" && asked.size() == 2) return std::string();  // never
            return entry(msgid, "cn=" + page + "a") + entry(msgid, "cn=" + page + "b") +
                   done(msgid, 0, paged_value(0, "c" + std::to_string(asked.size())));
        }
        return done(msgid, LDAP_UNWILLING_TO_PERFORM);
    });
    auto seen = [&] {
        std::lock_guard<std::mutex> lk(mu);
        return asked;
    };
    Opened s(server.port());
    ASSERT_TRUE(s.ld);
    LDAPSearchCursor* cursor = cursor_on(s.ld, "dc=ahead", 2);
    ASSERT_NE(cursor, nullptr);

    LDAPMessage* first = nullptr;
    ASSERT_EQ(ldap_cursor_next(cursor, &first), 1);
    ASSERT_EQ(ldap_count_entries(s.ld, first), 2);
    // Page 1 is still held here; page 2 has been asked for, page 3 cannot have been: nothing
    // reads the session between calls.
    EXPECT_TRUE(testing_support::eventually([&] { return seen().size() >= 2; }));
    EXPECT_EQ(seen(), (std::vector<std::string>{"", "c1"}));
    ldap_msgfree(first);

    LDAPMessage* second = nullptr;
    ASSERT_EQ(ldap_cursor_next(cursor, &second), 1);
    char* dn = ldap_get_dn(s.ld, ldap_first_entry(s.ld, second));
    EXPECT_STREQ(dn, "cn=2a");
    ldap_memfree(dn);
    EXPECT_TRUE(testing_support::eventually([&] { return seen().size() >= 3; }));
    EXPECT_EQ(seen(), (std::vector<std::string>{"", "c1", "c2"}));
    ldap_msgfree(second);

    ldap_cursor_close(cursor);
    EXPECT_TRUE(testing_support::eventually([&] {
        std::lock_guard<std::mutex> lk(mu);
        return ended_with_c3;
    }));
    {
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(abandoned_id, 0);
        asked.clear();
        page_ids.clear();
    }

    // Page 2 never ends: the close waits out the cursor's timeout for it, then abandons it.
    timeval limit{0, 200 * 1000};
    cursor = ldap_search_cursor(s.ld, "dc=stuck", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, 2,
                                &limit);
    ASSERT_NE(cursor, nullptr);
    ASSERT_EQ(ldap_cursor_next(cursor, &first), 1);
    ldap_msgfree(first);
    ldap_cursor_close(cursor);
    ASSERT_TRUE(server.wait_for(fake::kAbandon, 1, kGuard));
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(page_ids.size(), 2u);
    EXPECT_EQ(abandoned_id, page_ids[1]);
}

// A page whose entries have been handed out but whose end has not come yet is let run to its end
// at a close as well, and the search ended with its cookie: abandoned, it could still be running
// on the server as the connection's next paged search starts there.
TEST(CursorPages, AClosedPageInFlightRunsToItsEnd) {
    std::mutex mu;
    int page_id = 0, abandons = 0;
    bool ended_with_c1 = false;
    fake::Server server([&](int msgid, uint8_t op, const std::string& m) -> std::optional<std::string> {
        std::lock_guard<std::mutex> lk(mu);
        if (op == fake::kAbandon) {
            ++abandons;
            return std::string();
        }
        if (op != fake::kSearch) return std::nullopt;
        if (m.find(paged_value(0, "c1")) != std::string::npos) {
            ended_with_c1 = true;
            return done(msgid, 0, paged_value(0, ""));
        }
        if (m.find(paged_value(2, "")) != std::string::npos) {
            page_id = msgid;
            return entry(msgid, "cn=1a") + entry(msgid, "cn=1b");  // its end comes later
        }
        return done(msgid, LDAP_UNWILLING_TO_PERFORM);
    });
    Opened s(server.port());
    ASSERT_TRUE(s.ld);
    LDAPSearchCursor* cursor = cursor_on(s.ld, "dc=late", 2);
    ASSERT_NE(cursor, nullptr);
    LDAPMessage* first = nullptr;
    ASSERT_EQ(ldap_cursor_next(cursor, &first), 1);
    EXPECT_EQ(ldap_count_entries(s.ld, first), 2);
    ldap_msgfree(first);
    int late_id;
    {
        std::lock_guard<std::mutex> lk(mu);
        late_id = page_id;
    }
    server.send_late(done(late_id, 0, paged_value(0, "c1")));
    ldap_cursor_close(cursor);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(ended_with_c1);
    EXPECT_EQ(abandons, 0);
}

}  // namespace
