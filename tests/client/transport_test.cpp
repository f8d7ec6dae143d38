// Reaching servers without a network: host lists, the same-place test, connects to loopback and
// to Unix sockets made here, deadlines and the thread's interrupt descriptor.
#include "net/transport.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ldapc::Endpoint;

// The longest a connect of these tests may wait: far past what loopback needs, short of a hang.
ldapc::Deadline guard() { return ldapc::Clock::now() + testing_support::kGuard; }

// A descriptor closed at the end of the scope.
struct Fd {
    explicit Fd(int value = -1) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

// A TCP socket bound to a free loopback port, listening or not; its port.
int loopback_socket(Fd& out, bool listening) {
    out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (out.fd < 0 || ::bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(out.fd, 8) != 0) ||
        ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

Endpoint at(const std::string& host, int port) { return Endpoint{host, port}; }

Endpoint local(const std::string& path) {
    Endpoint ep;
    ep.local_path = path;
    return ep;
}

TEST(HostList, SplitsNamesPortsAndAddressLiterals) {
    struct Case {
        const char* hosts;
        std::vector<std::pair<std::string, int>> expected;
    };
    const Case cases[] = {
        {"h1 h2:390", {{"h1", 389}, {"h2", 390}}},
        {"  h1\t\th2  ", {{"h1", 389}, {"h2", 389}}},
        {"[::1]:636 [fe80::1] ::1", {{"::1", 636}, {"fe80::1", 389}, {"::1", 389}}},
        {"127.0.0.1:1389", {{"127.0.0.1", 1389}}},
        // A port that is none is kept as -1: the connect refuses that entry, and only that one.
        {"h:abc h:0 h:65536 h:", {{"h", -1}, {"h", -1}, {"h", -1}, {"h", -1}}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        std::vector<Endpoint> got = ldapc::parse_host_list(c.hosts, 389);
        ASSERT_EQ(got.size(), c.expected.size()) << c.hosts;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].host, c.expected[i].first) << c.hosts;
            EXPECT_EQ(got[i].port, c.expected[i].second) << c.hosts;
            EXPECT_TRUE(got[i].local_path.empty());
            EXPECT_FALSE(got[i].tls);
        }
    }
}

TEST(HostList, SamePlaceComparesHostsWithoutCase) {
    Endpoint tls = at("ldap.example.com", 636);
    tls.tls = true;
    struct Case {
        Endpoint a, b;
        bool same;
    };
    const Case cases[] = {
        {at("Ldap.Example.COM", 389), at("ldap.example.com", 389), true},
        {at("ldap.example.com", 389), at("ldap.example.com", 390), false},
        {at("a.example.com", 389), at("b.example.com", 389), false},
        {at("ldap.example.com", 636), tls, false},
        {local("/run/a"), local("/run/a"), true},
        {local("/run/a"), local("/run/b"), false},
        {local("/run/a"), at("localhost", 389), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.same_place(c.b), c.same) << c.a.host << c.a.local_path << " " << c.b.host;
        EXPECT_EQ(c.b.same_place(c.a), c.same);
    }
}

TEST(Connect, ReachesTheFirstEndpointThatAccepts) {
    Fd refusing, listening;
    int closed_port = loopback_socket(refusing, false);  // bound, never listening: refused
    int open_port = loopback_socket(listening, true);
    ASSERT_GT(closed_port, 0);
    ASSERT_GT(open_port, 0);
    std::string why = "left over";
    size_t which = 99;
    Fd conn(ldapc::connect_any({at("127.0.0.1", closed_port), at("127.0.0.1", open_port)}, guard(),
                               why, &which));
    ASSERT_GE(conn.fd, 0) << std::strerror(errno);
    EXPECT_EQ(which, 1u);
    EXPECT_EQ(why, "");
    Fd accepted(::accept(listening.fd, nullptr, nullptr));
    EXPECT_GE(accepted.fd, 0);
}

