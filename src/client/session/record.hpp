// What the session keeps for one outstanding request: the messages received for it, the
// referrals it met, and its part in the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/protocol.hpp"

namespace ldapc {

struct Connection;

// Received messages in arrival order; owns them until they are handed out.
class MessageQueue {
public:
    MessageQueue() = default;
    MessageQueue(MessageQueue&& other) noexcept
        : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)) {}
    MessageQueue& operator=(MessageQueue&&) = delete;
    ~MessageQueue() { free_chain(head_); }

    void push(MessagePtr m);
    bool empty() const { return head_ == nullptr; }
    const LDAPMessage* front() const { return head_; }
    const LDAPMessage* back() const { return tail_; }
    // The whole chain, or its first message, for the caller to own.
    LDAPMessage* take_all();
    LDAPMessage* take_front();
    void clear() { free_chain(take_all()); }

private:
    LDAPMessage* head_ = nullptr;
    LDAPMessage* tail_ = nullptr;
};

// One referral to follow: the URLs, and the request (as encoded) that met it.
struct Chase {
    int root = 0;
    std::vector<std::string> urls;
    std::vector<uint8_t> op_bytes;
    int hops = 0;
    bool from_reference = false;
    MessagePtr reference;  // the continuation reference being followed, reported if that fails
};

struct Request {
    int msgid = 0;
    uint8_t op = 0;  // the request's protocolOp tag
    Connection* conn = nullptr;
    MessageQueue received;  // not yet delivered, in arrival order
    bool done = false;        // the whole answer is in `received`
    bool final_seen = false;  // its own final result came: later messages under its id are strays
    uint64_t done_seq = 0;
    int failure = 0;          // the request failed before its answer was complete
    int waiters = 0;          // threads waiting for this very message id
    bool abandoned = false;   // kept only until its waiters have seen that
    bool streamed = false;    // its answer is taken as it arrives (a search cursor)
    bool discard = false;     // nobody collects its answer: the record goes when it ends
    bool listed = false;      // in the session's `ready` list (an event loop collects)
    bool awaited = false;     // its own thread waits for it by message id: never the collector's
    bool parked = false;      // waiting unsent behind a bind on its connection

    // A request whose answer may be cached: its key, its target and copies of what arrived so far.
    std::string cache_key;
    std::string target_dn;
    std::vector<MessagePtr> cache_copy;
    uint64_t cache_ticket = 0;  // from Cache::begin_request

    // Referrals. A request sent to follow one is a child of the request the application made (its
    // root); what children receive joins the root's answer, under the root's message id.
    std::vector<uint8_t> op_bytes;  // the encoded protocolOp, to send it again elsewhere
    int root = 0;                   // a child's root; 0 for a root
    int hops = 0;                   // referrals followed to reach this request
    bool from_reference = false;    // a child following a search continuation reference
    MessagePtr reference;           // that reference, reported should the child fail
    std::string followed_url;       // the URL the child was sent to
    // Root only:
    int outstanding = 1;   // its own final result, children in flight and referrals to follow
    MessagePtr final;      // the final result to deliver once nothing is outstanding
    int chase_failure = 0; // the first failure met while following a referral
    std::string chase_reason;  // why it failed: the connection's, the TLS or the server's text
    std::vector<Chase> chases;   // referrals waiting for a thread to follow them
    std::vector<std::string> visited;   // servers and DNs already asked, to detect loops
};


// What send_request needs to know about a request's relation to the cache.
struct CacheUse {
    enum Kind { kNone, kCacheable, kUncaches } kind = kNone;
    std::string_view dn;  // the request's target
};

}  // namespace ldapc
