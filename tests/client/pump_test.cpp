// The pump: a test thread plays the event loop (poll on the pump's descriptors, then collect),
// against the scripted server of fake_server.hpp, while the pump's thread runs jobs on the same
// session. The ThreadSanitizer build watches the two threads meet.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api.hpp"
#include "fake_server.hpp"
#include "support.hpp"

namespace {

using testing_support::kGuard;

// What the loop has seen: the requests whose answers are complete (with their last type) and the
// jobs that ended.
struct Seen {
    std::map<int, int> done;  // msgid -> the final result's code, or minus the failure
    std::vector<int> jobs;
};

// One turn of the loop: waits (at most 100 ms) for a watched descriptor, then collects.
void turn(LDAPPump* pump, Seen& seen) {
    std::vector<pollfd> fds{{ldap_pump_fd(pump), POLLIN, 0}};
    std::vector<int> reads, writes;
    ldap_pump_sockets(pump, reads, writes);
    for (int fd : reads) fds.push_back({fd, POLLIN, 0});
    for (int fd : writes) fds.push_back({fd, POLLOUT, 0});
    poll(fds.data(), fds.size(), 100);
    std::vector<LDAPPumped> items;
    ldap_pump_collect(pump, items);
    for (LDAPPumped& item : items) {
        if (item.job) {
            seen.jobs.push_back(item.job);
        } else if (item.done) {
            seen.done[item.msgid] =
                item.failure ? -item.failure : ldap_result2error(nullptr, item.chain, 0);
        }
        ldap_msgfree(item.chain);
    }
}

template <typename Until>
bool drive(LDAPPump* pump, Seen& seen, Until until) {
    auto give_up = std::chrono::steady_clock::now() + kGuard;
    while (!until()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        turn(pump, seen);
    }
    return true;
}

// Opens the session as a job; the session, or null.
LDAP* open_by_job(LDAPPump* pump, int port, Seen& seen) {
    auto session = std::make_shared<LDAP*>(nullptr);
    int job = ldap_pump_job(pump, [pump, port, session] {
        *session = ldap_open("127.0.0.1", port);
        if (*session) ldap_pump_attach(pump, *session, nullptr);
    });
    EXPECT_GT(job, 0);
    EXPECT_TRUE(drive(pump, seen, [&] { return !seen.jobs.empty(); }));
    return *session;
}

int start_search(LDAP* ld, const std::string& base) {
    return ldap_search(ld, base.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
}

// A scripted server, a pump, and a session opened by a job of the pump.
class Pump : public testing::Test {
protected:
    void SetUp() override {
        pump = ldap_pump_new();
        ASSERT_NE(pump, nullptr);
        ld = open_by_job(pump, server.port(), seen);
        ASSERT_NE(ld, nullptr);
    }
    void TearDown() override {
        if (pump) ldap_pump_free(pump);
        if (ld) ldap_unbind(ld);
    }

    fake::Server server;
    LDAPPump* pump = nullptr;
    LDAP* ld = nullptr;
    Seen seen;
};

TEST_F(Pump, TheLoopCollectsManyRequestsWhileAJobBindsOnTheSameSession) {

    std::vector<int> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(start_search(ld, "cn=p" + std::to_string(i)));
    // Binds on the pump's thread, the blocking way, while the loop goes on collecting.
    int bind_code = -1;
    ASSERT_GT(ldap_pump_job(pump, [ld = ld, &bind_code] { bind_code = ldap_simple_bind_s(ld, "cn=x", "y"); }), 0);
    for (int i = 200; i < 400; ++i) ids.push_back(start_search(ld, "cn=p" + std::to_string(i)));
    EXPECT_TRUE(drive(pump, seen, [&] { return seen.done.size() == ids.size() && seen.jobs.size() == 2; }));
    EXPECT_EQ(bind_code, LDAP_SUCCESS);
    for (int id : ids) EXPECT_EQ(seen.done.count(id) ? seen.done[id] : -1, LDAP_SUCCESS) << id;
}

TEST_F(Pump, FreeingThePumpEndsAJobThatWaitsOnTheServer) {
    int held = start_search(ld, "cn=hold-loop");  // outstanding when the pump goes
    ASSERT_GT(held, 0);
    ldap_pump_flush(pump);  // started requests are only queued until the loop flushes
    // A job that would wait for ever for its held answer: the pump's end interrupts it.
    int code = 0;
    ASSERT_GT(ldap_pump_job(pump, [ld = ld, &code] {
                  LDAPMessage* res = nullptr;
                  code = ldap_search_st(ld, "cn=hold-job", LDAP_SCOPE_BASE, "(objectClass=*)",
                                        nullptr, 0, nullptr, &res);
                  ldap_msgfree(res);
              }),
              0);
    ASSERT_TRUE(server.wait_for(fake::kSearch, 2, kGuard));
    ldap_pump_free(std::exchange(pump, nullptr));  // returns: the job's wait ended
    EXPECT_EQ(code, LDAP_USER_CANCELLED);
    server.release_held();
}

TEST_F(Pump, AServerThatGoesFailsEveryRequestInFlight) {
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(start_search(ld, "cn=hold-" + std::to_string(i)));
    ldap_pump_flush(pump);
    ASSERT_TRUE(server.wait_for(fake::kSearch, ids.size(), kGuard));
    server.stop();
    EXPECT_TRUE(drive(pump, seen, [&] { return seen.done.size() == ids.size(); }));
    for (int id : ids) EXPECT_EQ(seen.done[id], -LDAP_SERVER_DOWN) << "message id " << id;
}


// Where the loop collects, a cursor asked to end its search with Cancel is abandoned at its close,
// as before, and the close does not wait: the loop sends the Cancel itself when it can wait.
TEST_F(Pump, ACursorAskedToEndWithCancelIsAbandonedUnderTheLoop) {
    timeval limit{2, 0};
    LDAPSearchCursor* cursor = ldap_search_cursor(ld, "cn=hold-cursor", LDAP_SCOPE_BASE,
                                                  "(objectClass=*)", nullptr, 0, 0, &limit);
    ASSERT_NE(cursor, nullptr);
    ldap_pump_flush(pump);
    ASSERT_TRUE(server.wait_for(fake::kSearch, 1, kGuard));
    ldap_cursor_end_with_cancel(cursor);
    ldap_cursor_close(cursor);
    ldap_pump_flush(pump);
    ASSERT_TRUE(server.wait_for(fake::kAbandon, 1, kGuard));
    for (uint8_t op : server.ops()) EXPECT_NE(op, 0x77) << "a Cancel was sent";
    server.release_held();
}

}  // namespace
