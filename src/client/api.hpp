// The client library's programming interface: the RFC 1823 calls plus the cache, UFN, URL and
// rebind calls, and the few session accessors that a multi-threaded host needs.
//
// Conventions: start calls return a message id or -1; blocking calls return a result code; every
// failure leaves its code (and the server's texts) in the session's error state. Nothing here
// throws: every call is noexcept, and a failure inside one (memory running out) is a result code. Texts handed back (ldap_get_dn, ldap_dn2ufn) are released with ldap_memfree; arrays with
// ldap_value_free / ldap_value_free_len; message chains with ldap_msgfree. The library keeps no
// pointer into any argument after a call returns.
#pragma once

#include <sys/time.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/controls/oids.hpp"
#include "session/collected.hpp"
#include "session/settings.hpp"
#include "wire/codes.hpp"

// ---- options and flags of the interface ---------------------------------------------------------
inline constexpr int LDAP_MOD_BVALUES = 0x80;  // in LDAPMod's mod_op: the values are bervals

inline constexpr int LDAP_URL_ERR_NOTLDAP = 1;
inline constexpr int LDAP_URL_ERR_NODN = 2;
inline constexpr int LDAP_URL_ERR_BADSCOPE = 3;
inline constexpr int LDAP_URL_ERR_MEM = 4;

// ---- types --------------------------------------------------------------------------------------
struct LDAP;         // a session; opaque, read and written through ldap_get_field / ldap_set_field
struct LDAPMessage;  // one received message; messages handed back form a chain
struct BerElement;   // the attribute cursor of an entry; owned by the entry, never released
struct LDAPFiltDesc; // a loaded filter configuration

struct berval {
    unsigned long bv_len;
    char* bv_val;
};

struct LDAPMod {
    int mod_op;  // LDAP_MOD_ADD / DELETE / REPLACE, | LDAP_MOD_BVALUES when the values are bervals
    char* mod_type;
    union {
        char** modv_strvals;
        berval** modv_bvals;
    } mod_vals;
    LDAPMod* mod_next;
};
#define mod_values mod_vals.modv_strvals
#define mod_bvalues mod_vals.modv_bvals

// ---- controls -----------------------------------------------------------------------------------
// A control (RFC 4511 4.1.11). A request's controls are views of the caller's memory for the call
// only (the library encodes them into the request at once and keeps no pointer into them); a
// message's are views into the message, valid until it is released.
struct LDAPControl {
    std::string_view oid;
    bool critical = false;
    std::optional<std::string_view> value;  // absent: no controlValue
};
using LDAPControls = std::span<const LDAPControl>;
// Every start call and blocking form takes the request's controls last. A request with controls
// is never answered from the cache nor stored in it; a referral re-sends it with the same
// controls; a bind's controls are wiped with the rest of the bind.

// ---- sessions -----------------------------------------------------------------------------------
// host: one name, or a blank-separated list of names each with an optional ":port", tried in
// order. Null with errno set on failure; ldap_open_error() then describes it.
LDAP* ldap_open(const char* host, int port) noexcept;
// ldap_open within a time limit (null: none). When it passes, null with errno ETIMEDOUT; a signal
// ends the attempt with errno EINTR.
LDAP* ldap_open_st(const char* host, int port, timeval* timeout) noexcept;

// TLS settings of a session: null texts are none. Without a cafile the system's trust store
// serves; verify 0 accepts any certificate; server_name is the name checked and sent (default:
// the host connected to).
struct LDAPTLSOptions {
    const char* cafile = nullptr;
    const char* certfile = nullptr;
    const char* keyfile = nullptr;
    int verify = 1;
    const char* server_name = nullptr;
};

// ldap_open_st whose target is the host list or blank-separated LDAP URLs "ldap://host:port",
// "ldaps://host:port" (TLS from the first byte) or "ldapi://%2Fpath" (a Unix socket), each with
// nothing past the host part, tried in order. A port of 0 or less means each scheme's default
// (389, 636). The TLS settings (null: the defaults) stay with the session for StartTLS and for
// the connections it opens later. On failure: null, with ldap_open_failure() saying why.
LDAP* ldap_open_target(const char* target, int port, const LDAPTLSOptions* tls,
                       timeval* timeout) noexcept;

