// What an event loop's collect hands over, and the flags it answers with: defined here once, for
// the session's collector that fills them and for the pump (api.hpp) that hands them on.
#pragma once

struct LDAPMessage;

namespace ldapc {

// What collect_now hands over for one request: the messages received for it, in order, and
// whether its answer is complete (the final result ends the chain) or it failed.
struct Collected {
    int msgid = 0;
    int failure = 0;            // the request failed before its answer was complete
    const char* why = nullptr;  // a text of that failure, static, or null
    LDAPMessage* chain = nullptr;
    bool done = false;
};

// The flags of collect_now.
inline constexpr int kCollectMore = 1;       // a connection has more to read: call again soon
inline constexpr int kCollectWriting = 2;    // a connection waits to be writable
inline constexpr int kCollectBusy = 4;       // another thread reads: nothing was read
inline constexpr int kCollectReferrals = 8;  // referrals wait for a thread that may block
inline constexpr int kCollectConns = 16;     // connections were published or failed
// The flags a pump hands on to its loop as they are; it acts on kCollectReferrals itself, and
// uses that bit for a flag of its own.
inline constexpr int kCollectHandedOn =
    kCollectMore | kCollectWriting | kCollectBusy | kCollectConns;

}  // namespace ldapc
