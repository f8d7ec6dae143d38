// The session: its settings and error state, its server connections, the outstanding requests and
// the messages received for them.
//
// Locking. The session lock `mu` guards the session's shared state and is held only for short steps
// that never block. One thread at a time is the reader: it polls and reads every connection without
// the session lock, while other waiters sleep on `arrived`. A connection's `io_mu` serialises the
// calls into its stream (a TLS stream allows one at a time); it is a leaf lock, taken with or
// without `mu` but never the other way round. Every change a waiter must see (an answer, a failure,
// an abandon, an unbind) notifies `arrived` and, for a reader inside poll, writes `wake_fd`.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api.hpp"
#include "features/cache.hpp"
#include "features/ufn.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"
#include "net/transport.hpp"
#include "wire/ber.hpp"
#include "wire/framer.hpp"
#include "wire/protocol.hpp"
#include "session/thread_safety.hpp"

namespace ldapc {

// Bytes waiting to go out on one connection, in order. A queue that has held a credential wipes
// what it held: the bytes once sent, and the old buffer whenever it grows.
class SendQueue {
public:
    SendQueue() = default;
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;
    ~SendQueue();

    // Queues one message: its envelope header, its encoded protocolOp, then its controls if any.
    void append(const uint8_t* header, size_t header_len, const std::vector<uint8_t>& op, bool secret,
                const std::vector<uint8_t>* controls = nullptr);
    bool empty() const { return head_ == bytes_.size(); }
    const uint8_t* data() const { return bytes_.data() + head_; }
    size_t size() const { return bytes_.size() - head_; }
    void consume(size_t n);
    // Moves everything `other` holds to the end of this queue.
    void take_from(SendQueue& other);

private:
    void wipe_all();

    std::vector<uint8_t> bytes_;
    size_t head_ = 0;
    bool secret_ = false;
};

// A message started while a bind stands in its way on a connection, waiting there unsent.
struct ParkedMessage {
    int msgid = 0;
    bool barrier = false;   // a bind: it waits for every request before it to end
    bool exchange = false;  // a bind exchange of several steps (SASL): no bytes of its own
    std::unique_ptr<SendQueue> bytes;
};

struct Connection {
    Connection(std::unique_ptr<Stream> s, Endpoint w)
        : where(std::move(w)), socket(s.get()), stream(std::move(s)) {}

    const Endpoint where;
    // The socket at the bottom of the stream's layers: its descriptor, and a shutdown that any
    // thread may call at any time.
    Stream* const socket;
    Framer framer;  // the read side: touched only by the session's reader (or before publication)

    Mutex io_mu;  // one call into the stream at a time
    std::unique_ptr<Stream> stream GUARDED_BY(io_mu);  // layers may be added (StartTLS)
    TlsStream* tls GUARDED_BY(io_mu) = nullptr;        // the TLS layer, once there is one
    SendQueue out GUARDED_BY(io_mu);
    // While an exchange that changes the stream's layers runs (StartTLS, a SASL bind with a
    // security layer), the requests started meanwhile wait here, unsent, for the new layers.
    bool holding GUARDED_BY(io_mu) = false;
    SendQueue held GUARDED_BY(io_mu);
    std::atomic<bool> writing{false};   // out holds bytes: the reader polls for writing as well
    // Requests started here are only queued, and go out together at the event loop's next
    // flush_now (or with the next reader): one write for all the requests of a pass of the loop.
    bool corked GUARDED_BY(io_mu) = false;
    bool more_to_read = false;          // the reader's alone: the last read filled its buffer