enum class LdapOpenFailure {
    kConnect,  // no server reached: err is the errno, text the resolver's when it has one
    kTarget,   // the target is not a host list or URLs of the form above: text says why
    kFile,     // a TLS file cannot be used: err the errno, file its path, text why
    kTls,      // the TLS handshake or the certificate's verification failed: text is OpenSSL's reason
};
struct LDAPOpenError {
    LdapOpenFailure kind = LdapOpenFailure::kConnect;
    int err = 0;
    std::string text;
    std::string file;
};
// This thread's last failed open.
LDAPOpenError ldap_open_failure() noexcept;
// This thread's text for the last failed ldap_open (e.g. a name that does not resolve).
const char* ldap_open_error() noexcept;
// Sends the unbind request, closes every connection and ends the session. A call blocked in the
// library on the same session is woken and returns; the memory goes when its last user leaves.
int ldap_unbind(LDAP* ld) noexcept;
// 1 when the calling process is not the one that opened the session (a child after fork): the
// connections are the parent's. Every call on it then fails with SERVER_DOWN, and ldap_unbind
// only closes this process's copies of the descriptors, sending nothing.
int ldap_session_inherited(LDAP* ld) noexcept;
// A blocking call that may overlap ldap_unbind holds a reference for its duration.
void ldap_session_retain(LDAP* ld) noexcept;
void ldap_session_release(LDAP* ld) noexcept;

enum class LdapField { lberoptions, deref, timelimit, sizelimit, refhoplimit, options, version };
int ldap_get_field(LDAP* ld, LdapField field) noexcept;
void ldap_set_field(LDAP* ld, LdapField field, int value) noexcept;

// How a session treats its connections and its waits.
struct LDAPSessionOptions {
    // At most this many requests sent and unanswered on each server connection (referrals' too);
    // more wait in the client, in order, and go out as earlier ones end. 0: no limit.
    int max_outstanding = 64;
    // The deadline of every wait that has none of its own (null: none): the blocking calls
    // without a timeout argument, binds, SASL steps, StartTLS, extended operations, searches
    // without a timeout. Past it a request is abandoned (a bind: its connection is closed) and
    // the call answers TIMEOUT.
    std::optional<timeval> op_timeout;
    // TCP keepalive on every connection the session has and opens, after this many idle
    // seconds (0: off).
    int keepalive = 0;
};
// Sets them (a session starts with the defaults above): 0, or PARAM_ERROR for a negative value,
// with the error set.
int ldap_set_session_options(LDAP* ld, const LDAPSessionOptions& options) noexcept;

LDAPErrorState ldap_get_error_state(LDAP* ld) noexcept;
// The last failure that the calling thread saw on this session; the session's state when the
// thread has none. Read right after a failed call, it cannot be overwritten by another thread.
LDAPErrorState ldap_get_thread_error(LDAP* ld) noexcept;

void ldap_set_user_data(LDAP* ld, void* data) noexcept;
void* ldap_get_user_data(LDAP* ld) noexcept;

// ---- TLS ----------------------------------------------------------------------------------------
// StartTLS on the session's connection, with the session's TLS settings. The result code: the
// server's refusal (the connection stays usable, in clear), SERVER_DOWN when the handshake or the
// verification failed (the connection is unusable; the error text is OpenSSL's reason),
// OPERATIONS_ERROR when TLS is on already or operations are outstanding.
int ldap_start_tls_s(LDAP* ld) noexcept;

struct LDAPTLSInfo {
    std::string version;  // "TLSv1.3"
    std::string cipher;
    std::string peer;     // the server certificate's subject, RFC 4514
    bool verified = false;
    bool resumed = false;  // the handshake resumed an earlier connection's session
};
// 1 with *info filled when the session's connection runs over TLS, 0 when it is clear, -1 on
// failure.
int ldap_tls_info(LDAP* ld, LDAPTLSInfo* info) noexcept;

// ---- binds --------------------------------------------------------------------------------------
int ldap_bind(LDAP* ld, const char* who, const char* cred, int method,
              LDAPControls controls = {}) noexcept;
int ldap_bind_s(LDAP* ld, const char* who, const char* cred, int method,
                LDAPControls controls = {}) noexcept;
int ldap_simple_bind(LDAP* ld, const char* who, const char* passwd,
                     LDAPControls controls = {}) noexcept;
int ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd,
                       LDAPControls controls = {}) noexcept;

// ---- search and results -------------------------------------------------------------------------
int ldap_search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                int attrsonly, LDAPControls controls = {}) noexcept;
int ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                   int attrsonly, timeval* timeout, LDAPMessage** res,
                   LDAPControls controls = {}) noexcept;
