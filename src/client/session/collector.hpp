// The event loop's way in: what it collects, the flags it is told, the sockets it watches.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "net/transport.hpp"
#include "session/collected.hpp"
#include "wire/protocol.hpp"

struct LDAP;

namespace ldapc {

// Marks the requests the calling thread starts from now on as its own: it waits for them by
// message id (ldap_result), and an event loop collecting the session leaves them alone. For the
// thread that runs the loop's blocking jobs (a SASL bind's steps).
void awaits_own_requests();

// Makes the session an event loop's: from now on every request's answer is kept for
// collect_now (whole, or as it arrives for searches), and the first connection is corked.
void start_collecting(LDAP* ld);

// For an event loop's own thread: never waits. Hands over what is ready, then (unless another
// thread is the reader) reads every live connection once without polling, sends what is queued,
// and hands over what that made ready. Referrals are not followed here (follow_referrals).
// `seen` is the caller's count of connection changes, brought up to date.
int collect_now(LDAP* ld, std::vector<Collected>& out, uint64_t& seen);
// Sends what the connections have queued, as far as it goes now: kCollectWriting when bytes are
// left (the loop then watches for writability and collects), else 0.
int flush_now(LDAP* ld);
// The sockets an event loop watches: every live connection's for reading, and those with bytes
// waiting (or a TLS layer that must write to read) for writing.
void watched_sockets(LDAP* ld, std::vector<int>& reads, std::vector<int>& writes);
// Follows the referrals that wait to be followed (connecting, binding: this blocks), each within
// `each` when given, until none is left; what the referred servers answer is collected as usual.
void follow_referrals(LDAP* ld, const std::optional<Clock::duration>& each);

}  // namespace ldapc