    int failure = 0;  // non-zero once the connection is unusable (guarded by the session lock)
    // Streamed requests outstanding here (guarded by the session lock): while there are any, a
    // reader round reads about one buffer's worth (256 KiB), so that the socket is read no faster
    // than the answer is taken.
    int streamed = 0;
    // Binds are barriers: a server may drop what is outstanding when a bind arrives (RFC 4511
    // 4.2.1), and no request may follow a bind before its answer. A bind started while requests
    // are outstanding here waits in `parked`, with everything started after it, until they have
    // ended; while a bind is out, what is started waits in `parked` for its answer. Both guarded
    // by the session lock.
    int barrier = 0;                  // the bind out now (its message id, or an exchange's mark)
    bool barrier_is_exchange = false; // the barrier ends only when its exchange says so
    std::deque<ParkedMessage> parked;
};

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

struct LDAP {
    // Settings: written by the application, read when requests are built, on any thread.
    std::atomic<int> lberoptions{0};
    std::atomic<int> deref{LDAP_DEREF_NEVER};
    std::atomic<int> timelimit{LDAP_NO_LIMIT};
    std::atomic<int> sizelimit{LDAP_NO_LIMIT};
    std::atomic<int> refhoplimit{LDAP_DEFAULT_REFHOPLIMIT};
    std::atomic<int> options{LDAP_OPT_REFERRALS};
    std::atomic<int> version{LDAP_VERSION3};

    std::atomic<int> refs{1};
    std::atomic<int> next_msgid{1};
    uint64_t serial = 0;      // tells sessions apart in per-thread error records
    int owner_pid = 0;        // the process that opened the session (a child inherits it)
    int wake_fd = -1;         // wakes the reader out of poll
    std::atomic<bool> woken{false};  // wake_fd has been written since it was last drained
    ldapc::Endpoint origin;   // the server ldap_open reached; set at creation, never changed
    ldapc::TlsSettings tls_settings;  // set at creation, never changed
    // The open's timeout: it bounds every later set-up too (StartTLS, SASL steps, and the connect,
    // TLS and bind of the connections opened for referrals). Set at creation, never changed.
    std::optional<ldapc::Clock::duration> setup_timeout;
    void* user_data = nullptr;
    std::atomic<LDAP_REBIND_PROC> rebind{nullptr};

    ldapc::Mutex mu;
    ldapc::CondVar arrived;
    LDAPErrorState error GUARDED_BY(mu);
    bool closed GUARDED_BY(mu) = false;
    bool reading GUARDED_BY(mu) = false;
    // Threads waiting to change a connection's layers: no waiter starts a reader round meanwhile.
    int exclusive_wanted GUARDED_BY(mu) = 0;
    uint64_t seq GUARDED_BY(mu) = 0;
    // conns[0] is the one ldap_open made; a connection is never removed before the session ends.
    std::vector<std::unique_ptr<ldapc::Connection>> conns GUARDED_BY(mu);
    std::unordered_map<int, ldapc::Request> requests GUARDED_BY(mu);
    ldapc::Cache cache GUARDED_BY(mu);
    // The TLS settings made into a context: at creation when they name files or the session
    // starts on TLS, else at first use.
    std::shared_ptr<const ldapc::TlsContext> tls_context GUARDED_BY(mu);
    // The session runs over TLS (ldaps or StartTLS): so must every connection it opens.
    bool tls_protected GUARDED_BY(mu) = false;
    ldapc::UfnSettings ufn;  // guarded by its own lock
    // An event loop collects every answer (collect_now): the requests that have something to
    // hand over are listed in `ready`. `conns_changed` counts the connections published or
    // failed, so that the loop knows when to watch other sockets.
    bool collecting GUARDED_BY(mu) = false;
    std::vector<int> ready GUARDED_BY(mu);
    uint64_t conns_changed GUARDED_BY(mu) = 0;

