/*
 * Turns a host list into endpoints, and endpoints into one connected, non-blocking socket.
 * connect_any walks the endpoints in order and, for TCP, the addresses each name resolves to,
 * until a connect succeeds. The same absolute deadline goes down to every TCP connect, so later
 * addresses get only the time earlier ones left. Waiting goes through wait_fds, which also watches
 * a descriptor kept per thread, so set_thread_interrupt has to be called on the thread that will
 * wait. Failures travel as -1 with errno, hence the saving of errno around close.
 */
#include "net/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "syntax/text.hpp"

namespace ldapc {

namespace {

// A port number; -1 for anything that is not one (the connect then refuses the endpoint).
int parse_port(std::string_view text) {
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character it cannot use, so the end check is what rejects
    // "389x"; empty text fails through ec, and "70000" parses but falls to the range check.
    if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) return -1;
    return port;
}

}  // namespace

std::vector<Endpoint> parse_host_list(std::string_view hosts, int default_port) {
    std::vector<Endpoint> out;
    size_t i = 0;
    while (i < hosts.size()) {
        while (i < hosts.size() && (hosts[i] == ' ' || hosts[i] == '\t')) ++i;
        size_t start = i;
        while (i < hosts.size() && hosts[i] != ' ' && hosts[i] != '\t') ++i;
        std::string_view item = hosts.substr(start, i - start);
        // Blanks after the last name leave an empty item here, which is no endpoint.
        if (item.empty()) continue;
        Endpoint ep{std::string(item), default_port};
        if (item.front() == '[') {
            size_t close = item.find(']');
            if (close != std::string_view::npos) {
                // For "[::1]:636" close is 4: the host is the three characters from 1, "::1", and
                // the port text starts at 6. Without a colon after the bracket the default port
                // stays.
                ep.host = std::string(item.substr(1, close - 1));
                if (close + 1 < item.size() && item[close + 1] == ':')
                    ep.port = parse_port(item.substr(close + 2));
            }
        } else if (size_t colon = item.rfind(':');
                   colon != std::string_view::npos && item.find(':') == colon) {
            // Reached only when the first colon is also the last, so a bare "::1" keeps its colons
            // and the default port. "host:" gives port -1, not the default, and connect_any then
            // refuses it.
            ep.host = std::string(item.substr(0, colon));
            ep.port = parse_port(item.substr(colon + 1));
        }
        out.push_back(std::move(ep));
    }
    return out;
}

namespace {

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Connects one address, waiting for the handshake with poll until the deadline. Returns the socket,
// or -1 with errno set: ETIMEDOUT when the deadline passed, EINTR when a signal came.
int connect_address(const addrinfo* ai, const Deadline& deadline) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return -1;
    if (!set_nonblocking(fd)) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    // A connect that succeeds at once skips the wait; EINPROGRESS means the handshake goes on in
    // the background.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int rc = wait_fds(&p, 1, deadline);
        // Writability says only that the attempt has ended; SO_ERROR says how, and leaves err at 0
        // when the socket is connected. Timeout, interruption and refusal all end up in err, so
        // one cleanup serves them.
        int err = 0;
        socklen_t len = sizeof err;
        if (rc == 0) {
            err = ETIMEDOUT;
        } else if (rc < 0) {
            err = errno;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            err = errno;
        }
        if (err != 0) {
            close(fd);
            errno = err;
            return -1;
        }
    }
    int one = 1;
    // Small writes go out at once instead of waiting for earlier data to be acknowledged. The
    // result is ignored because the connection works without it.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

bool set_keepalive(int fd, int seconds) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    // A Unix-domain socket has no keepalive timing to set, which counts as success.
    if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return true;
    int on = seconds > 0 ? 1 : 0;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return false;
    if (!on) return true;
    // With 60 seconds the first probe follows 60 idle seconds and the others come 20 apart, so a
    // dead peer is given up after about 120. The floor of 1 matters below 3 seconds, where the
    // division gives 0.
    int interval = std::max(1, seconds / 3);
    int count = 3;
    return setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
}