// ldap_search_st whose answer is handed over while it arrives, so the caller can work on it as the
// rest comes in: `deliver` is called on the calling thread, without any lock of the library, with
// each batch of entries and references received, in order (the callee owns each batch and
// releases it with ldap_msgfree). The final result comes back in *final, after the entries and
// references that arrived together with it (a chain the caller releases), the result code as the
// return value. A non-zero return from deliver abandons the search and ends the call with it.
using LDAP_DELIVER_PROC = int (*)(void* context, LDAPMessage* batch);
int ldap_search_stream(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                       int attrsonly, timeval* timeout, LDAP_DELIVER_PROC deliver, void* context,
                       LDAPMessage** final, LDAPControls controls = {}) noexcept;
// ---- streamed and paged searches ---------------------------------------------------------------
// A search whose answer is taken batch by batch as it arrives; the socket is read no faster than
// that. page_size > 0 asks for pages of that size with the paged results control (RFC 2696), the
// next page asked for as soon as the previous one has ended, while its last entries are taken (one
// page ahead at most: that page is read once they have been). timeout bounds each wait (null: no
// limit). `controls` go with every page, beside the paged results control (a paged results
// control of the caller's own is refused with PARAM_ERROR when page_size > 0). Null with the
// session's error set. Threads may share a cursor: they take turns, each batch handed to one of
// them.
struct LDAPSearchCursor;
LDAPSearchCursor* ldap_search_cursor(LDAP* ld, const char* base, int scope, const char* filter,
                                     char** attrs, int attrsonly, int page_size,
                                     timeval* timeout, LDAPControls controls = {}) noexcept;
// The next batch of entries and references (a chain the caller releases): 1 with *batch, 0 once
// the search has ended in success, -1 with the session's error set. A failure comes after the
// entries that arrived before it; after 0 or -1 the cursor gives 0.
int ldap_cursor_next(LDAPSearchCursor* cursor, LDAPMessage** batch) noexcept;
// Ends the cursor and releases the handle: a search still running is abandoned, a paged one between
// pages is ended with page size 0 and its cookie. The page of a paged search in flight (asked for
// ahead, or begun) is waited for to its end first (within the cursor's timeout, or 5 s), its
// entries dropped, unless an event loop collects the session. Any thread may close it, even while
// others are inside calls on it: they return -1 with USER_CANCELLED, and the last of them to
// leave frees it.
void ldap_cursor_close(LDAPSearchCursor* cursor) noexcept;
// The controls of the final result that ended the search (a paged one's last page), once
// ldap_cursor_next has answered 0, in order; views valid until the cursor is closed. None before.
int ldap_cursor_controls(LDAPSearchCursor* cursor, std::vector<LDAPControl>* out) noexcept;
// Marks the cursor closed without releasing the handle: the thread inside returns -1 with
// USER_CANCELLED, and every later call on it does. For a caller that cannot tell whether another
// thread is about to enter a call with the handle; it closes the handle once none can.
void ldap_cursor_cancel(LDAPSearchCursor* cursor) noexcept;
// ldap_cursor_next in two steps, for a caller that collects the answers itself (the event loop of
// ldap_pump). ldap_cursor_due: the message id whose answer comes next (the next page asked for
// when one is due), 0 at the end, -1 with the error set. ldap_cursor_feed takes what was collected
// for it: the chain (the cursor's to release), or the code the request failed with; 1 with
// *batch, 0 when there is nothing to hand over yet (ask ldap_cursor_due again), -1 with the error
// set.
int ldap_cursor_due(LDAPSearchCursor* cursor) noexcept;
int ldap_cursor_feed(LDAPSearchCursor* cursor, LDAPMessage* chain, int failure,
                     LDAPMessage** batch) noexcept;
// For the same caller: asks for the next page of a paged search now, when the last page fed has
// ended with a cookie, so that the server works on it while the entries before are taken. The
// message id in flight after it (to collect), 0 when none is (the end, or a failure that
// ldap_cursor_due reports after the entries before it). ldap_cursor_next does this by itself; a
// caller that buffers batches calls it only while it holds no more than a page not yet taken.
int ldap_cursor_ahead(LDAPSearchCursor* cursor) noexcept;

