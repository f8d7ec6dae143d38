// One session used from several threads at once, through the library's interface only, against
// the scripted server of fake_server.hpp: the cases the ThreadSanitizer build is there to watch.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api.hpp"
#include "fake_server.hpp"
#include "support.hpp"
#include "session/thread_safety.hpp"

namespace {

using testing_support::kGuard;

struct Session {
    explicit Session(int port) : ld(ldap_open("127.0.0.1", port)) {}
    ~Session() {
        if (ld) ldap_unbind(ld);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    LDAP* ld;
};

// The threads of one test. finish() joins them; when some have not returned within the guard the
// test fails, the server is stopped, which ends their calls, and finish() answers false. A thread blocked even then cannot
// be joined, so the run ends there rather than hang.
class Workers {
public:
    explicit Workers(fake::Server& server) : server_(server) {}
    ~Workers() { finish("a thread of the test"); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    void start(std::function<void()> body) {
        threads_.emplace_back([this, body = std::move(body)] {
            body();
            ldapc::MutexLock lk(mu_);
            ++returned_;
            changed_.notify_all();
        });
    }

    bool finish(const std::string& what) {
        if (threads_.empty()) return true;
        bool in_time = all_returned();
        if (!in_time) {
            ADD_FAILURE() << what << ": still blocked after " << kGuard.count() << " s";
            server_.stop();
            if (!all_returned()) {
                std::fprintf(stderr, "%s: still blocked after the server went away\n", what.c_str());
                std::_Exit(1);
            }
        }
        for (auto& t : threads_) t.join();
        threads_.clear();
        ldapc::MutexLock lk(mu_);
        returned_ = 0;
        return in_time;
    }

private:
    bool all_returned() EXCLUDES(mu_) {
        auto until = std::chrono::steady_clock::now() + kGuard;
        ldapc::UniqueLock lk(mu_);
        while (returned_ < threads_.size()) {
            if (changed_.wait_until(lk, until) == std::cv_status::timeout)
                return returned_ == threads_.size();
        }
        return true;
    }

    fake::Server& server_;
    std::vector<std::thread> threads_;  // touched by the test's own thread only
    ldapc::Mutex mu_;
    ldapc::CondVar changed_;
    size_t returned_ GUARDED_BY(mu_) = 0;
};

constexpr const char* kAnyObject = "(objectClass=*)";

// The chain holds exactly the one entry the server names after the search base.
testing::AssertionResult holds_entry_for(LDAP* ld, LDAPMessage* chain, const std::string& base) {
    int count = ldap_count_entries(ld, chain);
    if (count != 1) return testing::AssertionFailure() << base << ": " << count << " entries";
    char* dn = ldap_get_dn(ld, ldap_first_entry(ld, chain));
    std::string got = dn ? dn : "(no DN)";
    ldap_memfree(dn);
    if (got != base) return testing::AssertionFailure() << "asked for " << base << ", got " << got;
    return testing::AssertionSuccess();
}

testing::AssertionResult search_finds_own_entry(LDAP* ld, const std::string& base) {
    LDAPMessage* res = nullptr;
    int rc = ldap_search_st(ld, base.c_str(), LDAP_SCOPE_BASE, kAnyObject, nullptr, 0, nullptr, &res);
    testing::AssertionResult outcome =
        rc == LDAP_SUCCESS ? holds_entry_for(ld, res, base)
                           : testing::AssertionFailure() << base << ": " << ldap_err2string(rc);
    ldap_msgfree(res);
    return outcome;
}

int start_search(LDAP* ld, const std::string& base) {
    return ldap_search(ld, base.c_str(), LDAP_SCOPE_BASE, kAnyObject, nullptr, 0);
}

// Starts a search and collects its answer: whole, or the entry and the result one at a time.
testing::AssertionResult start_and_collect(LDAP* ld, const std::string& base, bool whole) {
    int msgid = start_search(ld, base);
    if (msgid < 0)
        return testing::AssertionFailure() << base << ": " << ldap_err2string(ldap_get_thread_error(ld).code);
    LDAPMessage* res = nullptr;
    int type = ldap_result(ld, msgid, whole ? 1 : 0, nullptr, &res);
    if (type != (whole ? LDAP_RES_SEARCH_RESULT : LDAP_RES_SEARCH_ENTRY)) {
        ldap_msgfree(res);
        return testing::AssertionFailure() << base << ": message type " << type;
    }
    testing::AssertionResult outcome = holds_entry_for(ld, res, base);
    ldap_msgfree(res);
    if (!outcome || whole) return outcome;
    res = nullptr;
    type = ldap_result(ld, msgid, 0, nullptr, &res);
    ldap_msgfree(res);
    if (type != LDAP_RES_SEARCH_RESULT)
        return testing::AssertionFailure() << base << ": message type " << type << " after the entry";
    return testing::AssertionSuccess();
}

TEST(SessionThreads, EightThreadsShareOneSessionForSynchronousCalls) {
    fake::Server server;
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr) << ldap_open_error();
    ASSERT_EQ(ldap_simple_bind_s(s.ld, "cn=admin", "secret"), LDAP_SUCCESS);