    ~LDAP();
};

namespace ldapc {

// Creates a session around a connection set up already (TLS on it when its endpoint asks for it).
LDAP* new_session(std::unique_ptr<Connection> conn, TlsSettings settings,
                  std::shared_ptr<const TlsContext> context);

// Adds the TLS layer to a connection no other thread reads yet, and runs the handshake until the
// deadline. 0, or the code (SERVER_DOWN, TIMEOUT, USER_CANCELLED) with OpenSSL's reason in `why`.
int handshake_on(Connection* conn, std::shared_ptr<const TlsContext> context,
                 const Deadline& deadline, std::string& why);

// The session's TLS context, made from its settings at the first call that needs one. Null with
// `why` when the settings cannot be used.
std::shared_ptr<const TlsContext> session_tls_context(LDAP* ld, std::string& why);

// StartTLS on the session's first connection (RFC 4511 4.14, RFC 4513 3): the extended request,
// then the handshake. Returns the result code: the server's refusal (the connection stays as it
// was), SERVER_DOWN for a failed handshake (the connection is unusable), OPERATIONS_ERROR when TLS
// is on already or other operations are outstanding.
int start_tls(LDAP* ld, const Deadline& deadline);

// StartTLS on a connection no other thread can see yet (one being set up for a referral).
int private_start_tls(LDAP* ld, Connection* conn, const Deadline& deadline, std::string& why);
// The TLS handshake on a connection no other thread can see yet, the layer added on success.
int private_handshake(LDAP* ld, Connection* conn, const Deadline& deadline, std::string& why);

// Whether the calling process inherited the session from the one that opened it (fork).
bool inherited(const LDAP* ld);
// Records, for the calling thread only, that the session belongs to the parent process
// (SERVER_DOWN). Takes no lock: one held by a thread of the parent is never released here.
void refuse_inherited(LDAP* ld);
// Closes an inherited session's descriptors, in this process only, and sends nothing. Its memory
// is never released: a thread of the parent may have been waiting on its condition variable at
// the fork, and destroying that one would never return.
void forsake_inherited(LDAP* ld);

// Records a failure: in the session and in the calling thread's own record.
void set_error(LDAP* ld, int code, std::optional<std::string> error = std::nullopt,
               std::optional<std::string> matched = std::nullopt);
// The calling thread's last failure on this session, or the session's state when it has none.
LDAPErrorState thread_error_state(LDAP* ld);
// Records the outcome carried by a result message (success included).
void set_result_error(LDAP* ld, const LDAPMessage& result);

// Starts one request on the session's connection. Returns its message id, or -1 with the error
// set. A cacheable request that the cache can answer is not sent: its answer is queued at once.
// Nothing here blocks: the request is queued, one attempt is made to send it, and whichever thread
// waits next on the session sends the rest.
// `controls`, when given, is the encoded [0] Controls element of the envelope.
int send_request(LDAP* ld, uint8_t op, const ber::Encoder& encoded, CacheUse cache = {},
                 const std::vector<uint8_t>* controls = nullptr);

// Starts an encoded request on one connection under msgid; `init` completes the request's record
// (lock held) before anything is sent. Returns msgid, or -1 with the error set.
// A request of the exchange that holds the connection (`past_hold`) goes out at once all the same.
int send_on(LDAP* ld, Connection* conn, int msgid, uint8_t op, const ber::Encoder& encoded,
            const std::function<void(Request&)>& init = {},
            const std::vector<uint8_t>* controls = nullptr, bool past_hold = false);

// Holds the requests started from now on behind an exchange that will change the connection's
// layers; release_hold sends them, through whatever layers the connection has by then.
void hold_output(Connection* conn);
void release_hold(LDAP* ld, Connection* conn);

// Adds a layer on top of a connection's stream (a SASL security layer once its bind succeeded):
// `wrap` takes the current top over and gives the new one. Waits until no other thread reads the
// connection, so that the change falls between two reads. 0, or the code it failed with.
// A bind exchange of several steps (SASL) as one barrier: waits, within the deadline, until
// every request outstanding on the connection has ended, then holds what is started from now
// on until leave_exchange. The steps themselves are sent with `past_hold`. 0, or the code.
int enter_exchange(LDAP* ld, Connection* conn, const Deadline& deadline);
void leave_exchange(LDAP* ld, Connection* conn);

int add_layer(LDAP* ld, Connection* conn,
              const std::function<std::unique_ptr<Stream>(std::unique_ptr<Stream>&)>& wrap);
int new_msgid(LDAP* ld);

// One request and its answer on a connection that no other thread can see yet (one being set up
// for a referral): sends it whole and reads until its final result, within the deadline. Returns
// 0 with the result in `reply`, or the code the exchange failed with.
int private_exchange(Connection* conn, int msgid, uint8_t op, const ber::Encoder& encoded,
                     const Deadline& deadline, MessagePtr& reply);
// The deadline of a set-up step starting now: the open's timeout from now, or `also` when that
// comes first.
Deadline setup_deadline(LDAP* ld, const Deadline& also = std::nullopt);
// Connects to `where` and sets the connection up as the session's settings ask: TLS for an ldaps
// endpoint, and StartTLS for an ldap one when the session is protected. Null with `failure` (and
// `why`) set; nothing is published.
std::unique_ptr<Connection> open_connection(LDAP* ld, const Endpoint& where,
                                            const Deadline& deadline, int& failure,
                                            std::string& why);
// Makes a connection set up privately one of the session's; null (the connection released) when
// the session has closed meanwhile.
Connection* publish_connection(LDAP* ld, std::unique_ptr<Connection> conn);
// The connection ldap_open made, or null when the session has none left.
Connection* first_connection(LDAP* ld);
// The session's usable connection to `where`, if it has one with the protection the session
// needs now (TLS, or a local socket, once the session is protected).
Connection* find_connection(LDAP* ld, const Endpoint& where);

// Ends a child request (lock held), counting its failure against its root.
void end_child(LDAP* ld, std::unordered_map<int, Request>::iterator child, int failure)
    REQUIRES(ld->mu);

// A referral of `root` could not be followed (lock not held); failure 0 means it is simply dropped.
void referral_failed(LDAP* ld, int root, int failure, std::string why = {});

// A continuation reference of `root` could not be followed: it joins the answer, with `why` as its
// text, and never fails the search (lock held).
void reference_unfollowed(LDAP* ld, Request& root, MessagePtr reference, std::string why)
    REQUIRES(ld->mu);

// The `all` of wait_result that hands back every message received so far (at least one).
inline constexpr int kReceived = 2;

// ldap_result: the type of what is handed back, 0 when the deadline passed, -1 with the error set.
// Referrals met are followed by the waiting thread.
int wait_result(LDAP* ld, int msgid, int all, const Deadline& deadline, LDAPMessage** res);

// The synchronous tail of every blocking call: waits for the whole answer of msgid, abandons it when
// the deadline passes (TIMEOUT), and returns the result code; a final result of another type than
// the request's own response is a DECODING_ERROR. The chain goes to *res when res is given, else
// it is released.
int finish_request(LDAP* ld, int msgid, const Deadline& deadline, LDAPMessage** res);

// The response type msgid's final result must have (expected_response of its request); 0 when the
// request is unknown.
int expected_type(LDAP* ld, int msgid);

// What collect_now hands over for one request: the messages received for it, in order, and
// whether its answer is complete (the final result ends the chain) or it failed.
struct Collected {
    int msgid = 0;
    int failure = 0;            // the request failed before its answer was complete
    const char* why = nullptr;  // a text of that failure, static, or null
    LDAPMessage* chain = nullptr;
    bool done = false;
};

// Marks the requests the calling thread starts from now on as its own: it waits for them by
// message id (ldap_result), and an event loop collecting the session leaves them alone. For the
// thread that runs the loop's blocking jobs (a SASL bind's steps).
void awaits_own_requests();

// Makes the session an event loop's: from now on every request's answer is kept for
// collect_now (whole, or as it arrives for searches), and the first connection is corked.
void start_collecting(LDAP* ld);

// The flags of collect_now.
inline constexpr int kCollectMore = 1;       // a connection has more to read: call again soon
inline constexpr int kCollectWriting = 2;    // a connection waits to be writable
inline constexpr int kCollectBusy = 4;       // another thread reads: nothing was read
inline constexpr int kCollectReferrals = 8;  // referrals wait for a thread that may block
inline constexpr int kCollectConns = 16;     // connections were published or failed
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

int abandon_request(LDAP* ld, int msgid);
// Abandons msgid only if it is still outstanding (a synchronous call giving up on its own request).
void abandon_if_outstanding(LDAP* ld, int msgid);
int unbind_session(LDAP* ld);

}  // namespace ldapc