// ---- an event loop's way in ------------------------------------------------------------------
// A pump lets an event loop drive a session without ever blocking. The loop's thread starts
// requests with the usual calls and, whenever one of the descriptors it watches is ready, calls
// ldap_pump_collect: that reads and sends what can move now and hands over every answer (or part
// of one) that is complete. Whatever may block runs on the pump's one thread, a job at a time:
// opening the session (a job that calls ldap_pump_attach), StartTLS, SASL binds, and following
// referrals, which the pump starts by itself and whose connections only its thread reads.
struct LDAPPump;
// One thing handed over: part or all of a request's answer (the collector's record: msgid, and
// failure with why when the request failed before its answer was complete; chain, what arrived in
// order, for the taker to release with ldap_msgfree; done once the answer is complete or failed),
// or the end of a job (msgid 0).
struct LDAPPumped : ldapc::Collected {
    int job = 0;  // the job's number (ldap_pump_job); 0 for a request
};
// The flags of ldap_pump_collect: the collector's, handed on as they are, and the pump's own.
// More is waiting to be read: call again soon.
inline constexpr int LDAP_PUMP_MORE = ldapc::kCollectMore;
// Bytes wait to go out: watch for writability.
inline constexpr int LDAP_PUMP_WRITING = ldapc::kCollectWriting;
// The pump's thread reads: until a job ends, the socket needs no watching.
inline constexpr int LDAP_PUMP_BUSY = ldapc::kCollectBusy;
// A job ended (it may have been the reader).
inline constexpr int LDAP_PUMP_JOB_ENDED = 8;
// The sockets to watch changed (ldap_pump_sockets).
inline constexpr int LDAP_PUMP_SOCKETS = ldapc::kCollectConns;
// Starts a pump: null with errno set when its thread or descriptors cannot be had.
LDAPPump* ldap_pump_new() noexcept;
// The descriptor readable while the pump's thread has left something (a job's end, answers).
int ldap_pump_fd(LDAPPump* pump) noexcept;
// Once a session is attached: the descriptors that tell when to collect. For reading, the socket
// of every live connection and the session's wake-up descriptor (written when a request could
// not be sent whole); for writing, the sockets with bytes waiting. None before.
void ldap_pump_sockets(LDAPPump* pump, std::vector<int>& reads, std::vector<int>& writes) noexcept;
// Queues a job: its number (> 0), or -1 once the pump is stopping. The job must not throw.
int ldap_pump_job(LDAPPump* pump, std::function<void()> job) noexcept;
// From a job: the session the pump serves from now on (retained until ldap_pump_free). Only the
// pump collects its answers: nothing else may wait for them with ldap_result. setup_timeout
// (null: none) bounds the connect, handshake and bind of each referral followed.
void ldap_pump_attach(LDAPPump* pump, LDAP* ld, const timeval* setup_timeout) noexcept;
// Appends to `out` everything there is, without waiting; the LDAP_PUMP_* flags.
int ldap_pump_collect(LDAPPump* pump, std::vector<LDAPPumped>& out) noexcept;
// On an attached session, a request started (or abandoned) is only queued: the loop sends all it
// started in one pass with ldap_pump_flush (or the next collect does). LDAP_PUMP_WRITING when
// bytes are left, to go out once the socket is writable.
int ldap_pump_flush(LDAPPump* pump) noexcept;
// Stops the thread (any wait it is in ends at once, a job that was running fails) and waits for
// it, then releases what was not taken and the session. It does not unbind.
void ldap_pump_free(LDAPPump* pump) noexcept;

// Type of the message handed back, 0 when the time ran out, -1 on failure.
int ldap_result(LDAP* ld, int msgid, int all, timeval* timeout, LDAPMessage** res) noexcept;
int ldap_abandon(LDAP* ld, int msgid) noexcept;
int ldap_msgfree(LDAPMessage* chain) noexcept;  // type of the first message, or -1 for null
int ldap_msgtype(const LDAPMessage* msg) noexcept;
// The last message of a chain (its final result once the answer is whole), null for null.
LDAPMessage* ldap_last_message(LDAPMessage* chain) noexcept;
// The result code of the chain's final result message; sets the session's error state from it.
int ldap_result2error(LDAP* ld, LDAPMessage* chain, int freeit) noexcept;

int ldap_count_entries(LDAP* ld, LDAPMessage* chain) noexcept;
LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain) noexcept;
LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry) noexcept;
// A chain's search continuation references, as ldap_first_entry walks its entries.
LDAPMessage* ldap_first_reference(LDAP* ld, LDAPMessage* chain) noexcept;
LDAPMessage* ldap_next_reference(LDAP* ld, LDAPMessage* reference) noexcept;
// Every message of a chain in order, whatever its type (entries, references, intermediate
// responses, the final result); null past the last.
LDAPMessage* ldap_first_message(LDAP* ld, LDAPMessage* chain) noexcept;
LDAPMessage* ldap_next_message(LDAP* ld, LDAPMessage* msg) noexcept;
// A reference's URLs, and why the library did not follow it (empty when it was not asked to:
// referrals off, or a request that is not followed); *failure, when asked for, the result code
// that stopped it (0 when it was not asked to be followed).
int ldap_parse_reference(LDAP* ld, const LDAPMessage* reference, std::vector<std::string>* urls,
                         std::string* reason, int* failure = nullptr) noexcept;

