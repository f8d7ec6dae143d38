// Search cursors shared between threads: a close from one thread while others are inside calls on
// the cursor wakes them with USER_CANCELLED, and the last of them to leave frees it (the
// AddressSanitizer build sees a use after free if not).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "api.hpp"
#include "fake_server.hpp"
#include "features/cursor.hpp"

namespace {

constexpr std::chrono::seconds kGuard{30};

// Whether a thread waits inside the cursor for an answer with `users` counted (the handle among
// them), looked at for kGuard at most.
bool waits_inside(LDAPSearchCursor* cursor, int users) {
    auto until = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> lk(cursor->life);
            if (cursor->waiting != 0 && cursor->users == users) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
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