TEST(Connect, FailuresSayWhy) {
    Fd refusing;
    int closed_port = loopback_socket(refusing, false);
    ASSERT_GT(closed_port, 0);
    struct Case {
        const char* name;
        std::vector<Endpoint> endpoints;
        int error;
        const char* why;  // the library's own text; empty where errno's says it
    };
    const Case cases[] = {
        {"refused", {at("127.0.0.1", closed_port)}, ECONNREFUSED, ""},
        {"no host", {}, EINVAL, "no host given"},
        {"bad port", {at("127.0.0.1", -1)}, EINVAL, "bad port for host '127.0.0.1'"},
        // The last failure is the one told.
        {"bad port, then refused", {at("127.0.0.1", -1), at("127.0.0.1", closed_port)},
         ECONNREFUSED, ""},
    };
    for (const Case& c : cases) {
        std::string why;
        errno = 0;
        EXPECT_EQ(ldapc::connect_any(c.endpoints, guard(), why), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name << ": " << std::strerror(errno);
        EXPECT_EQ(why, c.why) << c.name;
    }
}

// A loopback listener that completes no handshake: its queue (of one) is filled and never
// accepted from, so the kernel drops every further connect's SYN. Its port.
int unaccepting_listener(Fd& listener, std::vector<std::unique_ptr<Fd>>& queued) {
    int port = loopback_socket(listener, false);
    if (port <= 0 || ::listen(listener.fd, 0) != 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < 2; ++i) {
        auto fd = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(fd->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        queued.push_back(std::move(fd));
    }
    return port;
}

// A connect that cannot complete ends at its deadline, with ETIMEDOUT.
TEST(Connect, EndsByItsDeadline) {
    Fd listener;
    std::vector<std::unique_ptr<Fd>> queued;
    int port = unaccepting_listener(listener, queued);
    ASSERT_GT(port, 0);
    std::string why;
    errno = 0;
    const ldapc::Deadline soon = ldapc::Clock::now() + std::chrono::milliseconds(300);
    EXPECT_EQ(ldapc::connect_any({at("127.0.0.1", port)}, soon, why), -1);
    EXPECT_EQ(errno, ETIMEDOUT) << std::strerror(errno);
}

class LocalSocket : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ldapc-transport-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        path_ = (dir_ / "ldapi").string();
        listener_.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        ASSERT_EQ(::bind(listener_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener_.fd, 4), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::string path_;
    Fd listener_;
};

TEST_F(LocalSocket, ConnectsByPath) {
    std::string why;
    size_t which = 99;
    Fd conn(ldapc::connect_any({local((dir_ / "missing").string()), local(path_)}, guard(), why,
                               &which));
    ASSERT_GE(conn.fd, 0) << std::strerror(errno);
    EXPECT_EQ(which, 1u);
    Fd accepted(::accept(listener_.fd, nullptr, nullptr));
    EXPECT_GE(accepted.fd, 0);
    EXPECT_EQ(::write(conn.fd, "x", 1), 1);
}

TEST_F(LocalSocket, FailuresSayWhy) {
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {(dir_ / "missing").string(), ENOENT},
        {std::string(200, 'p'), ENAMETOOLONG},  // longer than a socket address holds
        {dir_.string(), ECONNREFUSED},          // a directory, no socket
    };
    for (const Case& c : cases) {
        std::string why;
        errno = 0;
        EXPECT_EQ(ldapc::connect_any({local(c.path)}, guard(), why), -1) << c.path;
        EXPECT_EQ(errno, c.error) << c.path << ": " << std::strerror(errno);
    }
}

TEST(Deadlines, PollTimeoutsAndTimevals) {
    EXPECT_EQ(ldapc::poll_timeout(std::nullopt), -1);
    EXPECT_EQ(ldapc::poll_timeout(ldapc::Clock::now() - std::chrono::seconds(1)), 0);
    EXPECT_GT(ldapc::poll_timeout(ldapc::Clock::now() + std::chrono::hours(1)), 3'500'000);
    EXPECT_EQ(ldapc::poll_timeout(ldapc::Clock::now() + std::chrono::hours(24 * 365 * 100)),
              INT_MAX);

    EXPECT_FALSE(ldapc::deadline_after(nullptr));
    timeval negative{-1, 0};
    EXPECT_FALSE(ldapc::deadline_after(&negative));
    timeval zero{0, 0};
    ldapc::Deadline now = ldapc::deadline_after(&zero);
    ASSERT_TRUE(now);
    EXPECT_EQ(ldapc::poll_timeout(now), 0);
    timeval minute{60, 500'000};
    ldapc::Deadline later = ldapc::deadline_after(&minute);
    ASSERT_TRUE(later);
    EXPECT_GT(*later - ldapc::Clock::now(), std::chrono::seconds(59));
}

// The thread's interrupt descriptor ends its waits as a signal would; other threads' waits
// are not touched.
TEST(Interrupt, EndsTheThreadsWaits) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    Fd in(pipe_fds[0]), out(pipe_fds[1]);
    int quiet[2];
    ASSERT_EQ(::pipe(quiet), 0);
    Fd quiet_in(quiet[0]), quiet_out(quiet[1]);

    ldapc::set_thread_interrupt(in.fd);
    EXPECT_FALSE(ldapc::interrupt_pending());
    ASSERT_EQ(::write(out.fd, "!", 1), 1);
    EXPECT_TRUE(ldapc::interrupt_pending());
    pollfd p{quiet_in.fd, POLLIN, 0};
    errno = 0;
    EXPECT_EQ(ldapc::wait_fds(&p, 1, guard()), -1);  // no limit but the guard: the interrupt ends it
    EXPECT_EQ(errno, EINTR);
    // A connect waits the same way, and no further endpoint is tried.
    Fd listener, other;
    std::vector<std::unique_ptr<Fd>> queued;
    int stuck = unaccepting_listener(listener, queued);
    int open_port = loopback_socket(other, true);
    ASSERT_GT(stuck, 0);
    ASSERT_GT(open_port, 0);
    std::string why;
    errno = 0;
    EXPECT_EQ(ldapc::connect_any({at("127.0.0.1", stuck), at("127.0.0.1", open_port)}, guard(),
                                 why),
              -1);
    EXPECT_EQ(errno, EINTR) << std::strerror(errno);
    ldapc::set_thread_interrupt(-1);
    EXPECT_FALSE(ldapc::interrupt_pending());
    // Without it, the same wait times out as its deadline says.
    EXPECT_EQ(ldapc::wait_fds(&p, 1, ldapc::Clock::now()), 0);
}

}  // namespace