// msgid's whole answer within the timeout (null: none; the session's own default deadline, when it
// has one, applies then), abandoning the request when the time passes (TIMEOUT) or the wait is cut
// short (USER_CANCELLED); a final result of another type than the request's own response is a
// DECODING_ERROR. Returns the final result's code (its outcome recorded as the session's error);
// the chain goes to *res whenever the final result arrived, error codes included (the caller
// releases it), else *res is null.
int ldap_finish(LDAP* ld, int msgid, timeval* timeout, LDAPMessage** res) noexcept;

// The controls of one message (its envelope's [0] element), in order; views into the message.
// LDAP_SUCCESS, or PARAM_ERROR for a null message.
int ldap_get_controls(LDAP* ld, const LDAPMessage* msg, std::vector<LDAPControl>* out) noexcept;

// An intermediate response (0x79, RFC 4511 4.13): its name and value, when sent. PARAM_ERROR for
// a message of another type.
int ldap_parse_intermediate(LDAP* ld, const LDAPMessage* msg, std::optional<std::string_view>* name,
                            std::optional<std::string_view>* value) noexcept;
char* ldap_get_dn(LDAP* ld, LDAPMessage* entry) noexcept;
char* ldap_first_attribute(LDAP* ld, LDAPMessage* entry, BerElement** cursor) noexcept;
char* ldap_next_attribute(LDAP* ld, LDAPMessage* entry, BerElement* cursor) noexcept;
// The values point into the message; the array is valid until ldap_value_free_len or until the
// message is released, whichever comes first.
berval** ldap_get_values_len(LDAP* ld, LDAPMessage* entry, const char* attr) noexcept;
void ldap_value_free_len(berval** values) noexcept;
char** ldap_get_values(LDAP* ld, LDAPMessage* entry, const char* attr) noexcept;
void ldap_value_free(char** values) noexcept;
void ldap_memfree(void* p) noexcept;

// ---- updates and compare ------------------------------------------------------------------------
int ldap_add(LDAP* ld, const char* dn, LDAPMod** attrs,
             LDAPControls controls = {}) noexcept;
int ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs,
               LDAPControls controls = {}) noexcept;
int ldap_modify(LDAP* ld, const char* dn, LDAPMod** mods,
                LDAPControls controls = {}) noexcept;
int ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods,
                  LDAPControls controls = {}) noexcept;
int ldap_delete(LDAP* ld, const char* dn,
                LDAPControls controls = {}) noexcept;
int ldap_delete_s(LDAP* ld, const char* dn,
                  LDAPControls controls = {}) noexcept;
int ldap_modrdn2(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn,
                 LDAPControls controls = {}) noexcept;
int ldap_modrdn2_s(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn,
                   LDAPControls controls = {}) noexcept;
int ldap_compare(LDAP* ld, const char* dn, const char* attr, const char* value,
                 LDAPControls controls = {}) noexcept;
int ldap_compare_s(LDAP* ld, const char* dn, const char* attr, const char* value,
                   LDAPControls controls = {}) noexcept;

// ---- cache --------------------------------------------------------------------------------------
int ldap_enable_cache(LDAP* ld, long timeout, long maxmem) noexcept;
void ldap_disable_cache(LDAP* ld) noexcept;
void ldap_set_cache_options(LDAP* ld, unsigned long opts) noexcept;
void ldap_destroy_cache(LDAP* ld) noexcept;
void ldap_flush_cache(LDAP* ld) noexcept;
void ldap_uncache_entry(LDAP* ld, const char* dn) noexcept;
void ldap_uncache_request(LDAP* ld, int msgid) noexcept;

// ---- user-friendly names ------------------------------------------------------------------------
LDAPFiltDesc* ldap_ufn_setfilter(LDAP* ld, const char* path) noexcept;
void ldap_ufn_setprefix(LDAP* ld, const char* prefix) noexcept;
int ldap_ufn_search_s(LDAP* ld, const char* ufn, char** attrs, int attrsonly, LDAPMessage** res) noexcept;

// ---- URLs and DNs -------------------------------------------------------------------------------
int ldap_is_ldap_url(const char* url) noexcept;
int ldap_url_search_st(LDAP* ld, const char* url, int attrsonly, timeval* timeout,
                       LDAPMessage** res) noexcept;
char* ldap_dn2ufn(const char* dn) noexcept;
char** ldap_explode_dn(const char* dn, int notypes) noexcept;

