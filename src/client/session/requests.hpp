// The request table: the requests outstanding on a session and what has arrived for them, the
// referrals waiting to be followed for them, and the binds that stand as barriers on each
// connection. Bookkeeping only: no lock, no socket, no cache, no session. Every call that changes
// something says in an `Effects` value what the session must do about it (wake its waiters, touch
// the cache, send bytes a bind held back, fail a connection), and the session, which holds the
// table under its lock, does it.
//
// Connections are told apart by their address alone: the table never looks into one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "session/collector.hpp"  // Collected
#include "wire/framer.hpp"
#include "wire/protocol.hpp"

namespace ldapc {

struct Connection;
class SendQueue;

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
    KeptBytes op_bytes;
    KeptBytes op_controls;  // the request's [0] Controls element, sent with it again; may be empty
    int hops = 0;
    bool from_reference = false;
    MessagePtr reference;  // the continuation reference being followed, reported if that fails
};

// Where a request stands.
//
//   kAwaiting   sent, or parked behind a bind or the window: its own final result has not come. Only now does
//               what arrives for it count; it holds a bind barrier up on its connection.
//   kFinalSeen  a root's own final result came, kept in `final` while referrals followed for it
//               are outstanding; later messages under its id are strays.
//   kDone       the whole answer is in `received`.
//   kFailed     it failed before its answer was complete (`failure` says why); what came before
//               the failure is still handed out first.
//   kAbandoned  abandoned while threads wait for it: it is kept, empty, until the last of them
//               has seen it (`failure` is USER_CANCELLED). Abandoned with nobody waiting, a
//               request is simply erased.
//
// Transitions, all through `transition`:
//   kAwaiting  -> kFinalSeen   its own final result arrives (a child is then erased)
//   kAwaiting  -> kFailed      its connection fails, or a message for it does not decode
//   kFinalSeen -> kDone        nothing is outstanding for it any more
//   any        -> kAbandoned   abandoned with waiters
// A request answered from the cache opens in kDone.
enum class Phase : uint8_t { kAwaiting, kFinalSeen, kDone, kFailed, kAbandoned };

// Moves a request to `to`; a move the list above does not allow is a fault of the table's own.
struct Request;
void transition(Request& req, Phase to);

struct Request {
    int msgid = 0;
    uint8_t op = 0;  // the request's protocolOp tag
    Connection* conn = nullptr;
    Phase phase = Phase::kAwaiting;
    MessageQueue received;  // not yet delivered, in arrival order
    uint64_t done_seq = 0;  // when it became kDone, among the table's arrivals
    int failure = 0;        // kFailed, kAbandoned: the code it failed with
    int waiters = 0;        // threads waiting for this very message id

    // Not phases: a request in any phase may carry these. The first three say how its answer is
    // taken and are fixed when it opens (`streamed` and `discard` exclude each other); `listed`
    // and `parked` say that it is in one of the table's lists (the collector's ready list, the
    // messages parked behind a bind), and change with those lists alone.
    bool streamed = false;  // its answer is taken as it arrives (a search cursor)
    bool discard = false;   // nobody collects its answer: the record goes when it ends
    bool awaited = false;   // its own thread waits for it by message id: never the collector's
    bool listed = false;    // in the table's ready list (an event loop collects)
    bool parked = false;    // waiting unsent behind a bind, or past the window, on its connection
    bool in_window = false; // sent and unanswered: it holds one place of its connection's window
    const char* failure_why = nullptr;  // kFailed: a text of the failure, kept by the table

    // A request whose answer may be cached: its key, its target and copies of what arrived so far.
    std::string cache_key;
    std::string target_dn;
    std::vector<MessagePtr> cache_copy;
    uint64_t cache_ticket = 0;  // from Cache::begin_request

    // Referrals. A request sent to follow one is a child of the request the application made (its
    // root); what children receive joins the root's answer, under the root's message id.
    KeptBytes op_bytes;  // the encoded protocolOp, to send it again elsewhere
    KeptBytes op_controls;  // its [0] Controls element, which goes with it; empty when none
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

    // Sent and not yet answered: what arrives for it counts, and it holds a bind up.
    bool awaiting() const { return phase == Phase::kAwaiting; }
};

// Bytes held back behind a bind. The table keeps them and hands them back, never looking inside.
using HeldBytes = std::unique_ptr<SendQueue, void (*)(SendQueue*)>;

// A message started while a bind stands in its way on a connection, or while the connection's
// window is full, waiting there unsent.
struct ParkedMessage {
    int msgid = 0;
    bool barrier = false;   // a bind: it waits for every request before it to end
    bool exchange = false;  // a bind exchange of several steps (SASL): no bytes of its own
    HeldBytes bytes{nullptr, nullptr};
};