namespace {

// Connects a Unix-domain socket. Returns it, or -1 with errno set.
int connect_local(const std::string& path) {
    sockaddr_un addr{};
    // A path that fills sun_path exactly is refused too: the last byte stays free for the
    // terminating zero, which the zeroed addr supplies.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!set_nonblocking(fd) || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

bool Endpoint::same_place(const Endpoint& other) const {
    if (tls != other.tls || local_path != other.local_path) return false;
    if (!local_path.empty()) return true;
    // Names are compared as text without regard to case and are not resolved, so a name and its
    // own address count as different places.
    return port == other.port && ascii::equals_ci(host, other.host);
}

int connect_any(const std::vector<Endpoint>& endpoints, const Deadline& deadline, std::string& why,
                size_t* which) {
    if (endpoints.empty()) {
        errno = EINVAL;
        why = "no host given";
        return -1;
    }
    int last_errno = ECONNREFUSED;
    for (size_t index = 0; index < endpoints.size(); ++index) {
        const Endpoint& ep = endpoints[index];
        if (!ep.local_path.empty()) {
            int fd = connect_local(ep.local_path);
            if (fd >= 0) {
                why.clear();
                if (which) *which = index;
                return fd;
            }
            last_errno = errno;
            why.clear();
            continue;
        }
        if (ep.port <= 0 || ep.port > 65535) {
            last_errno = EINVAL;
            why = "bad port for host '" + ep.host + "'";
            // A bad port rules out only this endpoint; the ones after it are still tried.
            continue;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        std::string service = std::to_string(ep.port);
        int rc = getaddrinfo(ep.host.empty() ? "localhost" : ep.host.c_str(), service.c_str(),
                             &hints, &found);
        if (rc != 0) {
            // Resolver codes are not errno values, so ENXIO stands in for them; only EAI_SYSTEM
            // leaves the cause in errno.
            last_errno = rc == EAI_SYSTEM ? errno : ENXIO;
            why = gai_strerror(rc);  // the resolver's own words
            continue;
        }
        for (addrinfo* ai = found; ai; ai = ai->ai_next) {
            int fd = connect_address(ai, deadline);
            if (fd >= 0) {
                freeaddrinfo(found);
                why.clear();
                if (which) *which = index;
                return fd;
            }
            last_errno = errno;
            why.clear();  // the system's own text for errno says it
            if (errno == EINTR || errno == ETIMEDOUT) {
                // Ctrl-C, or the caller's time is up: no further address is tried.
                freeaddrinfo(found);
                return -1;
            }
        }
        freeaddrinfo(found);
    }
    // The last failure is the one reported, with why matching it: an unresolved name followed by a
    // refused connect gives ECONNREFUSED and an empty why.
    errno = last_errno;
    return -1;
}

int poll_timeout(const Deadline& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    // With 1.7 ms left the cast gives 1 and the result is 2; less than a whole millisecond casts
    // to 0 and counts as passed.
    if (left.count() <= 0) return 0;
    // Round up so that a wait never ends just before its deadline and spins.
    return left.count() >= INT_MAX ? INT_MAX : static_cast<int>(left.count()) + 1;
}

namespace {
thread_local int thread_interrupt = -1;
}  // namespace

void set_thread_interrupt(int fd) { thread_interrupt = fd; }

int wait_fds(pollfd* fds, size_t count, const Deadline& deadline) {
    if (thread_interrupt < 0) return poll(fds, count, poll_timeout(deadline));
    // The interrupt joins the set: a small array of our own, the callers' sets being small too.
    std::vector<pollfd> all(fds, fds + count);
    // Last place keeps the callers' entries at their own indexes for the copy back.
    all.push_back({thread_interrupt, POLLIN, 0});
    int rc = poll(all.data(), all.size(), poll_timeout(deadline));
    // Any event counts, a hangup included, and it wins over descriptors ready at the same moment,
    // whose revents are not handed back. Nothing is read from the descriptor here, so while it
    // stays readable the next wait ends the same way.
    if (rc > 0 && all.back().revents) {
        errno = EINTR;
        return -1;
    }
    for (size_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    return rc;
}

bool interrupt_pending() {
    if (thread_interrupt < 0) return false;
    pollfd p{thread_interrupt, POLLIN, 0};
    // The zero timeout makes this a check that does not block; a failing poll counts as not
    // pending.
    return poll(&p, 1, 0) > 0;
}

Deadline deadline_after(const struct timeval* timeout) {
    // A null or negative timeout means no limit, while a zero one gives a deadline of now, for
    // which poll_timeout returns 0.
    if (!timeout) return std::nullopt;
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return std::nullopt;
    auto span = std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
}

}  // namespace ldapc