// ---- referrals ----------------------------------------------------------------------------------
void ldap_set_rebind_proc(LDAP* ld, LDAP_REBIND_PROC proc) noexcept;

// ---- SASL binds and extended operations ---------------------------------------------------------
// A SASL bind with Cyrus SASL on the session's connection, every step of it within this call:
// the cache is flushed, requests other threads start meanwhile go out after it, and a security
// layer the mechanism negotiates (DIGEST-MD5, GSSAPI) wraps all later traffic. Null texts are
// absent; GSSAPI takes its credentials from the Kerberos credential cache. The result code: the
// server's (INVALID_CREDENTIALS for a wrong password), AUTH_UNKNOWN when the SASL library cannot
// do the mechanism (its reason as the error text), PARAM_ERROR for a bad mechanism name or a
// credential the mechanism needs and was not given, LOCAL_ERROR when the mechanism failed on this
// side (a missing credential cache, a server whose proof does not check out), DECODING_ERROR for a
// challenge it cannot read. Copies of the password are wiped when the call returns.
// `options` (null: the defaults) bound the layer's strength, past what TLS gives: min_ssf and
// max_ssf -1 leave it open, which over TLS means no layer (the TLS cipher's strength is the
// external security factor), 0 forbids one. GSSAPI names the server by its canonical name,
// forward then reverse lookup, unless canonicalize is false (an address is always looked up).
struct LDAPSaslOptions {
    int min_ssf = -1;
    int max_ssf = -1;
    bool canonicalize = true;
    LDAPControls controls;  // sent on every step of the bind
    // When given, receives the server's final BindResponse (its refusal, or the success that
    // ended the bind; the caller releases it with ldap_msgfree), null when none came.
    LDAPMessage** response = nullptr;
};
int ldap_sasl_bind_s(LDAP* ld, const char* mechanism, const char* user, const char* password,
                     const char* authzid, const char* realm,
                     const LDAPSaslOptions* options = nullptr) noexcept;

// Who am I? (RFC 4532): the authorization identity, "dn:...", "u:..." or "" when anonymous.
int ldap_whoami_s(LDAP* ld, std::string* authzid, LDAPControls controls = {}) noexcept;
// Password Modify (RFC 3062); null bervals are absent. *generated holds the password the server
// made up, when it sent one (newpw absent).
int ldap_passwd_s(LDAP* ld, const berval* user, const berval* oldpw, const berval* newpw,
                  std::optional<std::string>* generated, LDAPControls controls = {}) noexcept;
// Any extended operation, named by its numeric OID; the response's name and value when it has
// them.
int ldap_extop_s(LDAP* ld, const char* oid, const berval* value,
                 std::optional<std::string>* name, std::optional<std::string>* value_out,
                 LDAPControls controls = {}) noexcept;

// The same three started without waiting: the message id, or -1 with the error set. Their
// answers (the chain ending with the ExtendedResponse, as ldap_result gives it) are read with the
// parse calls, which return the result code with the session's error state set from it.
int ldap_whoami(LDAP* ld, LDAPControls controls = {}) noexcept;
int ldap_passwd(LDAP* ld, const berval* user, const berval* oldpw, const berval* newpw,
                LDAPControls controls = {}) noexcept;
int ldap_extop(LDAP* ld, const char* oid, const berval* value,
               LDAPControls controls = {}) noexcept;
int ldap_parse_whoami(LDAP* ld, LDAPMessage* chain, std::string* authzid) noexcept;
int ldap_parse_passwd(LDAP* ld, LDAPMessage* chain, std::optional<std::string>* generated) noexcept;
int ldap_parse_extop(LDAP* ld, LDAPMessage* chain, std::optional<std::string>* name,
                     std::optional<std::string>* value) noexcept;

// ---- control values -----------------------------------------------------------------------------
// The values of the controls the library knows (the OIDs are in features/controls/oids.hpp), each
// one's BER in a file of its own under features/controls/. Encoders answer LDAP_SUCCESS with
// *out, else LDAP_PARAM_ERROR (LDAP_FILTER_ERROR for a filter that does not parse) with *why;
// decoders LDAP_SUCCESS, else LDAP_DECODING_ERROR with *why. ProxiedAuthz's value is the authzId
// itself; ManageDsaIT, the password policy request, DontUseCopy, Relax, SubtreeDelete,
// PermissiveModify and ShowDeleted have none.