// One step for the session's cache, in the order the table met them.
struct CacheStep {
    enum Kind : uint8_t {
        kEnd,      // the request of `ticket` ended with nothing to store
        kUncache,  // an update answered: drop what was cached of `dn`
        kStore,    // a cacheable answer is complete: store it if the cache takes `type`/`code`,
                   // else end its ticket
    } kind = kEnd;
    uint64_t ticket = 0;
    int msgid = 0;
    int type = 0;
    int code = 0;
    std::string key;
    std::string dn;
    std::vector<MessagePtr> copies;
};

// What the session must do after a call into the table, in this order: the cache steps, the
// bytes released (each connection's in order), the connections to fail, and the wake-up.
struct Effects {
    struct Release {
        Connection* conn;
        HeldBytes bytes;
    };
    std::vector<CacheStep> cache;
    // Put out on the connection, through whatever holds it: each run of one connection's entries
    // together, in order, and then flushed. An entry may hold no bytes (an exchange let go).
    std::vector<Release> released;
    std::vector<std::pair<Connection*, int>> failed;  // connections to fail, with their code
    bool wake = false;  // something changed that waiters must look at

    bool empty() const { return cache.empty() && released.empty() && failed.empty() && !wake; }
};

// How the session follows referrals, as its options say when a message arrives.
struct ReferralPolicy {
    bool follow = false;  // LDAP_OPT_REFERRALS
    int hop_limit = 0;
};

// The `all` of take (and of wait_result) that hands back every message received so far.
inline constexpr int kReceived = 2;

class RequestTable {
public:
    RequestTable() = default;
    RequestTable(const RequestTable&) = delete;
    RequestTable& operator=(const RequestTable&) = delete;

    // An event loop collects every answer from now on: requests with something to hand over are
    // listed for take_ready.
    void start_collecting() { collecting_ = true; }
    bool collecting() const { return collecting_; }

    // ---- opening ------------------------------------------------------------------------------
    // Records a request about to go out on `conn`; `init` completes the record before it counts.
    // `awaited`: the calling thread waits for it by message id, never the collector.
    Request& open(int msgid, uint8_t op, Connection* conn, bool awaited,
                  const std::function<void(Request&)>& init = {});
    // Records a request answered at once (from the cache): done, with `answer` as its messages.
    void open_answered(int msgid, uint8_t op, bool awaited, std::vector<MessagePtr> answer,
                       Effects& fx);
    // The request could not be sent (its connection fails with `code`): it ends here.
    void end_unsent(int msgid, int code, Effects& fx);

    // ---- arrivals -----------------------------------------------------------------------------
    // Files one framed message that arrived on `conn` under its request. Messages for requests
    // no longer awaiting an answer there (or unknown) are dropped; referrals are queued as chases.
    void file(Connection* conn, Framed framed, const ReferralPolicy& policy, Effects& fx);
    // Every request awaiting an answer on `conn` fails with `code`; what waited there behind a
    // bind or past the window goes with them, unsent. `server_closed`: the server ended the
    // connection, and the failure says how many requests it left unanswered.
    void fail_connection(Connection* conn, int code, Effects& fx, bool server_closed = false);

    // ---- taking -------------------------------------------------------------------------------
    enum class Take { kNone, kMessage, kFailed };
    // What msgid (or LDAP_RES_ANY) and `all` ask for: one message (0), the whole answer (1), or
    // everything received so far (kReceived). kMessage with *res and its last message's `type`;
    // kFailed with `failure` (PARAM_ERROR for an id the table does not know as a root), and in
    // *why, when given, the failure's text if the table has one (kept while the table lives).
    Take take(int msgid, int all, LDAPMessage** res, int& type, int& failure, Effects& fx,
              const char** why = nullptr);
    // Hands over what the listed requests have, for an event loop.
    void take_ready(std::vector<Collected>& out, Effects& fx);
    // Whether anything may still arrive for a wait on any message id.
    bool anything_outstanding() const;

    // A thread waits for msgid (false: it is not a request the table knows); the waiter leaves.
    bool add_waiter(int msgid);
    void remove_waiter(int msgid, Effects& fx);

    // Abandons msgid: with waiters, it is kept (kAbandoned) until the last has seen it; else
    // erased. Says on which connection it was, and whether it never went out (it was parked).
    struct Abandoned {
        bool known = false;
        Connection* conn = nullptr;
        bool never_sent = false;
    };
    Abandoned abandon(int msgid, Effects& fx);

