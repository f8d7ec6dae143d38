// The session: its settings and error state, its server connections, the outstanding requests and
// the messages received for them; sending, waiting, abandon and unbind. The locking contract is
// at the top of session/reader.hpp.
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

#include "net/stream.hpp"
#include "net/tls.hpp"
#include "net/transport.hpp"
#include "session/cache.hpp"
#include "session/collector.hpp"
#include "session/connection.hpp"
#include "session/requests.hpp"
#include "session/settings.hpp"
#include "session/setup.hpp"
#include "session/thread_safety.hpp"
#include "wire/ber.hpp"
#include "wire/codes.hpp"
#include "wire/framer.hpp"
#include "wire/protocol.hpp"

namespace ldapc {

// State a layer above keeps per session (the UFN settings): owned by the session, never looked
// into.
struct Attachment {
    virtual ~Attachment() = default;
};

// What the layers above lend the session when it opens; never changed after.
struct SessionHooks {
    // Follows one referral: connects, binds and sends the request there as a child of its root,
    // or counts its failure against the root. It blocks, and runs without the session lock.
    void (*follow_referral)(LDAP* ld, Chase chase, const Deadline& deadline) = nullptr;
    std::unique_ptr<Attachment> attached;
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
    // The deadline of every wait that has none of its own, in microseconds (-1: none), and the
    // TCP keepalive idle time of every connection the session opens, in seconds (0: off).
    std::atomic<int64_t> op_timeout_us{-1};
    std::atomic<int> keepalive{0};

    ldapc::Mutex mu;
    ldapc::CondVar arrived;
    LDAPErrorState error GUARDED_BY(mu);
    bool closed GUARDED_BY(mu) = false;
    bool reading GUARDED_BY(mu) = false;
    // Threads waiting to change a connection's layers: no waiter starts a reader round meanwhile.
    int exclusive_wanted GUARDED_BY(mu) = 0;
    // conns[0] is the one ldap_open made; a connection is never removed before the session ends.
    std::vector<std::unique_ptr<ldapc::Connection>> conns GUARDED_BY(mu);
    // The outstanding requests and what came for them; what the table answers is carried out
    // under the lock (session/effects.cpp).
    ldapc::RequestTable requests GUARDED_BY(mu);
    ldapc::Cache cache GUARDED_BY(mu);
    // The TLS settings made into a context: at creation when they name files or the session
    // starts on TLS, else at first use.
    std::shared_ptr<const ldapc::TlsContext> tls_context GUARDED_BY(mu);
    // The session runs over TLS (ldaps or StartTLS): so must every connection it opens.
    bool tls_protected GUARDED_BY(mu) = false;
    ldapc::SessionHooks hooks;  // set at creation, never changed
    // An event loop collects every answer (collect_now) once the table is told so.
    // `conns_changed` counts the connections published or failed, so that the loop knows when
    // to watch other sockets.
    uint64_t conns_changed GUARDED_BY(mu) = 0;
    // Protocol tracing (ldap_set_trace): while on, each message sent or received on the
    // session's connections is described into `trace` until the host takes the lines. Off, it
    // costs one flag test per message.
    std::atomic<bool> tracing{false};
    ldapc::Mutex trace_mu;
    std::vector<LDAPTraceLine> trace GUARDED_BY(trace_mu);
    size_t trace_dropped GUARDED_BY(trace_mu) = 0;  // lines past the bound, never taken