// Server side sorting (RFC 2891): at least one key, each with an attribute.
struct LDAPSortKey {
    std::string_view attribute;
    std::string_view ordering_rule;  // empty: the attribute's own
    bool reverse = false;
};
int ldap_encode_sort_request(std::span<const LDAPSortKey> keys, std::string* out,
                             std::string* why) noexcept;
struct LDAPSortResult {
    int result = 0;
    std::optional<std::string> attribute;
};
int ldap_decode_sort_response(std::string_view value, LDAPSortResult* out,
                              std::string* why) noexcept;

// Virtual list view (draft-ietf-ldapext-ldapv3-vlv).
struct LDAPVlvRequest {
    int before = 0, after = 0;
    bool by_offset = true;  // byOffset (offset, count), else greaterThanOrEqual (assertion)
    int offset = 0, count = 0;
    std::string_view assertion;
    std::optional<std::string_view> context;
};
int ldap_encode_vlv_request(const LDAPVlvRequest& request, std::string* out,
                            std::string* why) noexcept;
struct LDAPVlvResponse {
    int target = 0, count = 0, result = 0;
    std::optional<std::string> context;
};
int ldap_decode_vlv_response(std::string_view value, LDAPVlvResponse* out,
                             std::string* why) noexcept;

// Assertion (RFC 4528): the filter, as a search's is written, encoded as a Filter.
int ldap_encode_assertion(std::string_view filter, std::string* out, std::string* why) noexcept;
// Matched values (RFC 3876): a ValuesReturnFilter, written as one simple filter item "(a=b)" or
// several one after another "(a=b)(c>=d)", each an equality, substring, >=, <=, presence, ~= or
// extensible match; and/or/not are not allowed in it.
int ldap_encode_matched_values(std::string_view filter, std::string* out,
                               std::string* why) noexcept;
// Pre-read and post-read (RFC 4527): the attributes to read (none: every user attribute).
int ldap_encode_attribute_selection(std::span<const std::string_view> attrs,
                                    std::string* out) noexcept;
struct LDAPReadEntry {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
};
int ldap_decode_read_entry(std::string_view value, LDAPReadEntry* out, std::string* why) noexcept;

// Paged results (RFC 2696).
int ldap_encode_paged_request(int size, std::string_view cookie, std::string* out) noexcept;
int ldap_decode_paged_response(std::string_view value, int* size, std::string* cookie,
                               std::string* why) noexcept;

// Password policy response (draft-behera-ldap-password-policy); -1: absent. The error numbers:
// 0 passwordExpired, 1 accountLocked, 2 changeAfterReset, 3 passwordModNotAllowed,
// 4 mustSupplyOldPassword, 5 insufficientPasswordQuality, 6 passwordTooShort, 7 passwordTooYoung,
// 8 passwordInHistory.
struct LDAPPasswordPolicy {
    int expires_in = -1;       // timeBeforeExpiration, seconds
    int grace_remaining = -1;  // graceAuthNsRemaining
    int error = -1;
};
int ldap_decode_password_policy(std::string_view value, LDAPPasswordPolicy* out,
                                std::string* why) noexcept;

// Active Directory's extended DN: SEQUENCE { INTEGER format }.
int ldap_encode_extended_dn(int format, std::string* out) noexcept;

// Content synchronization (RFC 4533). The request control's value: mode refreshOnly (1) or
// refreshAndPersist (3), the cookie when resuming (absent: from nothing), and reloadHint.
inline constexpr int LDAP_SYNC_REFRESH_ONLY = 1;
inline constexpr int LDAP_SYNC_REFRESH_AND_PERSIST = 3;
int ldap_encode_sync_request(int mode, std::optional<std::string_view> cookie, bool reload_hint,
                             std::string* out, std::string* why) noexcept;
// The state control of an entry (or of a reference): the decoded views point into `value`.
inline constexpr int LDAP_SYNC_PRESENT = 0;
inline constexpr int LDAP_SYNC_ADD = 1;
inline constexpr int LDAP_SYNC_MODIFY = 2;
inline constexpr int LDAP_SYNC_DELETE = 3;
struct LDAPSyncState {
    int state = LDAP_SYNC_PRESENT;
    std::string_view uuid;  // entryUUID, 16 bytes (anything else is refused as malformed)
    std::optional<std::string_view> cookie;
};
int ldap_decode_sync_state(std::string_view value, LDAPSyncState* out, std::string* why) noexcept;
// The done control of the final result of a refreshOnly search.
struct LDAPSyncDone {
    std::optional<std::string_view> cookie;
    bool refresh_deletes = false;
};
int ldap_decode_sync_done(std::string_view value, LDAPSyncDone* out, std::string* why) noexcept;
// The value of a syncInfo intermediate response (its name LDAP_SYNC_INFO): one of its four forms,
// with the defaults of RFC 4533 2.5 filled in (refreshDone TRUE, refreshDeletes FALSE). Each UUID
// of a syncIdSet is 16 bytes.
enum class LDAPSyncInfoKind { kNewCookie, kRefreshDelete, kRefreshPresent, kIdSet };
struct LDAPSyncInfo {
    LDAPSyncInfoKind kind = LDAPSyncInfoKind::kNewCookie;
    std::optional<std::string_view> cookie;  // always present for kNewCookie
    bool refresh_done = true;                // kRefreshDelete, kRefreshPresent
    bool refresh_deletes = false;            // kIdSet
    std::vector<std::string_view> uuids;     // kIdSet
};
int ldap_decode_sync_info(std::string_view value, LDAPSyncInfo* out, std::string* why) noexcept;