    // ---- referrals ----------------------------------------------------------------------------
    // One referral waiting to be followed, moved out to `out`; false when none waits.
    bool take_chase(Chase& out);
    bool has_chases() const;
    // A child request ends, its failure counted against its root.
    void end_child(int child, int failure, Effects& fx);
    // A referral of `root` could not be followed; failure 0 means it is simply dropped.
    void referral_failed(int root, int failure, std::string why, Effects& fx);
    // A continuation reference of `root` was not followed: it joins the answer with `why` as its
    // text and `failure` as its code, and never fails the search.
    void reference_unfollowed(Request& root, MessagePtr reference, std::string why, int failure);

    // ---- binds as barriers --------------------------------------------------------------------
    // A server may drop what is outstanding when a bind arrives (RFC 4511 4.2.1), and no request
    // may follow a bind before its answer. A bind started while requests are outstanding on its
    // connection is parked, with everything started after it, until they have ended; while a
    // bind is out, what is started is parked until its answer.
    //
    // Whether a message started on `conn` must be parked; a bind that need not wait becomes the
    // connection's barrier as it goes out.
    bool must_park(Connection* conn, int msgid, uint8_t op);
    void park(Connection* conn, int msgid, uint8_t op, HeldBytes bytes);
    // A bind is out on `conn`, or messages are parked there.
    bool held_back(Connection* conn) const;
    // Releases what may go now: once the bind that is out has its answer, the messages parked
    // behind it up to the next bind, and that bind once nothing before it is outstanding.
    void advance_barrier(Connection* conn, Effects& fx);
    // A bind exchange of several steps (SASL) as one barrier named `mark`: true when it stands
    // as the barrier at once, else it is parked until exchange_admitted.
    bool enter_exchange(Connection* conn, int mark);
    bool exchange_admitted(Connection* conn, int mark) const;
    // The exchange gives up waiting for its turn, or has ended: what it held up may go.
    void give_up_exchange(Connection* conn, int mark, Effects& fx);
    void leave_exchange(Connection* conn, Effects& fx);

    // ---- the window ---------------------------------------------------------------------------
    // At most `limit` requests sent and unanswered on each connection (0: no limit). What is
    // started past it is parked, in order, and released by advance_barrier as earlier ones end
    // (their final result, an abandon, a failure). Abandons and unbinds never wait in it.
    void set_window(int limit) { window_ = limit < 0 ? 0 : limit; }
    int window() const { return window_; }
    // Requests sent on `conn` and not yet answered.
    int in_flight(Connection* conn) const;
    // What a failed connection's requests failed with, or null (kept while the table lives).
    const char* failure_why(Connection* conn) const;

    // ---- looking ------------------------------------------------------------------------------
    Request* find(int msgid);
    const Request* find(int msgid) const;
    bool contains(int msgid) const { return requests_.count(msgid) != 0; }
    // A request on `conn` awaits its answer (parked ones included).
    bool awaiting_on(Connection* conn) const;
    // Streamed requests outstanding on `conn`: while there are any, the reader reads it about
    // one buffer at a time, no faster than the answer is taken.
    int streamed_on(Connection* conn) const;

private:
    using RequestIt = std::unordered_map<int, Request>::iterator;

    // What the table keeps of one connection: its bind barrier and its streamed requests.
    struct Line {
        int barrier = 0;  // the bind out now (its message id, or an exchange's mark)
        bool barrier_is_exchange = false;  // the barrier ends only when its exchange says so
        std::deque<ParkedMessage> parked;
        int streamed = 0;
        int sent = 0;         // requests holding a place in its window
        bool failed = false;  // it failed: nothing parked there will ever go
        std::string failure_why;  // set once, when it failed: the text its requests fail with
    };
    Line& line(Connection* conn) { return lines_[conn]; }
    const Line* find_line(Connection* conn) const;

    void drop(RequestIt it, Effects& fx);
    void mark_ready(Request& req);
    void deliver(Request& root, MessagePtr m);
    void check_done(Request& root, Effects& fx);
    void end_child(RequestIt child, int failure, Effects& fx);
    void fail_request(RequestIt it, int code, Effects& fx);
    bool outstanding_before(Connection* conn, int except) const;
    bool window_full(const Line& l) const { return window_ > 0 && l.sent >= window_; }
    void enter_window(int msgid, Line& l);
    void leave_window(Request& req);

    std::unordered_map<int, Request> requests_;
    std::unordered_map<Connection*, Line> lines_;
    std::vector<int> ready_;  // requests with something for the collector
    // Chases queued since the table last found none: an event loop asks on every collect, and
    // a walk of a thousand requests in flight each time is what it must not pay.
    mutable size_t chases_queued_ = 0;
    uint64_t seq_ = 0;        // arrivals, in order
    bool collecting_ = false;
    int window_ = 0;
};

}  // namespace ldapc
