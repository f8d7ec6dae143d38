// The session: its settings and error state, its server connections, the outstanding requests and
// the messages received for them. The lock `mu` is held only for short steps that never block; one
// thread at a time reads the sockets (the reader) while others wait on `arrived`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api.hpp"
#include "wire/ber.hpp"
#include "features/cache.hpp"
#include "wire/protocol.hpp"
#include "net/transport.hpp"
#include "features/ufn.hpp"

namespace ldapc {

struct Connection {
    int fd = -1;
    Endpoint where;
    std::mutex write_mu;  // one request on the wire at a time
    int failure = 0;      // non-zero once the connection is unusable (guarded by the session lock)

    // Read side, touched only by the session's current reader.
    std::shared_ptr<Chunk> chunk;
    size_t begin = 0;  // first byte not yet framed
    size_t end = 0;    // end of the bytes received
};

// One referral to follow: the URLs, and the request (as encoded) that met it.
struct Chase {
    int root = 0;
    std::vector<std::string> urls;
    std::vector<uint8_t> op_bytes;
    int hops = 0;
    bool from_reference = false;
};

struct Request {
    int msgid = 0;
    uint8_t op = 0;  // the request's protocolOp tag
    Connection* conn = nullptr;
    LDAPMessage* head = nullptr;  // received, not yet delivered, in arrival order
    LDAPMessage* tail = nullptr;
    bool done = false;   // the final result has arrived
    uint64_t done_seq = 0;
    int failure = 0;     // the connection failed before the final result

    // A request whose answer may be cached: its key, its target and copies of what arrived so far.
    std::string cache_key;
    std::string target_dn;
    std::vector<MessagePtr> cache_copy;

    // Referrals. A request sent to follow one is a child of the request the application made (its
    // root); what children receive joins the root's answer, under the root's message id.
    std::vector<uint8_t> op_bytes;  // the encoded protocolOp, to send it again elsewhere
    int root = 0;                   // a child's root; 0 for a root
    int hops = 0;                   // referrals followed to reach this request
    bool from_reference = false;    // a child following a search continuation reference
    // Root only:
    int outstanding = 1;   // its own final result, children in flight and referrals to follow
    MessagePtr final;      // the final result to deliver once nothing is outstanding
    int chase_failure = 0; // the first failure met while following a referral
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
    uint64_t serial = 0;  // tells sessions apart in per-thread error records
    int wake_fd = -1;     // wakes the reader out of poll (unbind, new connections)
    void* user_data = nullptr;
    std::atomic<LDAP_REBIND_PROC> rebind{nullptr};

    std::mutex mu;  // guards everything below
    std::condition_variable arrived;
    LDAPErrorState error;
    bool closed = false;
    bool reading = false;
    uint64_t seq = 0;
    std::vector<std::unique_ptr<ldapc::Connection>> conns;  // conns[0] is the one ldap_open made
    std::unordered_map<int, ldapc::Request> requests;
    ldapc::Cache cache;
    ldapc::UfnSettings ufn;  // guarded by its own lock

    ~LDAP();
};

namespace ldapc {

// Creates a session around a connected socket.
LDAP* new_session(int fd, Endpoint where);

// Records a failure: in the session and in the calling thread's own record.
void set_error(LDAP* ld, int code, std::optional<std::string> error = std::nullopt,
               std::optional<std::string> matched = std::nullopt);
// The calling thread's last failure on this session, or the session's state when it has none.
LDAPErrorState thread_error_state(LDAP* ld);
// Records the outcome carried by a result message (success included).
void set_result_error(LDAP* ld, const LDAPMessage& result);

// Sends one request on the session's connection. Returns its message id, or -1 with the error set.
// A cacheable request that the cache can answer is not sent: its answer is queued at once.
int send_request(LDAP* ld, uint8_t op, const ber::Encoder& encoded, CacheUse cache = {});

// Sends an encoded request on one connection under msgid; `init` completes the request's record
// (lock held) before anything is sent. Returns msgid, or -1 with the error set.
int send_on(LDAP* ld, Connection* conn, int msgid, uint8_t op, const ber::Encoder& encoded,
            const std::function<void(Request&)>& init = {});
int new_msgid(LDAP* ld);

// Ends a child request (lock held), counting its failure against its root.
void end_child(LDAP* ld, std::unordered_map<int, Request>::iterator child, int failure);

// A referral of `root` could not be followed (lock not held); failure 0 means it is simply dropped.
void referral_failed(LDAP* ld, int root, int failure);

// The `all` of wait_result that hands back every message received so far (at least one).
inline constexpr int kReceived = 2;

// ldap_result: the type of what is handed back, 0 when the deadline passed, -1 with the error set.
// Referrals met are followed by the waiting thread, unless follow_referrals is false (the waits
// that following itself makes).
int wait_result(LDAP* ld, int msgid, int all, const Deadline& deadline, LDAPMessage** res,
                bool follow_referrals = true);

// The synchronous tail of every blocking call: waits for the whole answer of msgid, abandons it when
// the deadline passes (TIMEOUT), and returns the result code. The chain goes to *res when res is
// given, else it is released.
int finish_request(LDAP* ld, int msgid, const Deadline& deadline, LDAPMessage** res);

int abandon_request(LDAP* ld, int msgid);
int unbind_session(LDAP* ld);

}  // namespace ldapc