    ~LDAP();
};

namespace ldapc {

// Creates a session around a connection set up already (TLS on it when its endpoint asks for it).
LDAP* new_session(std::unique_ptr<Connection> conn, TlsSettings settings,
                  std::shared_ptr<const TlsContext> context, SessionHooks hooks = {});

// The state a layer above attached to the session when it opened (SessionHooks), or null.
inline Attachment* attachment(LDAP* ld) { return ld->hooks.attached.get(); }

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
// The session's last failure, whichever thread met it.
LDAPErrorState session_error(LDAP* ld);
// Records the outcome carried by a result message (success included).
void set_result_error(LDAP* ld, const LDAPMessage& result);

// What send_request needs to know about a request's relation to the cache.
struct CacheUse {
    enum Kind { kNone, kCacheable, kUncaches } kind = kNone;
    std::string_view dn;  // the request's target
};

// Starts one request on the session's connection. Returns its message id, or -1 with the error
// set. A cacheable request that the cache can answer is not sent: its answer is queued at once;
// one with controls is neither answered from the cache nor stored in it.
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

// A bind exchange of several steps (SASL) as one barrier: waits, within the deadline, until
// every request outstanding on the connection has ended, then holds what is started from now
// on until leave_exchange. The steps themselves are sent with `past_hold`. 0, or the code.
int enter_exchange(LDAP* ld, Connection* conn, const Deadline& deadline);
void leave_exchange(LDAP* ld, Connection* conn);

int new_msgid(LDAP* ld);

// The message id of the last request the calling thread started on this session through
// send_request, and forgets it (0: none since the last call).
int take_started_msgid(LDAP* ld);
void note_started(LDAP* ld, int msgid);

// Protocol tracing: a message sent (its parts, as the send queue takes them) or received, kept
// for the host while ld->tracing is on. Callers test the flag first.
void trace_sent(LDAP* ld, int msgid, const ber::Encoder& encoded,
                const std::vector<uint8_t>* controls);
void trace_received(LDAP* ld, const LDAPMessage& message);
void set_tracing(LDAP* ld, bool on);
// Appends the lines kept so far to `out`, oldest first, and forgets them.
void take_trace(LDAP* ld, std::vector<LDAPTraceLine>& out);

// At most this many requests sent and unanswered on one connection unless the session says
// otherwise: below the 100 that slapd lets an anonymous connection have waiting.
inline constexpr int kDefaultWindow = 64;

// The deadline of a wait: its own when it has one, else the session's operation timeout from now.
Deadline op_deadline(LDAP* ld, const Deadline& own = std::nullopt);
// Turns TCP keepalive on for one connection as the session asks (nothing for a local socket).
void apply_keepalive(LDAP* ld, Connection* conn);
// Sets the window (0: none), the operation timeout (-1: none) and keepalive (0: off), the
// keepalive on the connections open already as well.
void configure_session(LDAP* ld, int window, int64_t op_timeout_us, int keepalive);


// A referral of `root` could not be followed (lock not held); failure 0 means it is simply dropped.
void referral_failed(LDAP* ld, int root, int failure, std::string why = {});

// A continuation reference of `root` could not be followed: it joins the answer, with `why` as its
// text and `failure` the code that stopped it, and never fails the search (lock held).
void reference_unfollowed(LDAP* ld, Request& root, MessagePtr reference, std::string why,
                          int failure)
    REQUIRES(ld->mu);

// What visit_place finds: the root has ended, the place was asked already within the operation (a
// loop), or it is new and now recorded.
enum class Visit { kGone, kSeen, kNew };
// A referral of `root` is about to ask `place` (a server and a DN). `origin` gives the place the
// root itself asked, recorded before the first referral's (called with the lock held).
Visit visit_place(LDAP* ld, int root, const std::string& place,
                  const std::function<std::string()>& origin);
// reference_unfollowed for `root`, if it is still outstanding (lock not held).
void report_unfollowed(LDAP* ld, int root, MessagePtr reference, std::string why, int failure);

// kReceived (session/requests.hpp) is the `all` of wait_result that hands back every message
// received so far (at least one).

// ldap_result: the type of what is handed back, 0 when the deadline passed, -1 with the error set.
// Referrals met are followed by the waiting thread.
int wait_result(LDAP* ld, int msgid, int all, const Deadline& deadline, LDAPMessage** res);
// wait_result without waiting: what has arrived for msgid, after one look at the sockets (none
// while another thread reads them). Referrals met are left for the next wait to follow, with its
// own deadline. 0 when nothing has come.
int poll_result(LDAP* ld, int msgid, int all, LDAPMessage** res);

// What a blocking call waits for: the whole answer (all 1) or what has arrived of it so far
// (kReceived), and the type its final result must have (0: any), with the text for one of
// another type (null: the usual one).
struct Awaited {
    int all = 1;
    int expected = 0;
    const char* other = nullptr;
};

// The blocking tail of every call that waits for its own request: waits for msgid's answer as
// `what` says, within the deadline, and abandons the request when the deadline passes (TIMEOUT)
// or the wait is cut short (USER_CANCELLED). A final result of another type than the expected one
// is a DECODING_ERROR. 0 with the chain in *res (and its last message in *last when asked for),
// else the code, with the error set and nothing in *res.
int await_answer(LDAP* ld, int msgid, const Awaited& what, const Deadline& deadline,
                 LDAPMessage** res, LDAPMessage** last = nullptr);

// await_answer for the whole answer, its final result checked against the request's own
// response, returning the result code (its outcome recorded as the error). The chain goes to *res
// when res is given, else it is released.
int finish_request(LDAP* ld, int msgid, const Deadline& deadline, LDAPMessage** res);

// The response type msgid's final result must have (expected_response of its request); 0 when the
// request is unknown.
int expected_type(LDAP* ld, int msgid);

// The session's answer cache, for the calls above: each takes the session lock for its step.
void cache_enable(LDAP* ld, long timeout, long maxmem);
void cache_disable(LDAP* ld);
void cache_set_options(LDAP* ld, unsigned long options);
void cache_destroy(LDAP* ld);  // disabled and emptied
void cache_flush(LDAP* ld);
void cache_uncache_entry(LDAP* ld, std::string_view dn);
void cache_uncache_request(LDAP* ld, int msgid);

int abandon_request(LDAP* ld, int msgid);
// Abandons msgid only if it is still outstanding (a synchronous call giving up on its own request).
void abandon_if_outstanding(LDAP* ld, int msgid);
int unbind_session(LDAP* ld);

}  // namespace ldapc
