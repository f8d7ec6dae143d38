// Reaching directory servers: host lists, IPv4 and IPv6 connects under a deadline, and the
// deadlines themselves. Knows nothing of LDAP.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ldapc {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // none: no limit

struct Endpoint {
    std::string host;
    int port = 0;
    std::string local_path;  // non-empty: a Unix-domain socket, host and port unused
    bool tls = false;        // TLS from the first byte

    bool same_place(const Endpoint& other) const;
};

// An RFC 1823 host list: blank-separated names, each with an optional ":port" ("[v6]:port" for
// IPv6 literals; a bare literal with several colons has no port).
std::vector<Endpoint> parse_host_list(std::string_view hosts, int default_port);

// Connects to the first endpoint (and address) that accepts before the deadline. Returns a
// non-blocking socket, or -1 with errno set (ETIMEDOUT: the deadline passed; EINTR: a signal came)
// and `why` holding a text of its own where errno's would not say it (a name that does not resolve).
// *which, when given, is the index of the endpoint reached.
int connect_any(const std::vector<Endpoint>& endpoints, const Deadline& deadline, std::string& why,
                size_t* which = nullptr);

// Turns TCP keepalive on for a connected socket: the first probe after `seconds` idle, then one
// every third of that (at least a second), the peer given up after three unanswered. Nothing for a
// socket that is not TCP. False with errno set when the socket refuses.
bool set_keepalive(int fd, int seconds);

// Milliseconds left until the deadline, for poll: -1 for no limit, 0 once it has passed.
int poll_timeout(const Deadline& deadline);

// A thread that must be stoppable while it waits (an I/O thread serving an event loop) names a
// descriptor here; once it is readable, every wait of the library on that thread ends as a signal
// would end it (EINTR). -1, the default, names none.
void set_thread_interrupt(int fd);
// poll(2) until the deadline, watching the calling thread's interrupt descriptor as well: -1 with
// errno EINTR when it is readable.
int wait_fds(pollfd* fds, size_t count, const Deadline& deadline);
// Whether the calling thread's interrupt descriptor has fired.
bool interrupt_pending();

Deadline deadline_after(const struct timeval* timeout);

}  // namespace ldapc