// Persistent search (draft-ietf-ldapext-psearch): the change types asked for (an OR of the
// LDAP_CHANGE_* bits, at least one), changesOnly and returnECs.
inline constexpr int LDAP_CHANGE_ADD = 1;
inline constexpr int LDAP_CHANGE_DELETE = 2;
inline constexpr int LDAP_CHANGE_MODIFY = 4;
inline constexpr int LDAP_CHANGE_MODDN = 8;
int ldap_encode_persistent_search(int change_types, bool changes_only, bool return_ecs,
                                  std::string* out, std::string* why) noexcept;
// The entry change notification control of an entry: one LDAP_CHANGE_* value, the previous DN
// (sent for a moddn only), the change number when sent. Views into `value`.
struct LDAPEntryChange {
    int change_type = LDAP_CHANGE_ADD;
    std::optional<std::string_view> previous_dn;
    std::optional<long long> change_number;
};
int ldap_decode_entry_change(std::string_view value, LDAPEntryChange* out,
                             std::string* why) noexcept;

// Cancel (RFC 3909): asks the server to end request `msgid` (its own answer then ends with
// CANCELED). ldap_cancel starts it (the message id of the Cancel, or -1 with the error set; its
// answer is read with ldap_parse_extop); ldap_cancel_s waits for the Cancel's answer and returns
// its code (CANCELED's partners: NO_SUCH_OPERATION, TOO_LATE, CANNOT_CANCEL; PROTOCOL_ERROR or
// another refusal from a server that does not offer it).
int ldap_cancel(LDAP* ld, int msgid, LDAPControls controls = {}) noexcept;
int ldap_cancel_s(LDAP* ld, int msgid, LDAPControls controls = {}) noexcept;
// Asks that closing the cursor end a search still running with Cancel rather than an abandon
// (for a search that does not end by itself: a refreshAndPersist or persistent search). A
// blocking close then sends Cancel and waits, within the cursor's timeout or 5 s, for its answer
// and for the search's final result (dropped); a server that refuses the Cancel, or a wait past
// the bound, gets an abandon. On a session an event loop collects (ldap_pump), the close never
// waits and abandons, as before: the loop sends the Cancel itself first when it can wait.
void ldap_cursor_end_with_cancel(LDAPSearchCursor* cursor) noexcept;

// ---- what a host that logs needs ----------------------------------------------------------------
// Protocol tracing: while on, each message sent or received on the session's connections is kept
// as one line of text ("#3 searchRequest base=dc=example,dc=com scope=sub filter=(cn=x)
// attrs=[cn]"), bind passwords, SASL credentials, extended operations' values and password
// attributes' values shown as "***", until ldap_take_trace takes them. Off by default, it costs a
// flag test per message.
void ldap_set_trace(LDAP* ld, int on) noexcept;
// Appends the lines kept since the last call to *lines, oldest first.
void ldap_take_trace(LDAP* ld, std::vector<LDAPTraceLine>* lines) noexcept;
// The message id of the last request that the calling thread started on this session, forgotten
// as it is read: 0 when it started none since (a call that failed before sending).
int ldap_take_last_msgid(LDAP* ld) noexcept;
// A received message's id (0 for null).
int ldap_msgid(const LDAPMessage* msg) noexcept;
// Where the session's first connection goes, as a URL ("ldap://host:port", "ldaps://host:port",
// "ldapi://path"): 0 with *url set, -1 on failure.
int ldap_get_endpoint(LDAP* ld, std::string* url) noexcept;
// A filter as a trace shows it, password attributes' values masked: 0 with *text set, -1 when it
// does not parse.
int ldap_filter_for_log(const char* filter, std::string* text) noexcept;