    Workers workers(server);
    for (int t = 0; t < 8; ++t) {
        workers.start([&s, t] {
            for (int i = 0; i < 200; ++i) {
                std::string base = "cn=t" + std::to_string(t) + "-" + std::to_string(i);
                testing::AssertionResult found = search_finds_own_entry(s.ld, base);
                if (!found) {
                    ADD_FAILURE() << found.message();
                    return;
                }
                if (i % 10 == 0) {
                    int rc = ldap_compare_s(s.ld, base.c_str(), "cn", "x");
                    if (rc != LDAP_COMPARE_TRUE) {
                        ADD_FAILURE() << "compare " << base << ": " << ldap_err2string(rc);
                        return;
                    }
                }
            }
        });
    }
    workers.finish("8 threads searching");
}

// A thread waiting for one request that the server holds back does not keep the others from
// starting and collecting their own, whole or a message at a time; it gets its answer at the end.
TEST(SessionThreads, AWaitForOneRequestLetsOtherThreadsCollectTheirs) {
    fake::Server server;
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr) << ldap_open_error();
    int held = start_search(s.ld, "cn=hold-1");
    ASSERT_GT(held, 0);
    ASSERT_TRUE(server.wait_for(fake::kSearch, 1, kGuard));

    std::atomic<bool> waiter_returned{false};
    Workers waiter(server);
    waiter.start([&] {
        LDAPMessage* res = nullptr;
        int type = ldap_result(s.ld, held, 1, nullptr, &res);
        waiter_returned = true;
        EXPECT_EQ(type, LDAP_RES_SEARCH_RESULT);
        if (type > 0) EXPECT_TRUE(holds_entry_for(s.ld, res, "cn=hold-1"));
        ldap_msgfree(res);
    });

    Workers others(server);
    for (int t = 0; t < 4; ++t) {
        others.start([&s, t] {
            for (int i = 0; i < 100; ++i) {
                std::string base = "cn=t" + std::to_string(t) + "-" + std::to_string(i);
                testing::AssertionResult collected = start_and_collect(s.ld, base, i % 2 == 0);
                if (!collected) {
                    ADD_FAILURE() << collected.message();
                    return;
                }
            }
        });
    }
    others.finish("threads collecting their own requests");
    EXPECT_FALSE(waiter_returned) << "the waiter returned before its answer was sent";

    server.release_held();
    waiter.finish("the thread waiting for the held request");
}

// Abandoning a request ends the wait of the thread blocked on it. Of the two waits, one reads the
// socket and the other sleeps until woken; each order of abandoning meets both kinds.
TEST(SessionThreads, AbandonEndsTheWaitForTheRequest) {
    for (bool untimed_first : {true, false}) {
        SCOPED_TRACE(untimed_first ? "the wait without a limit abandoned first"
                                   : "the wait with a limit abandoned first");
        fake::Server server;
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr) << ldap_open_error();
        int untimed = start_search(s.ld, "cn=hold-untimed");
        int timed = start_search(s.ld, "cn=hold-timed");
        ASSERT_GT(untimed, 0);
        ASSERT_GT(timed, 0);
        ASSERT_TRUE(server.wait_for(fake::kSearch, 2, kGuard));

        auto wait_for_abandoned = [&s](int msgid, bool limited) {
            timeval limit{600, 0};
            LDAPMessage* res = nullptr;
            int type = ldap_result(s.ld, msgid, 1, limited ? &limit : nullptr, &res);
            int code = ldap_get_thread_error(s.ld).code;
            ldap_msgfree(res);
            EXPECT_EQ(type, -1);
            EXPECT_TRUE(code == LDAP_USER_CANCELLED || code == LDAP_PARAM_ERROR) << ldap_err2string(code);
        };
        Workers workers(server);
        workers.start([&] { wait_for_abandoned(untimed, false); });
        workers.start([&] { wait_for_abandoned(timed, true); });
        // Time for both to start waiting; one that starts only after the abandon must return too.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::array<int, 2> order = untimed_first ? std::array{untimed, timed} : std::array{timed, untimed};
        for (int msgid : order) EXPECT_EQ(ldap_abandon(s.ld, msgid), 0);
        if (!workers.finish("the threads waiting for abandoned requests")) continue;

        EXPECT_TRUE(server.wait_for(fake::kAbandon, 2, kGuard));
        EXPECT_TRUE(search_finds_own_entry(s.ld, "cn=after"));
    }
}

// ldap_unbind while other threads wait on the session: each returns SERVER_DOWN, and the session
// stays valid for them until the last has released its reference.
TEST(SessionThreads, UnbindEndsTheWaitsOfOtherThreads) {
    fake::Server server;
    LDAP* ld = ldap_open("127.0.0.1", server.port());
    ASSERT_NE(ld, nullptr) << ldap_open_error();

    Workers workers(server);
    constexpr int kWaiters = 4;
    for (int w = 0; w < kWaiters; ++w) {
        int msgid = start_search(ld, "cn=hold-" + std::to_string(w));
        ASSERT_GT(msgid, 0);
        ldap_session_retain(ld);
        workers.start([ld, msgid, limited = w % 2 == 1] {
            timeval limit{600, 0};
            LDAPMessage* res = nullptr;
            int type = ldap_result(ld, msgid, 1, limited ? &limit : nullptr, &res);
            int code = ldap_get_thread_error(ld).code;
            ldap_msgfree(res);
            ldap_session_release(ld);
            EXPECT_EQ(type, -1);
            EXPECT_EQ(code, LDAP_SERVER_DOWN) << ldap_err2string(code);
        });
    }
    ldap_session_retain(ld);
    workers.start([ld] {  // a synchronous call blocked on its answer
        LDAPMessage* res = nullptr;
        int rc = ldap_search_st(ld, "cn=hold-sync", LDAP_SCOPE_BASE, kAnyObject, nullptr, 0, nullptr, &res);
        ldap_msgfree(res);
        ldap_session_release(ld);
        EXPECT_EQ(rc, LDAP_SERVER_DOWN) << ldap_err2string(rc);
    });
    ASSERT_TRUE(server.wait_for(fake::kSearch, kWaiters + 1, kGuard));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for all to start waiting

    EXPECT_EQ(ldap_unbind(ld), 0);  // the last of the threads to leave frees the session
    workers.finish("the threads waiting when the session was unbound");
    EXPECT_TRUE(server.wait_for(fake::kUnbind, 1, kGuard));
}

}  // namespace

namespace {

// A bind started while searches are outstanding waits, unsent, until they have their answers, and
// a search started after it waits for the bind's answer: the server sees the bind only after it
// answered the held searches, and the later search only after the bind.
TEST(SessionBinds, ABindWaitsForTheRequestsOutstanding) {
    fake::Server server;
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr) << ldap_open_error();
    int first = start_search(s.ld, "cn=hold-1");
    int second = start_search(s.ld, "cn=hold-2");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(server.wait_for(fake::kSearch, 2, kGuard));
    int bind = ldap_simple_bind(s.ld, "cn=someone", "secret");
    int after = start_search(s.ld, "cn=after");
    ASSERT_GT(bind, 0);
    ASSERT_GT(after, 0);

    Workers workers(server);
    workers.start([&] {
        timeval limit{static_cast<time_t>(kGuard.count()), 0};
        LDAPMessage* res = nullptr;
        EXPECT_EQ(ldap_result(s.ld, bind, 1, &limit, &res), LDAP_RES_BIND);
        ldap_msgfree(res);
    });
    // Room for a bind sent too early to arrive ahead of the answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.release_held();
    ASSERT_TRUE(workers.finish("the thread waiting for the bind"));
    for (auto [msgid, base] : {std::pair{first, "cn=hold-1"}, std::pair{second, "cn=hold-2"},
                               std::pair{after, "cn=after"}}) {
        LDAPMessage* res = nullptr;
        timeval limit{static_cast<time_t>(kGuard.count()), 0};
        ASSERT_EQ(ldap_result(s.ld, msgid, 1, &limit, &res), LDAP_RES_SEARCH_RESULT) << base;
        EXPECT_TRUE(holds_entry_for(s.ld, res, base));
        ldap_msgfree(res);
    }
    EXPECT_EQ(server.ops(), (std::vector<uint8_t>{fake::kSearch, fake::kSearch, fake::kReleased,
                                                 fake::kBind, fake::kSearch}));
}

}  // namespace
