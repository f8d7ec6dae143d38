// The programming interface of api.hpp over the session, protocol and transport layers.
#include "api.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "syntax/dn.hpp"
#include "syntax/text.hpp"
#include "wire/describe.hpp"
#include "wire/protocol.hpp"
#include "syntax/filter.hpp"
#include "features/cursor.hpp"
#include "features/pump.hpp"
#include "features/referral.hpp"
#include "features/stream.hpp"
#include "features/ufn.hpp"
#include "session/guard.hpp"
#include "session/session.hpp"
#include "syntax/url.hpp"

using namespace ldapc;

namespace {


// A null C string becomes an empty view, so callers that go through here treat null and "" alike.
std::string_view text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// The copy comes from malloc, so it is released with free, as ldap_memfree and ldap_value_free do.
// Null means that memory ran out. Bytes after an embedded NUL are copied too, though a C reader
// stops at the first one.
char* copy_text(std::string_view s) {
    auto* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}

// A request's own controls as the envelope's [0] element, encoded once when the call starts. A
// request without any costs nothing here: the encoder stays empty and unallocated. A bind's are
// held as a secret, wiped with the rest of it.
class RequestControls {
public:
    // The choice made here also decides how the list built in encode is held, so no copy of a
    // secret request's controls is held as plain.
    explicit RequestControls(bool secret)
        : enc_(secret ? ber::Holds::kSecret : ber::Holds::kPlain) {}

    // False with the session's error set (PARAM_ERROR) for a control that cannot be sent.
    bool encode(LDAP* ld, LDAPControls controls) {
        // Returns before anything is written, so element() gives null and the request goes out
        // with no controls element at all.
        if (controls.empty()) return true;
        ber::Encoder list(enc_.secret() ? ber::Holds::kSecret : ber::Holds::kPlain);
        for (const LDAPControl& c : controls) {
            // Controls before a bad one are already in the local list, but that list is dropped
            // here. The member encoder is written only after the loop, so a refusal leaves it
            // empty.
            if (!is_numericoid(c.oid)) {
                set_error(ld, LDAP_PARAM_ERROR, "a control is named by a numeric OID: \"" +
                                                    std::string(c.oid) + "\"");
                return false;
            }
            Control one{c.oid, c.critical, c.value};
            std::string why;
            encode_control_list(list, {&one, 1}, why);
        }
        // The Control elements are collected first and wrapped as a whole, since the wrapper's
        // length depends on all of them.
        wrap_controls(enc_, list.bytes());
        return true;
    }
    // What send_request takes: null when there are none.
    const std::vector<uint8_t>* element() const { return enc_.size() ? &enc_.bytes() : nullptr; }

private:
    // element() points into this encoder, so the object must live until the request has been sent.
    ber::Encoder enc_;
};

// Encodes with `encode` and sends, with the request's controls; -1 with the error set when either
// fails.
template <typename Encode>
int start(LDAP* ld, uint8_t op, CacheUse cache, LDAPControls controls, Encode&& encode) {
    // Without a session there is nowhere to record an error, so -1 is the only sign.
    if (!ld) return -1;
    // A bind holds a password.
    ber::Encoder enc(op == kBindRequest ? ber::Holds::kSecret : ber::Holds::kPlain);
    std::string why;
    if (!encode(enc, why)) {
        // A reason text means that an argument was refused, which is a PARAM_ERROR. A failure
        // without a reason is reported as an encoding error.
        set_error(ld, why.empty() ? LDAP_ENCODING_ERROR : LDAP_PARAM_ERROR, why);
        return -1;
    }
    // Follows the same condition as the encoder above: the controls of a bind are held as a
    // secret, those of other requests are not.
    RequestControls encoded(op == kBindRequest);
    if (!encoded.encode(ld, controls)) return -1;
    // Both the operation and its controls are locals that stay alive until this call returns.
    return send_request(ld, op, enc, cache, encoded.element());
}

// Start call plus the wait for its whole answer.
template <typename Start>
int run(LDAP* ld, const Deadline& deadline, LDAPMessage** res, Start&& start_call) {
    // Cleared before anything can fail, so the caller never finds an old pointer there after an
    // error.
    if (res) *res = nullptr;
    if (!ld) return LDAP_PARAM_ERROR;
    int msgid = start_call();
    // A start call answers only -1; the code behind it is read from the error state of this
    // thread, where the failed call left it.
    if (msgid < 0) return thread_error_state(ld).code;
    return finish_request(ld, msgid, deadline, res);
}

// The views of one call's arguments, for as long as the call: on the stack when there are few, so
// that the usual request costs no allocation for them. Filled once, in order, up to the count
// given at the start.
template <typename T, size_t kOnStack>
class CallViews {
    // The items are made by placement new and no destructor is ever run for them, which is only
    // right for types that have nothing to destroy.
    static_assert(std::is_trivially_destructible_v<T>);

public:
    explicit CallViews(size_t n) {
        // The count decides once where the items live. With room for 32 on the stack, 32 items
        // stay there and 33 go to the heap.
        if (n > kOnStack) {
            // The storage is left uninitialized, because push constructs each item before view()
            // can show it.
            heap_ = std::make_unique_for_overwrite<T[]>(n);
            items_ = heap_.get();
        } else {
            items_ = reinterpret_cast<T*>(stack_);
        }
    }
    // A copy would keep pointing at the stack buffer of the object it was copied from.
    CallViews(const CallViews&) = delete;
    CallViews& operator=(const CallViews&) = delete;

    // There is no bounds check: the count given to the constructor must cover every push. The
    // storage never moves, so returned references and earlier views stay valid while more items
    // are added.
    T& push(const T& item) { return *::new (static_cast<void*>(items_ + size_++)) T(item); }
    size_t size() const { return size_; }
    std::span<const T> view() const { return {items_, size_}; }

private:
    // Raw bytes, aligned for T, so that unused places cost no construction.
    alignas(T) unsigned char stack_[kOnStack * sizeof(T)];
    std::unique_ptr<T[]> heap_;
    T* items_ = nullptr;
    size_t size_ = 0;
};

// Counts up to the terminating null; a null array counts as empty.
size_t count_names(char** names) {
    size_t n = 0;
    for (char** p = names; p && *p; ++p) ++n;
    return n;
}

// An LDAPMod list as the encoders take it: views of every value, in one array, and the
// modifications pointing into it. Nothing of the caller's is copied.
class ModViews {
public:
    // Both arrays get their exact size from a first walk over the list, because neither can grow
    // while the second walk fills it. A null list gives no modifications.
    explicit ModViews(LDAPMod** list) : values_(count_values(list)), mods_(count_mods(list)) {
        for (LDAPMod** m = list; m && *m; ++m) {
            // Where this modification's values begin in the shared array. If the first has two
            // values and the second three, the second starts at 2 and takes items 2 to 4.
            const size_t first = values_.size();
            // The flag tells which of the two value arrays is in use. Values in bervals carry
            // their length and may hold NUL bytes; plain strings end at their first NUL.
            if ((*m)->mod_op & LDAP_MOD_BVALUES) {
                for (berval** v = (*m)->mod_bvalues; v && *v; ++v)
                    values_.push({(*v)->bv_val, (*v)->bv_len});
            } else {
                for (char** v = (*m)->mod_values; v && *v; ++v) values_.push(*v);
            }
            Modification& mod = mods_.push({});
            // The flag only describes the caller's memory layout, so it is taken off before the
            // operation reaches the encoder.
            mod.op = (*m)->mod_op & ~LDAP_MOD_BVALUES;
            mod.type = text((*m)->mod_type);
            // The subspan runs to the current end of the array, so it must be taken after this
            // modification's values are pushed and before the next one's.
            mod.values = values_.view().subspan(first);
        }
    }
    std::span<const Modification> mods() const { return mods_.view(); }

private:
    static size_t count_mods(LDAPMod** list) {
        size_t n = 0;
        for (LDAPMod** m = list; m && *m; ++m) ++n;
        return n;
    }
    // Must choose between the two arrays and stop at the same nulls as the constructor does. A
    // smaller count than it pushes would write past the storage.
    static size_t count_values(LDAPMod** list) {
        size_t n = 0;
        for (LDAPMod** m = list; m && *m; ++m) {
            if ((*m)->mod_op & LDAP_MOD_BVALUES) {
                for (berval** v = (*m)->mod_bvalues; v && *v; ++v) ++n;
            } else {
                n += count_names((*m)->mod_values);
            }
        }
        return n;
    }

    // The modifications hold spans into this array, so the whole object has to outlive any use of
    // mods().
    CallViews<std::string_view, 32> values_;
    CallViews<Modification, 16> mods_;
};

}  // namespace

// ---- sessions -----------------------------------------------------------------------------------

LDAP* ldap_open(const char* host, int port) noexcept {
    return ldap_open_st(host, port, nullptr);
}

LDAP* ldap_open_st(const char* host, int port, timeval* timeout) noexcept {
    return ldap_open_target(host, port, nullptr, timeout);
}

namespace {

// An open target: the host list, or LDAP URLs with nothing past the host part. False with `why`.
bool parse_target(std::string_view target, int port, std::vector<Endpoint>& out, std::string& why) {
    size_t i = 0;
    while (i < target.size()) {
        while (i < target.size() && ascii::is_blank(target[i])) ++i;
        size_t start = i;
        while (i < target.size() && !ascii::is_blank(target[i])) ++i;
        std::string_view item = target.substr(start, i - start);
        // Blanks at the end of the target leave an empty last item, which is not a host.
        if (item.empty()) continue;
        size_t scheme_end = item.find("://");
        // Without "://" the item is read as a host list. A port of 0 or less means that the
        // default LDAP port applies where the item names none.
        if (scheme_end == std::string_view::npos) {
            for (Endpoint& ep : parse_host_list(item, port > 0 ? port : LDAP_PORT))
                out.push_back(std::move(ep));
            continue;
        }
        std::string_view rest = item.substr(scheme_end + 3);
        size_t path = rest.find_first_of("/?");
        if (path != std::string_view::npos && rest.substr(path) != "/") {
            why = "a URL to open names a server only, without a DN or anything after it: " +
                  std::string(item);
            return false;
        }
        LdapUrl url;
        if (parse_url(item, url, why) != kUrlOk) {
            why = "bad LDAP URL " + std::string(item) + ": " + why;
            return false;
        }
        // The caller's port goes along with the parsed URL, for endpoint_of to settle the port of
        // the endpoint.
        out.push_back(endpoint_of(url, port));
    }
    // A null, empty or blank target means the local host.
    if (out.empty()) out.push_back({"localhost", port > 0 ? port : LDAP_PORT});
    return true;
}

// Each thread has its own record, so a failed open in one thread does not replace what another is
// about to read.
thread_local LDAPOpenError open_failure;

// Records the failure and gives the null to return, so that a caller can report and leave in one
// statement. errno is set last, after the string moves, so nothing here can change it again.
LDAP* open_failed(LdapOpenFailure kind, int err, std::string text, std::string file = {}) {
    open_failure = {kind, err, std::move(text), std::move(file)};
    errno = err;
    return nullptr;
}

}  // namespace

LDAP* ldap_open_target(const char* target, int port, const LDAPTLSOptions* tls,
                       timeval* timeout) noexcept {
    // No session exists yet to hold an error, hence the null for the guard; failures go to the
    // thread's record instead.
    return guarded(nullptr, static_cast<LDAP*>(nullptr), [&]() -> LDAP* {
        // Forgets the failure of an earlier open, so that what is read afterwards belongs to this
        // call.
        open_failure = {};
        // Taken once, before any work, and shared by every endpoint. Five seconds for three hosts
        // means five seconds in all, not five for each.
        Deadline deadline = deadline_after(timeout);
        std::vector<Endpoint> endpoints;
        std::string why;
        if (!parse_target(text(target), port, endpoints, why))
            return open_failed(LdapOpenFailure::kTarget, EINVAL, why);

        TlsSettings settings;
        if (tls) {
            settings.cafile = text(tls->cafile);
            settings.certfile = text(tls->certfile);
            settings.keyfile = text(tls->keyfile);
            settings.verify = tls->verify != 0;
            settings.server_name = text(tls->server_name);
        }
        // Files are read before any connection is made; the context is made now when it will
        // serve at once, else when StartTLS or a referral first needs it.
        std::shared_ptr<const TlsContext> context;
        bool tls_now = std::any_of(endpoints.begin(), endpoints.end(),
                                   [](const Endpoint& ep) { return ep.tls; });
        // Naming any file is enough to build the context now, even when all endpoints are in the
        // clear. A wrong path then fails the open itself and not a later StartTLS.
        if (tls_now || !settings.cafile.empty() || !settings.certfile.empty() ||
            !settings.keyfile.empty()) {
            std::string file;
            int err = 0;
            context = TlsContext::make(settings, why, file, err);
            // Not every failure comes with an error number; EINVAL stands in so that errno is not
            // left at 0.
            if (!context) return open_failed(LdapOpenFailure::kFile, err ? err : EINVAL, why, file);
        }

        // What is reported when no endpoint works. Each failed try overwrites it, so the caller
        // sees the failure of the last endpoint that was tried.
        LDAPOpenError last{LdapOpenFailure::kConnect, ECONNREFUSED, {}, {}};
        for (const Endpoint& ep : endpoints) {
            // Removes the reason of the previous endpoint, which would otherwise be reported for
            // this one.
            why.clear();
            SetupFailure failed;
            std::unique_ptr<Connection> conn = connect_endpoint(
                ep, [&](std::string&) { return context; }, deadline, failed, why);
            if (!conn && failed.at_connect) {
                // The connection itself failed, so the next endpoint may still answer. Only a
                // used-up deadline or an interruption ends the search, because those hold for the
                // remaining endpoints as well.
                last = {LdapOpenFailure::kConnect, failed.err, why, {}};
                if (failed.err == EINTR || failed.err == ETIMEDOUT) break;  // no time left
                continue;
            }
            if (!conn) {
                // Connected, but the setup after it failed. A timeout and a cancellation map to
                // their own errno values and stop the loop; anything else becomes EPROTO, is
                // reported as a TLS failure with its reason, and lets the next endpoint be tried.
                int code = failed.code;
                int err = code == LDAP_TIMEOUT         ? ETIMEDOUT
                          : code == LDAP_USER_CANCELLED ? EINTR
                                                        : EPROTO;
                last = {err == EPROTO ? LdapOpenFailure::kTls : LdapOpenFailure::kConnect, err,
                        err == EPROTO ? why : std::string(), {}};
                if (err != EPROTO) break;
                continue;
            }
            // The session follows referrals, and keeps the UFN settings, through the layers above.
            SessionHooks hooks;
            hooks.follow_referral = &follow_referral;
            hooks.attached = new_ufn_state();
            // The settings and the context are moved into the session here, so the loop cannot go
            // on to another endpoint after this point: both outcomes below leave the function.
            LDAP* ld = new_session(std::move(conn), std::move(settings), std::move(context),
                                   std::move(hooks));
            if (!ld) return open_failed(LdapOpenFailure::kConnect, errno, "cannot create a session");
            // The open's timeout stays with the session as its setup timeout. 2 seconds and 500000
            // microseconds become 2.5 seconds in the clock's own units; a null or negative timeout
            // leaves the session's default.
            if (timeout && timeout->tv_sec >= 0 && timeout->tv_usec >= 0) {
                ld->setup_timeout = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::seconds(timeout->tv_sec) +
                    std::chrono::microseconds(timeout->tv_usec));
            }
            return ld;
        }
        return open_failed(last.kind, last.err, last.text, last.file);
    });
}

// Returning the record copies its strings, which can run out of memory. Since the function must
// not throw, that case is answered with a record made of empty strings and ENOMEM.
LDAPOpenError ldap_open_failure() noexcept {
    try {
        return open_failure;
    } catch (...) {
        return {LdapOpenFailure::kConnect, ENOMEM, {}, {}};
    }
}

// The pointer leads into this thread's record. It holds until the thread opens again, because
// every open clears the record first.
const char* ldap_open_error() noexcept {
    return open_failure.text.c_str();
}

int ldap_unbind(LDAP* ld) noexcept {
    return guarded(ld, -1, [&]() -> int {
        if (!ld) return -1;
        // The unbind comes before the release, since giving up the last reference destroys the
        // session. Other holders, such as an open cursor, keep the object alive beyond this call.
        int rc = unbind_session(ld);
        ldap_session_release(ld);
        return rc;
    });
}

int ldap_session_inherited(LDAP* ld) noexcept {
    // A null session counts as not inherited. For an inherited one the refusal is recorded as
    // well, so the caller need only leave when the answer is 1.
    if (!ld || !inherited(ld)) return 0;
    refuse_inherited(ld);
    return 1;
}

// The session must not be null, and the caller must already hold a reference. That is why relaxed
// order is enough: the object cannot go away during the call.
void ldap_session_retain(LDAP* ld) noexcept {
    ld->refs.fetch_add(1, std::memory_order_relaxed);
}

void ldap_session_release(LDAP* ld) noexcept {
    guarded_void(ld, [&] {
        // fetch_sub gives the count before the subtraction, so 1 marks the last holder. The
        // acquire and release order makes the writes of all earlier holders visible to the thread
        // that destroys the session.
        if (ld->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // An inherited session is given up through its own path and does not reach the
            // destructor below.
            if (inherited(ld)) {
                forsake_inherited(ld);
                return;
            }
            // Takes ownership only to destroy the session at the end of this block.
            std::unique_ptr<LDAP> owned(ld);
        }
    });
}

namespace {
// The fields are atomics, so they can be read and set while other threads use the session. With no
// default label, a compiler can warn when a new enumerator is not handled; version leaves the
// switch and is returned below it.
std::atomic<int>& field_of(LDAP* ld, LdapField field) {
    switch (field) {
        case LdapField::lberoptions: return ld->lberoptions;
        case LdapField::deref: return ld->deref;
        case LdapField::timelimit: return ld->timelimit;
        case LdapField::sizelimit: return ld->sizelimit;
        case LdapField::refhoplimit: return ld->refhoplimit;
        case LdapField::options: return ld->options;
        case LdapField::version: break;
    }
    return ld->version;
}
}  // namespace

// The session must not be null, here and in the setter.
int ldap_get_field(LDAP* ld, LdapField field) noexcept {
    return field_of(ld, field).load();
}

void ldap_set_field(LDAP* ld, LdapField field, int value) noexcept {
    // This field keeps only the range of a signed char: 255 is stored as -1 and 200 as -56. A
    // later read gives the narrowed value.
    if (field == LdapField::lberoptions) value = static_cast<signed char>(value);
    field_of(ld, field).store(value);
}

int ldap_set_session_options(LDAP* ld, const LDAPSessionOptions& options) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    return guarded_code(ld, [&]() -> int {
        const std::optional<timeval>& limit = options.op_timeout;
        // Everything is checked before anything is applied, so a refused call leaves the session's
        // options as they were.
        if (options.max_outstanding < 0 || options.keepalive < 0 ||
            (limit && (limit->tv_sec < 0 || limit->tv_usec < 0))) {
            set_error(ld, LDAP_PARAM_ERROR, "session options cannot be negative");
            return LDAP_PARAM_ERROR;
        }
        // -1 stands for no limit, and stays when none was given or when it is too long. 2 seconds
        // and 500000 microseconds become 2500000.
        int64_t us = -1;
        if (limit) {
            // Past 2^31-1 seconds a timeout means no limit, as everywhere else.
            if (limit->tv_sec <= INT32_MAX)
                us = int64_t{limit->tv_sec} * 1000000 + limit->tv_usec;
        }
        configure_session(ld, options.max_outstanding, us, options.keepalive);
        return LDAP_SUCCESS;
    });
}

LDAPErrorState ldap_get_error_state(LDAP* ld) noexcept {
    // Copying the error state can itself run out of memory; the caller then gets a state that says
    // just that.
    return guarded(ld, LDAPErrorState{LDAP_NO_MEMORY}, [&]() -> LDAPErrorState {
        return session_error(ld);
    });
}

// The last error of the calling thread on this session, which the start calls leave behind when
// they answer -1.
LDAPErrorState ldap_get_thread_error(LDAP* ld) noexcept {
    return thread_error_state(ld);
}

// The pointer is stored as given; the session must not be null here or in the getter.
void ldap_set_user_data(LDAP* ld, void* data) noexcept {
    ld->user_data = data;
}
void* ldap_get_user_data(LDAP* ld) noexcept {
    return ld->user_data;
}

// ---- TLS ----------------------------------------------------------------------------------------

int ldap_start_tls_s(LDAP* ld) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    return guarded_code(ld, [&]() -> int {
        // Answers cached over the clear connection are not served over the protected one.
        cache_flush(ld);
        return start_tls(ld, setup_deadline(ld, op_deadline(ld)));
    });
}

// Three answers: -1 for a missing argument or a failure, 0 when the connection has no TLS details,
// with the caller's structure left untouched, and 1 when it has been filled in.
int ldap_tls_info(LDAP* ld, LDAPTLSInfo* info) noexcept {
    if (!ld || !info) return -1;
    return guarded(ld, -1, [&]() -> int {
        TlsDetails details;
        if (!tls_details(ld, details)) return 0;
        info->version = std::move(details.version);
        info->cipher = std::move(details.cipher);
        info->peer = std::move(details.peer);
        info->verified = details.verified;
        info->resumed = details.resumed;
        return 1;
    });
}

// ---- binds --------------------------------------------------------------------------------------

int ldap_bind(LDAP* ld, const char* who, const char* cred, int method,
              LDAPControls controls) noexcept {
    return guarded(ld, -1, [&]() -> int {
        // Checked before the cache is flushed, so a refused method costs the session nothing. A
        // null session passes through to start, which answers -1.
        if (ld && method != LDAP_AUTH_SIMPLE) {
            set_error(ld, LDAP_AUTH_UNKNOWN, "only simple authentication is supported");
            return -1;
        }
        // Answers cached under one identity are not served to another.
        if (ld) cache_flush(ld);
        // A null name or password is sent as an empty one. The protocol version is read at this
        // moment, so a version set earlier through the field call takes effect here.
        return start(ld, kBindRequest, {}, controls, [&](ber::Encoder& e, std::string& why) {
            return encode_bind(e, ld->version.load(), text(who), text(cred), method, why);
        });
    });
}

int ldap_bind_s(LDAP* ld, const char* who, const char* cred, int method,
                LDAPControls controls) noexcept {
    return guarded_code(ld, [&]() -> int {
        // No deadline is passed and no result pointer, so the caller gets only the code.
        return run(ld, std::nullopt, nullptr,
                   [&] { return ldap_bind(ld, who, cred, method, controls); });
    });
}

int ldap_simple_bind(LDAP* ld, const char* who, const char* passwd,
                     LDAPControls controls) noexcept {
    return ldap_bind(ld, who, passwd, LDAP_AUTH_SIMPLE, controls);
}

int ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd,
                       LDAPControls controls) noexcept {
    return ldap_bind_s(ld, who, passwd, LDAP_AUTH_SIMPLE, controls);
}

// ---- search and results -------------------------------------------------------------------------

namespace {

// Encodes a search with the session's limits; false with the session's error set.
bool encode_session_search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                           int attrsonly, ber::Encoder& enc) {
    // The limits are copied into the request at this point. Changing a session field later does
    // not alter a search that is already encoded.
    SearchArgs args;
    args.base = text(base);
    args.scope = scope;
    args.deref = ld->deref.load();
    args.sizelimit = ld->sizelimit.load();
    args.timelimit = ld->timelimit.load();
    args.attrsonly = attrsonly != 0;
    // args only views these names, so the object must stay in scope until encode_search has
    // returned. Up to 16 names need no allocation.
    CallViews<std::string_view, 16> names(count_names(attrs));
    for (char** a = attrs; a && *a; ++a) names.push(*a);
    args.attrs = names.view();
    std::string why;
    if (encode_search(enc, args, text(filter), why)) return true;
    // The encoder gives only a reason text, so the code is worked out here: a scope outside base
    // to subtree is a parameter error, and any other refusal is put down to the filter.
    bool bad_scope = scope < LDAP_SCOPE_BASE || scope > LDAP_SCOPE_SUBTREE;
    set_error(ld, bad_scope ? LDAP_PARAM_ERROR : LDAP_FILTER_ERROR, why);
    return false;
}

}  // namespace

int ldap_search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                int attrsonly, LDAPControls controls) noexcept {
    return guarded(ld, -1, [&]() -> int {
        if (!ld) return -1;
        ber::Encoder enc;
        // Does not go through start(), which would report every refusal as a parameter error; the
        // search encoder has already set the more exact code.
        if (!encode_session_search(ld, base, scope, filter, attrs, attrsonly, enc)) return -1;
        RequestControls encoded(false);
        if (!encoded.encode(ld, controls)) return -1;
        // The base goes along with the cache mark, so a cached answer can be tied to the name it
        // was asked for.
        return send_request(ld, kSearchRequest, enc, {CacheUse::kCacheable, text(base)},
                            encoded.element());
    });
}

LDAPSearchCursor* ldap_search_cursor(LDAP* ld, const char* base, int scope, const char* filter,
                                     char** attrs, int attrsonly, int page_size,
                                     timeval* timeout, LDAPControls controls) noexcept {
    if (!ld) return nullptr;
    return guarded(ld, static_cast<LDAPSearchCursor*>(nullptr), [&]() -> LDAPSearchCursor* {
        if (page_size < 0) {
            set_error(ld, LDAP_PARAM_ERROR, "a page size cannot be negative");
            return nullptr;
        }
        // Refused only when paging is on, as each page then adds its own control and the request
        // would carry two. With a page size of 0 the caller may send that control and do the
        // paging alone.
        if (page_size > 0) {
            for (const LDAPControl& c : controls) {
                if (c.oid == kPagedResultsOid) {
                    set_error(ld, LDAP_PARAM_ERROR,
                              "a paged search makes its own paged results control");
                    return nullptr;
                }
            }
        }
        ber::Encoder enc;
        if (!encode_session_search(ld, base, scope, filter, attrs, attrsonly, enc)) return nullptr;
        auto cursor = std::make_unique<LDAPSearchCursor>();
        if (!controls.empty()) {
            // Kept as Control elements, to join the paged results control of each page.
            RequestControls encoded(false);
            if (!encoded.encode(ld, controls)) return nullptr;
            // Strips the outer [0] header and keeps only the Control elements inside, because each
            // page wraps them anew together with its own control. The list was not empty, so
            // element() is not null here.
            ber::Reader whole(encoded.element()->data(), encoded.element()->size());
            ber::Element list;
            whole.next(list);
            cursor->controls.assign(list.data, list.data + list.len);
        }
        // Takes the encoded search out of the encoder, so that the cursor can send it again for
        // later pages.
        cursor->request = enc.take();
        cursor->page_size = page_size;
        if (timeout) cursor->timeout = *timeout;
        cursor->ld = ld;
        // The cursor keeps a reference of its own, so the session outlives it even if the
        // application unbinds first. It is taken before the start, and the failure path below has
        // to give it back.
        ldap_session_retain(ld);
        if (!start_cursor(*cursor)) {
            // Only the reference needs releasing; the cursor itself goes with its unique_ptr.
            ldap_session_release(ld);
            return nullptr;
        }
        // From here the caller owns the cursor and ends it with ldap_cursor_close.
        return cursor.release();
    });
}

namespace {

// One call on a cursor: the cursor lives until the call leaves, whatever a close from another
// thread does meanwhile, and the call takes its turn among the threads inside.
template <typename Step>
int cursor_call(LDAPSearchCursor* cursor, Step step) {
    LDAP* ld = cursor->ld;
    try {
        // Stands outside the guarded part, since a call that failed to enter must not run
        // leave_cursor below.
        enter_cursor(*cursor);
    } catch (...) {
        return -1;
    }
    int rc = guarded(ld, -1, [&]() -> int {
        // The closed check comes after the lock, so a call that waited for its turn sees a close
        // that happened meanwhile.
        std::lock_guard<std::mutex> turn(cursor->steps);
        if (cursor_closed(*cursor)) {
            set_error(ld, LDAP_USER_CANCELLED, std::string("the search was closed"));
            return -1;
        }
        return step();
    });
    // Reached after exceptions too, because guarded turns them into -1. The turn has been given up
    // by now, and the cursor may go away in this call, so only the local result is used after it.
    leave_cursor(cursor);
    return rc;
}

}  // namespace

int ldap_cursor_next(LDAPSearchCursor* cursor, LDAPMessage** batch) noexcept {
    // Cleared even when the cursor is missing, so the caller never reads an old batch after -1.
    if (batch) *batch = nullptr;
    if (!cursor || !batch) return -1;
    return cursor_call(cursor, [&] { return cursor_next(*cursor, batch); });
}

int ldap_cursor_due(LDAPSearchCursor* cursor) noexcept {
    if (!cursor) return -1;
    return cursor_call(cursor, [&] { return cursor_due(*cursor); });
}

int ldap_cursor_ahead(LDAPSearchCursor* cursor) noexcept {
    if (!cursor) return 0;
    int rc = cursor_call(cursor, [&] { return cursor_ask_ahead(*cursor); });
    // Answers 0 in place of an error, for instance when the cursor was closed, so a caller here
    // sees no negative value.
    return rc < 0 ? 0 : rc;
}

int ldap_cursor_feed(LDAPSearchCursor* cursor, LDAPMessage* chain, int failure,
                     LDAPMessage** batch) noexcept {
    if (batch) *batch = nullptr;
    if (!cursor || !batch) {
        // The chain belongs to this call whatever happens, so it is freed even when the arguments
        // are refused.
        free_chain(chain);
        return -1;
    }
    int rc = cursor_call(cursor, [&] {
        // Sets the outer pointer to null at the moment the chain is taken. That way the free after
        // the call finds only a chain this step never reached, and nothing is freed twice.
        LDAPMessage* taken = std::exchange(chain, nullptr);
        if (!failure) return cursor_feed(*cursor, taken, batch);
        // With a failure code the messages are of no use. The cursor is marked as finished with no
        // request outstanding, and the code becomes the session's error.
        free_chain(taken);
        cursor->msgid = 0;
        cursor->finished = true;
        set_error(cursor->ld, failure);
        return -1;
    });
    free_chain(chain);  // not taken: the cursor was closed
    return rc;
}

void ldap_cursor_cancel(LDAPSearchCursor* cursor) noexcept {
    if (!cursor) return;
    // Does not go through cursor_call and so does not wait for a turn. It can therefore reach a
    // cursor while another thread is inside a step and holds the lock.
    guarded_void(cursor->ld, [&] { cancel_cursor(*cursor); });
}

int ldap_cursor_controls(LDAPSearchCursor* cursor, std::vector<LDAPControl>* out) noexcept {
    if (!cursor || !out) return LDAP_PARAM_ERROR;
    out->clear();
    int rc = cursor_call(cursor, [&]() -> int {
        // Before the search has ended there is no final result, and the answer is success with an
        // empty list. The controls are views into that result, so they hold only as long as the
        // cursor keeps it.
        if (!cursor->final_result) return LDAP_SUCCESS;
        return ldap_get_controls(cursor->ld, cursor->final_result.get(), out);
    });
    // This call answers with LDAP codes, so the -1 of a closed cursor or a failed call is turned
    // into one.
    return rc < 0 ? LDAP_LOCAL_ERROR : rc;
}

void ldap_cursor_end_with_cancel(LDAPSearchCursor* cursor) noexcept {
    // Only sets a flag on the cursor; nothing is sent by this call.
    if (cursor) cursor->end_with_cancel.store(true);
}

void ldap_cursor_close(LDAPSearchCursor* cursor) noexcept {
    if (cursor) close_handle(cursor);
}

int ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                   int attrsonly, timeval* timeout, LDAPMessage** res,
                   LDAPControls controls) noexcept {
    return guarded_code(ld, [&]() -> int {
        // Fixed before the request is encoded and sent, so that time counts against the timeout
        // too.
        Deadline deadline = deadline_after(timeout);
        return run(ld, deadline, res,
                   [&] { return ldap_search(ld, base, scope, filter, attrs, attrsonly, controls); });
    });
}

int ldap_search_stream(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                       int attrsonly, timeval* timeout, LDAP_DELIVER_PROC deliver, void* context,
                       LDAPMessage** final, LDAPControls controls) noexcept {
    return guarded_code(ld, [&]() -> int {
        // Cleared ahead of the argument check, so it is null after every early return.
        if (final) *final = nullptr;
        if (!ld || !deliver) return LDAP_PARAM_ERROR;
        Deadline deadline = deadline_after(timeout);
        // An ordinary search start, so the controls, the limits and the cache apply here as they
        // do for ldap_search.
        int msgid = ldap_search(ld, base, scope, filter, attrs, attrsonly, controls);
        if (msgid < 0) return thread_error_state(ld).code;
        return stream_answer(ld, msgid, deadline, deliver, context, final);
    });
}

int ldap_result(LDAP* ld, int msgid, int all, timeval* timeout, LDAPMessage** res) noexcept {
    return guarded(ld, -1, [&]() -> int {
        // A caller without a result pointer still needs the message taken off the session, so it
        // is received into this local and freed below.
        LDAPMessage* ignored;
        if (!res) res = &ignored;
        *res = nullptr;
        if (!ld) return -1;
        // Any non-zero value of all is passed on as 1.
        int type = wait_result(ld, msgid, all ? 1 : 0, deadline_after(timeout), res);
        if (res == &ignored) free_chain(ignored);
        return type;
    });
}

int ldap_abandon(LDAP* ld, int msgid) noexcept {
    return guarded(ld, -1, [&]() -> int {
        return ld ? abandon_request(ld, msgid) : -1;
    });
}

int ldap_msgfree(LDAPMessage* chain) noexcept {
    return guarded(nullptr, -1, [&]() -> int {
        if (!chain) return -1;
        // Read before the chain is freed. The answer is the type of the first message, and -1 for
        // an empty chain.
        int type = chain->type;
        free_chain(chain);
        return type;
    });
}

int ldap_msgtype(const LDAPMessage* msg) noexcept {
    return msg ? msg->type : -1;
}

LDAPMessage* ldap_last_message(LDAPMessage* chain) noexcept {
    return ldapc::last_message(chain);
}

int ldap_result2error(LDAP* ld, LDAPMessage* chain, int freeit) noexcept {
    return guarded(ld, -1, [&]() -> int {
        // The last result message wins. Entries and references are skipped wherever they stand, so
        // the chain of a whole search can be passed in.
        const LDAPMessage* last = nullptr;
        for (const LDAPMessage* m = chain; m; m = m->next) {
            if (m->is_result()) last = m;
        }
        int code = LDAP_PARAM_ERROR;
        if (last) {
            code = last->code;
            // The session is optional: without one the code is still returned, but no error state
            // is recorded.
            if (ld) set_result_error(ld, *last);
        } else if (ld) {
            set_error(ld, code, "no result message in the chain");
        }
        // Freed last, because the result that was just read is part of the chain. It is freed even
        // when no result was found.
        if (freeit) free_chain(chain);
        return code;
    });
}

int ldap_count_entries(LDAP*, LDAPMessage* chain) noexcept {
    return guarded(nullptr, -1, [&]() -> int {
        int n = 0;
        // The comparison adds 1 for an entry and 0 for any other message, such as a reference or
        // the final result.
        for (const LDAPMessage* m = chain; m; m = m->next) n += m->type == LDAP_RES_SEARCH_ENTRY;
        return n;
    });
}

LDAPMessage* ldap_first_entry(LDAP*, LDAPMessage* chain) noexcept {
    return guarded(nullptr, static_cast<LDAPMessage*>(nullptr), [&]() -> LDAPMessage* {
        // The message passed in is itself a candidate, which is why ldap_next_entry starts from
        // the message after its entry.
        for (LDAPMessage* m = chain; m; m = m->next) {
            if (m->type == LDAP_RES_SEARCH_ENTRY) return m;
        }
        return nullptr;
    });
}

LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry) noexcept {
    return guarded(ld, static_cast<LDAPMessage*>(nullptr), [&]() -> LDAPMessage* {
        // Passes over references and other messages that stand between two entries.
        return entry ? ldap_first_entry(ld, entry->next) : nullptr;
    });
}

LDAPMessage* ldap_first_reference(LDAP*, LDAPMessage* chain) noexcept {
    return guarded(nullptr, static_cast<LDAPMessage*>(nullptr), [&]() -> LDAPMessage* {
        for (LDAPMessage* m = chain; m; m = m->next) {
            if (m->type == LDAP_RES_SEARCH_REFERENCE) return m;
        }
        return nullptr;
    });
}

LDAPMessage* ldap_next_reference(LDAP* ld, LDAPMessage* reference) noexcept {
    return guarded(ld, static_cast<LDAPMessage*>(nullptr), [&]() -> LDAPMessage* {
        // Starts after the given reference, so entries between two references are skipped.
        return reference ? ldap_first_reference(ld, reference->next) : nullptr;
    });
}

LDAPMessage* ldap_first_message(LDAP*, LDAPMessage* chain) noexcept { return chain; }

LDAPMessage* ldap_next_message(LDAP*, LDAPMessage* msg) noexcept {
    return msg ? msg->next : nullptr;
}

int ldap_parse_reference(LDAP* ld, const LDAPMessage* reference, std::vector<std::string>* urls,
                         std::string* reason, int* failure) noexcept {
    return guarded(ld, LDAP_NO_MEMORY, [&]() -> int {
        if (!reference || reference->type != LDAP_RES_SEARCH_REFERENCE) {
            if (ld) set_error(ld, LDAP_PARAM_ERROR, "not a search continuation reference");
            return LDAP_PARAM_ERROR;
        }
        // The URLs are copied out and stay valid after the message is freed. Each of the three
        // outputs may be null when the caller does not want it.
        if (urls) urls->assign(reference->referrals.begin(), reference->referrals.end());
        if (reason) *reason = reference->note;
        if (failure) *failure = reference->code;
        return LDAP_SUCCESS;
    });
}

char* ldap_get_dn(LDAP* ld, LDAPMessage* entry) noexcept {
    return guarded(ld, static_cast<char*>(nullptr), [&]() -> char* {
        if (!entry || entry->type != LDAP_RES_SEARCH_ENTRY) {
            if (ld) set_error(ld, LDAP_PARAM_ERROR, "not an entry");
            return nullptr;
        }
        // A copy the caller frees with ldap_memfree. An entry with an empty DN gives an empty
        // string, so null always means a failure.
        char* dn = copy_text(entry->dn);
        if (!dn && ld) set_error(ld, LDAP_NO_MEMORY);
        return dn;
    });
}

namespace {

// Moves the cursor to the next attribute; its name, or null after the last. The entry was checked
// when it was received, so the walk cannot meet a malformed element.
char* advance(BerElement& cursor) {
    ber::Reader attr;
    std::string_view type;
    // Each step consumes one attribute: a SEQUENCE with the name first and then the SET of values.
    // The SET is kept in the cursor, where find_values picks it up without a new scan.
    if (cursor.attributes.empty() || !cursor.attributes.enter(ber::kSequence, attr) ||
        !attr.octets(type) || !attr.next(ber::kSet, cursor.values)) {
        return nullptr;
    }
    // The name is copied because the message holds it without a terminator. The returned pointer
    // belongs to the cursor: the caller must not free it, and the next step overwrites it.
    cursor.name.assign(type);
    return cursor.name.data();
}

}  // namespace

char* ldap_first_attribute(LDAP*, LDAPMessage* entry, BerElement** cursor) noexcept {
    return guarded(nullptr, static_cast<char*>(nullptr), [&]() -> char* {
        if (cursor) *cursor = nullptr;
        if (!entry || entry->type != LDAP_RES_SEARCH_ENTRY) return nullptr;
        // Starts over from the first attribute. The cursor is part of the entry, so there is only
        // one walk per entry at a time, and a second one moves the first.
        entry->cursor.attributes = ber::Reader(entry->attributes);
        if (cursor) *cursor = &entry->cursor;
        return advance(entry->cursor);
    });
}

char* ldap_next_attribute(LDAP*, LDAPMessage* entry, BerElement* cursor) noexcept {
    return guarded(nullptr, static_cast<char*>(nullptr), [&]() -> char* {
        if (!entry || !cursor) return nullptr;
        return advance(*cursor);
    });
}

namespace {

// The SET of values of `attr` in the entry: the cursor's current one when `attr` is the name the
// cursor handed out (the usual walk), else found by a case-insensitive scan.
bool find_values(LDAPMessage* entry, const char* attr, ber::Element& values) {
    // Compares the pointers, not the texts: only the very pointer handed out by the walk takes the
    // short way, and a caller's own copy of the name goes through the scan. The second test rules
    // out a cursor that has no values yet.
    if (attr == entry->cursor.name.data() && entry->cursor.values.data) {
        values = entry->cursor.values;
        return true;
    }
    ber::Reader attrs(entry->attributes);
    while (!attrs.empty()) {
        ber::Reader one;
        std::string_view type;
        ber::Element set;
        if (!attrs.enter(ber::kSequence, one) || !one.octets(type) || !one.next(ber::kSet, set))
            return false;
        // The first match ends the scan, so if an entry named the same attribute twice, only the
        // first set would be found this way.
        if (ascii::equals_ci(type, attr)) {
            values = set;
            return true;
        }
    }
    return false;
}

// A separate pass, so that the callers can allocate their array once at its full size.
size_t count_values(const ber::Element& set) {
    ber::Reader r(set);
    ber::Element e;
    size_t n = 0;
    while (r.next(e)) ++n;
    return n;
}

}  // namespace

berval** ldap_get_values_len(LDAP*, LDAPMessage* entry, const char* attr) noexcept {
    return guarded(nullptr, static_cast<berval**>(nullptr), [&]() -> berval** {
        if (!entry || !attr || entry->type != LDAP_RES_SEARCH_ENTRY) return nullptr;
        ber::Element set;
        if (!find_values(entry, attr, set)) return nullptr;
        size_t n = count_values(set);
        // An attribute without values, as in a search for types only, answers null just like an
        // attribute that is not there.
        if (n == 0) return nullptr;
        // One block: the null-terminated pointer array, then the bervals it points to.
        void* block = std::malloc((n + 1) * sizeof(berval*) + n * sizeof(berval));
        if (!block) return nullptr;
        auto** array = static_cast<berval**>(block);
        // The berval slots start right after the terminating pointer. For two values the block
        // holds three pointers and then two bervals.
        auto* slots = reinterpret_cast<berval*>(array + n + 1);
        ber::Reader r(set);
        ber::Element e;
        for (size_t i = 0; i < n && r.next(e); ++i) {
            slots[i].bv_len = e.len;
            // Points into the message itself: nothing is copied and no terminator is added. The
            // values must not be changed, and must not be used after the message is freed.
            slots[i].bv_val = const_cast<char*>(reinterpret_cast<const char*>(e.data));
            array[i] = &slots[i];
        }
        array[n] = nullptr;
        return array;
    });
}

void ldap_value_free_len(berval** values) noexcept {
    // One free is enough, since the array and the bervals share a block; the value bytes belong to
    // the message.
    std::free(values);
}

char** ldap_get_values(LDAP*, LDAPMessage* entry, const char* attr) noexcept {
    return guarded(nullptr, static_cast<char**>(nullptr), [&]() -> char** {
        if (!entry || !attr || entry->type != LDAP_RES_SEARCH_ENTRY) return nullptr;
        ber::Element set;
        if (!find_values(entry, attr, set)) return nullptr;
        size_t n = count_values(set);
        if (n == 0) return nullptr;
        // calloc leaves every place null, so the array is terminated at each moment of the loop
        // and a half-filled one can go to ldap_value_free.
        auto** array = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
        if (!array) return nullptr;
        ber::Reader r(set);
        ber::Element e;
        for (size_t i = 0; i < n && r.next(e); ++i) {
            // Each value gets its own terminated copy, so the array outlives the message. A value
            // with a NUL byte in it looks shorter here; the berval form keeps its full length.
            array[i] = copy_text(e.view());
            if (!array[i]) {
                ldap_value_free(array);
                return nullptr;
            }
        }
        return array;
    });
}

void ldap_value_free(char** values) noexcept {
    guarded_void(nullptr, [&] {
        if (!values) return;
        // Stops at the first null, so the array has to be terminated. The strings go first, as
        // their pointers are in the array freed after them.
        for (char** v = values; *v; ++v) std::free(*v);
        std::free(values);
    });
}

void ldap_memfree(void* p) noexcept {
    std::free(p);
}

// ---- updates and compare ------------------------------------------------------------------------

int ldap_add(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControls controls) noexcept {
    return guarded(ld, -1, [&]() -> int {
        return start(ld, kAddRequest, {CacheUse::kUncaches, text(dn)}, controls, [&](ber::Encoder& e, std::string& why) {
            // The temporary ModViews lives until the end of this expression, so its spans stay
            // valid while encode_add reads them.
            return encode_add(e, text(dn), ModViews(attrs).mods(), why);
        });
    });
}

int ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControls controls) noexcept {
    return guarded_code(ld, [&]() -> int {
        // The inner start call records its own error and answers -1; run then turns that into the
        // code this call returns.
        return run(ld, std::nullopt, nullptr, [&] { return ldap_add(ld, dn, attrs, controls); });
    });
}

int ldap_modify(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControls controls) noexcept {
    return guarded(ld, -1, [&]() -> int {
        // The DN goes along with the mark, so that cached answers about the changed entry can be
        // dropped.
        return start(ld, kModifyRequest, {CacheUse::kUncaches, text(dn)}, controls, [&](ber::Encoder& e, std::string& why) {
            // As for an add, but here the operation of each modification counts; the views already
            // carry it without the layout flag.
            return encode_modify(e, text(dn), ModViews(mods).mods(), why);
        });
    });
}

int ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControls controls) noexcept {
    return guarded_code(ld, [&]() -> int {
        return run(ld, std::nullopt, nullptr, [&] { return ldap_modify(ld, dn, mods, controls); });
    });
}

int ldap_delete(LDAP* ld, const char* dn, LDAPControls controls) noexcept {
    return guarded(ld, -1, [&]() -> int {
        return start(ld, kDelRequest, {CacheUse::kUncaches, text(dn)}, controls, [&](ber::Encoder& e, std::string&) {
            encode_delete(e, text(dn));
            // Encoding a delete has no refusal to report, so the encoder always answers true and
            // only the controls or the sending can fail.
            return true;
        });
    });
}

int ldap_delete_s(LDAP* ld, const char* dn, LDAPControls controls) noexcept {
    return guarded_code(ld, [&]() -> int {
        return run(ld, std::nullopt, nullptr, [&] { return ldap_delete(ld, dn, controls); });
    });
}

int ldap_modrdn2(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn,
                 LDAPControls controls) noexcept {
    return guarded(ld, -1, [&]() -> int {
        // Uncached by the old DN, which is the name that cached answers know the entry by.
        return start(ld, kModDNRequest, {CacheUse::kUncaches, text(dn)}, controls, [&](ber::Encoder& e, std::string&) {
            // Any non-zero deleteoldrdn asks the server to remove the old naming value.
            encode_modrdn(e, text(dn), text(newrdn), deleteoldrdn != 0);
            return true;
        });
    });
}

int ldap_modrdn2_s(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn,
                   LDAPControls controls) noexcept {
    return guarded_code(ld, [&]() -> int {
        return run(ld, std::nullopt, nullptr,
                   [&] { return ldap_modrdn2(ld, dn, newrdn, deleteoldrdn, controls); });
    });
}

int ldap_compare(LDAP* ld, const char* dn, const char* attr, const char* value,
                 LDAPControls controls) noexcept {
    return guarded(ld, -1, [&]() -> int {
        // A compare changes nothing on the server, so like a search it may be answered from the
        // cache.
        return start(ld, kCompareRequest, {CacheUse::kCacheable, text(dn)}, controls, [&](ber::Encoder& e, std::string&) {
            // The value arrives as a C string, so one with a NUL byte cannot be compared in full
            // through this call.
            encode_compare(e, text(dn), text(attr), text(value));
            return true;
        });
    });
}

int ldap_compare_s(LDAP* ld, const char* dn, const char* attr, const char* value,
                   LDAPControls controls) noexcept {
    return guarded_code(ld, [&]() -> int {
        return run(ld, std::nullopt, nullptr, [&] { return ldap_compare(ld, dn, attr, value, controls); });
    });
}

// ---- cache --------------------------------------------------------------------------------------

int ldap_enable_cache(LDAP* ld, long timeout, long maxmem) noexcept {
    return guarded(ld, -1, [&]() -> int {
        if (!ld) return -1;
        cache_enable(ld, timeout, maxmem);
        return 0;
    });
}

void ldap_disable_cache(LDAP* ld) noexcept {
    guarded_void(ld, [&] {
        if (!ld) return;
        cache_disable(ld);
    });
}

void ldap_set_cache_options(LDAP* ld, unsigned long opts) noexcept {
    guarded_void(ld, [&] {
        if (!ld) return;
        cache_set_options(ld, opts);
    });
}

void ldap_destroy_cache(LDAP* ld) noexcept {
    guarded_void(ld, [&] {
        if (!ld) return;
        cache_destroy(ld);
    });
}

void ldap_flush_cache(LDAP* ld) noexcept {
    guarded_void(ld, [&] {
        if (!ld) return;
        cache_flush(ld);
    });
}

void ldap_uncache_entry(LDAP* ld, const char* dn) noexcept {
    guarded_void(ld, [&] {
        // A null DN does nothing; turned into an empty string it would name the root entry.
        if (!ld || !dn) return;
        cache_uncache_entry(ld, dn);
    });
}

void ldap_uncache_request(LDAP* ld, int msgid) noexcept {
    guarded_void(ld, [&] {
        if (!ld) return;
        cache_uncache_request(ld, msgid);
    });
}

// ---- referrals ----------------------------------------------------------------------------------

void ldap_set_rebind_proc(LDAP* ld, LDAP_REBIND_PROC proc) noexcept {
    // Stored atomically, so it can be changed while other threads use the session; a null proc
    // removes the earlier one.
    if (ld) ld->rebind.store(proc);
}

// ---- URLs and DNs -------------------------------------------------------------------------------

int ldap_is_ldap_url(const char* url) noexcept {
    // Null is simply not a URL. The test covers only the quick form, so a 1 does not promise that
    // the URL parses.
    return url && is_ldap_url(url) ? 1 : 0;
}

namespace {

// Null-terminated pointers to the texts of `names`, which must outlive the array.
std::vector<char*> name_array(std::vector<std::string>& names) {
    std::vector<char*> out;
    // One place more than there are names, for the null that ends the list.
    out.reserve(names.size() + 1);
    // Points into the strings themselves, so they must not be changed, moved or destroyed while
    // the array is in use.
    for (std::string& n : names) out.push_back(n.data());
    out.push_back(nullptr);
    return out;
}

bool same_server(LDAP* ld, const LdapUrl& url) {
    if (url.host.empty()) return true;
    return ld->origin.same_place(endpoint_of(url, 0));
}

}  // namespace

int ldap_url_search_st(LDAP* ld, const char* url, int attrsonly, timeval* timeout,
                       LDAPMessage** res) noexcept {
    return guarded_code(ld, [&]() -> int {
        if (res) *res = nullptr;
        if (!ld) return LDAP_PARAM_ERROR;
        LdapUrl parsed;
        std::string why;
        if (parse_url(text(url), parsed, why) != kUrlOk) {
            set_error(ld, LDAP_PARAM_ERROR, "bad LDAP URL: " + why);
            return LDAP_PARAM_ERROR;
        }
        // The names stay owned by parsed, which lives until this call returns; the array only
        // points at them.
        std::vector<char*> attrs = name_array(parsed.attrs);
        char** attr_list = parsed.attrs.empty() ? nullptr : attrs.data();
        if (same_server(ld, parsed)) {
            // On the session's own server this is an ordinary search, with the cache and the error
            // handling of ldap_search_st.
            return ldap_search_st(ld, parsed.dn.c_str(), parsed.scope, parsed.filter.c_str(),
                                  attr_list, attrsonly, timeout, res);
        }
        // Another server: the session opens a connection there (or reuses the one it has), bound as
        // for a referral, and searches over it with its own limits.
        Deadline deadline = deadline_after(timeout);
        // The code to report if the connection attempt does not put a more exact one in its place.
        int failure = LDAP_SERVER_DOWN;
        Connection* conn =
            server_connection(ld, endpoint_of(parsed, 0), deadline, failure);
        if (!conn) {
            set_error(ld, failure, "cannot search " + parsed.host + ": " + ldap_err2string(failure));
            return failure;
        }
        ber::Encoder enc;
        if (!encode_session_search(ld, parsed.dn.c_str(), parsed.scope, parsed.filter.c_str(),
                                   attr_list, attrsonly, enc)) {
            // The encoder has already set the error, so only its code has to be picked up.
            return thread_error_state(ld).code;
        }
        // Sent on the chosen connection but with a message id from the session, so finish_request
        // can wait for it like any other. The operation's bytes are kept with the request only
        // when the session follows referrals.
        int msgid = send_on(ld, conn, new_msgid(ld), kSearchRequest, enc, [&](Request& req) {
            if (ld->options.load() & LDAP_OPT_REFERRALS)
                req.op_bytes = KeptBytes(enc.bytes(), false);
        });
        note_started(ld, msgid);
        if (msgid < 0) return thread_error_state(ld).code;
        return finish_request(ld, msgid, deadline, res);
    });
}

char* ldap_dn2ufn(const char* dn) noexcept {
    return guarded(nullptr, static_cast<char*>(nullptr), [&]() -> char* {
        std::string ufn;
        if (!dn_to_ufn(text(dn), ufn)) return nullptr;
        return copy_text(ufn);
    });
}

char** ldap_explode_dn(const char* dn, int notypes) noexcept {
    return guarded(nullptr, static_cast<char**>(nullptr), [&]() -> char** {
        std::vector<std::string> rdns;
        // A null DN counts as malformed and ends with EINVAL, while an empty string is left to the
        // parser.
        DnStatus status = dn ? explode_dn_status(dn, notypes != 0, rdns) : DnStatus::kMalformed;
        if (status != DnStatus::kOk) {
            errno = status == DnStatus::kNoMemory ? ENOMEM : EINVAL;
            return nullptr;
        }
        // One extra place for the null at the end. An empty DN gives an array holding only that
        // null, which is not the same as the null pointer of a failure.
        auto** array = static_cast<char**>(std::calloc(rdns.size() + 1, sizeof(char*)));
        if (!array) {
            errno = ENOMEM;
            return nullptr;
        }
        for (size_t i = 0; i < rdns.size(); ++i) {
            array[i] = copy_text(rdns[i]);
            if (!array[i]) {
                ldap_value_free(array);
                // Set after the cleanup, so that freeing the array cannot change what the caller
                // reads.
                errno = ENOMEM;
                return nullptr;
            }
        }
        return array;
    });
}

// ---- SASL binds and extended operations ---------------------------------------------------------

#include "features/extop.hpp"
#include "features/sasl.hpp"

int ldap_sasl_bind_s(LDAP* ld, const char* mechanism, const char* user, const char* password,
                     const char* authzid, const char* realm,
                     const LDAPSaslOptions* options) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    return guarded_code(ld, [&]() -> int {
        SaslBindArgs args;
        // Without options the arguments keep their own defaults.
        if (options) {
            args.min_ssf = options->min_ssf;
            args.max_ssf = options->max_ssf;
            args.canonicalize = options->canonicalize;
        }
        // These pointers go on as they are and not through text(), so a null is not turned into an
        // empty string on the way.
        args.mechanism = mechanism;
        args.user = user;
        args.password = password;
        args.authzid = authzid;
        args.realm = realm;
        // Cleared before anything can fail, so the caller never takes an old response for this
        // bind's.
        if (options && options->response) *options->response = nullptr;
        // Held as a secret, like the controls of a simple bind.
        RequestControls encoded(true);
        if (options && !encoded.encode(ld, options->controls)) return thread_error_state(ld).code;
        // Null when there are no controls. Otherwise it points into the object above, which has to
        // stay alive until sasl_bind returns.
        args.controls = encoded.element();
        if (options) args.response = options->response;
        return sasl_bind(ld, args, op_deadline(ld));
    });
}

namespace {

std::optional<std::string_view> view_of(const berval* bv) {
    // An absent berval and an empty one are kept apart: null gives no value at all, while a berval
    // without a buffer gives an empty value. Its length is then ignored, so {5, null} reads as ""
    // and not as five bytes at null.
    if (!bv) return std::nullopt;
    return std::string_view(bv->bv_val ? bv->bv_val : "", bv->bv_val ? bv->bv_len : 0);
}

}  // namespace

int ldap_whoami_s(LDAP* ld, std::string* authzid, LDAPControls controls) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    return guarded_code(ld, [&]() -> int {
        // The operation object carries the caller's output pointer, so running it both sends the
        // request and delivers the answer.
        WhoamiOperation op(authzid);
        RequestControls encoded(false);
        if (!encoded.encode(ld, controls)) return thread_error_state(ld).code;
        return run_extended(ld, op, encoded.element());
    });
}

int ldap_passwd_s(LDAP* ld, const berval* user, const berval* oldpw, const berval* newpw,
                  std::optional<std::string>* generated, LDAPControls controls) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    return guarded_code(ld, [&]() -> int {
        // Each field may be missing: a null user, old or new password is left out of the request,
        // which is not the same as sending it empty.
        PasswdModifyOperation op(view_of(user), view_of(oldpw), view_of(newpw), generated);
        RequestControls encoded(false);
        if (!encoded.encode(ld, controls)) return thread_error_state(ld).code;
        return run_extended(ld, op, encoded.element());
    });
}

int ldap_extop_s(LDAP* ld, const char* oid, const berval* value,
                 std::optional<std::string>* name, std::optional<std::string>* value_out,
                 LDAPControls controls) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    return guarded_code(ld, [&]() -> int {
        // A null OID is passed on as an empty one, while a null value stays absent.
        GenericExtendedOperation op(text(oid), view_of(value), name, value_out);
        RequestControls encoded(false);
        if (!encoded.encode(ld, controls)) return thread_error_state(ld).code;
        return run_extended(ld, op, encoded.element());
    });
}

int ldap_whoami(LDAP* ld, LDAPControls controls) noexcept {
    return guarded(ld, -1, [&]() -> int {
        if (!ld) return -1;
        RequestControls encoded(false);
        if (!encoded.encode(ld, controls)) return -1;
        // Only starts the request, so the operation is made without an output. The answer is read
        // later with ldap_parse_whoami.
        return start_extended(ld, WhoamiOperation(), encoded.element());
    });
}

int ldap_passwd(LDAP* ld, const berval* user, const berval* oldpw, const berval* newpw,
                LDAPControls controls) noexcept {
    return guarded(ld, -1, [&]() -> int {
        if (!ld) return -1;
        // Made without a place for a generated password; ldap_parse_passwd takes that when the
        // answer is there.
        PasswdModifyOperation op(view_of(user), view_of(oldpw), view_of(newpw));
        RequestControls encoded(false);
        if (!encoded.encode(ld, controls)) return -1;
        return start_extended(ld, op, encoded.element());
    });
}

int ldap_extop(LDAP* ld, const char* oid, const berval* value, LDAPControls controls) noexcept {
    return guarded(ld, -1, [&]() -> int {
        if (!ld) return -1;
        RequestControls encoded(false);
        if (!encoded.encode(ld, controls)) return -1;
        // The temporary operation lives until this statement ends, and its views lead to the
        // caller's own buffers.
        return start_extended(ld, GenericExtendedOperation(text(oid), view_of(value)),
                              encoded.element());
    });
}

namespace {

// A Cancel names a request of this session by its message id (RFC 3909: MessageID, never 0).
bool cancel_target_ok(LDAP* ld, int msgid) {
    if (msgid > 0) return true;
    set_error(ld, LDAP_PARAM_ERROR, "a Cancel names the message id of a request in progress");
    return false;
}

}  // namespace

int ldap_cancel(LDAP* ld, int msgid, LDAPControls controls) noexcept {
    return guarded(ld, -1, [&]() -> int {
        // The session is tested first, because the check of the target records its error there.
        if (!ld || !cancel_target_ok(ld, msgid)) return -1;
        RequestControls encoded(false);
        if (!encoded.encode(ld, controls)) return -1;
        // The id returned belongs to the Cancel itself, which has an answer of its own, and not to
        // the request it names.
        return start_extended(ld, CancelOperation(msgid), encoded.element());
    });
}

int ldap_cancel_s(LDAP* ld, int msgid, LDAPControls controls) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    return guarded_code(ld, [&]() -> int {
        // Tested before the controls are encoded, so a bad target is what gets reported when both
        // are wrong.
        if (!cancel_target_ok(ld, msgid)) return LDAP_PARAM_ERROR;
        CancelOperation op(msgid);
        RequestControls encoded(false);
        if (!encoded.encode(ld, controls)) return thread_error_state(ld).code;
        return run_extended(ld, op, encoded.element());
    });
}

int ldap_parse_whoami(LDAP* ld, LDAPMessage* chain, std::string* authzid) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    return guarded_code(ld, [&]() -> int {
        WhoamiOperation op(authzid);
        // The operation is made only for its reading half, with the caller's string as its output.
        return read_extended(ld, chain, op);
    });
}

int ldap_parse_passwd(LDAP* ld, LDAPMessage* chain,
                      std::optional<std::string>* generated) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    return guarded_code(ld, [&]() -> int {
        // The three request fields stay absent, since nothing is sent here; only the place for the
        // generated password matters.
        PasswdModifyOperation op(std::nullopt, std::nullopt, std::nullopt, generated);
        return read_extended(ld, chain, op);
    });
}

int ldap_parse_extop(LDAP* ld, LDAPMessage* chain, std::optional<std::string>* name,
                     std::optional<std::string>* value) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    return guarded_code(ld, [&]() -> int {
        // An empty OID will do, because the object only reads the answer's name and value.
        GenericExtendedOperation op(std::string_view(), std::nullopt, name, value);
        return read_extended(ld, chain, op);
    });
}

// ---- pumps ---------------------------------------------------------------------------------------

LDAPPump* ldap_pump_new() noexcept {
    // Nothing may be thrown out of here, so failures come back as null with errno telling a lack
    // of memory from a thread that did not start.
    try {
        return ldapc::start_pump();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    } catch (...) {
        errno = EAGAIN;  // the thread could not be started
    }
    return nullptr;
}

int ldap_pump_fd(LDAPPump* pump) noexcept { return pump ? pump->ready_fd : -1; }

int ldap_pump_job(LDAPPump* pump, std::function<void()> job) noexcept {
    if (!pump) return -1;
    try {
        // The job is moved into the pump. The answer -1 also covers an exception while it was
        // being queued.
        return ldapc::post_job(pump, std::move(job));
    } catch (...) {
        return -1;
    }
}

void ldap_pump_attach(LDAPPump* pump, LDAP* ld, const timeval* setup_timeout) noexcept {
    // A missing pump or session is ignored without a sign to the caller.
    if (!pump || !ld) return;
    ldapc::attach_session(pump, ld, setup_timeout);
}

int ldap_pump_collect(LDAPPump* pump, std::vector<LDAPPumped>& out) noexcept {
    if (!pump) return 0;
    try {
        return ldapc::collect_pumped(pump, out);
    } catch (...) {
        return LDAP_PUMP_MORE;  // out of memory: what is left stays for the next call
    }
}

int ldap_pump_flush(LDAPPump* pump) noexcept {
    if (!pump) return 0;
    try {
        return ldapc::flush_pumped(pump);
    } catch (...) {
        return LDAP_PUMP_WRITING;  // try again once writable
    }
}

void ldap_pump_sockets(LDAPPump* pump, std::vector<int>& reads, std::vector<int>& writes) noexcept {
    if (!pump) return;
    try {
        ldapc::pumped_sockets(pump, reads, writes);
    } catch (...) {
        // Out of memory: the lists stay as they were.
    }
}

void ldap_pump_free(LDAPPump* pump) noexcept {
    // For an inherited pump forsake_inherited_pump answers true and the call ends there, without a
    // stop or a delete.
    if (!pump || ldapc::forsake_inherited_pump(pump)) return;
    // The pump is stopped before it is deleted, so that its thread is no longer using the object.
    ldapc::stop_pump(pump);
    delete pump;
}

// ---- controls ------------------------------------------------------------------------------------

int ldap_finish(LDAP* ld, int msgid, timeval* timeout, LDAPMessage** res) noexcept {
    return guarded_code(ld, [&]() -> int {
        if (res) *res = nullptr;
        if (!ld) return LDAP_PARAM_ERROR;
        // The wait for a request started earlier, the counterpart of the calls that return a
        // message id. The synchronous calls end in this same step.
        return finish_request(ld, msgid, deadline_after(timeout), res);
    });
}

int ldap_get_controls(LDAP* ld, const LDAPMessage* msg, std::vector<LDAPControl>* out) noexcept {
    return guarded(ld, LDAP_NO_MEMORY, [&]() -> int {
        if (!msg || !out) {
            if (ld) set_error(ld, LDAP_PARAM_ERROR, "no message");
            return LDAP_PARAM_ERROR;
        }
        // Emptied first, so a message without controls gives an empty list and success, not what
        // the list held before.
        out->clear();
        // The OIDs and values are views into the message and are valid only as long as it is.
        for (const Control& c : message_controls(*msg)) out->push_back({c.oid, c.critical, c.value});
        return LDAP_SUCCESS;
    });
}

int ldap_parse_intermediate(LDAP* ld, const LDAPMessage* msg, std::optional<std::string_view>* name,
                            std::optional<std::string_view>* value) noexcept {
    return guarded(ld, LDAP_NO_MEMORY, [&]() -> int {
        if (!msg || msg->type != LDAP_RES_INTERMEDIATE) {
            if (ld) set_error(ld, LDAP_PARAM_ERROR, "not an intermediate response");
            return LDAP_PARAM_ERROR;
        }
        // The name and the value are each optional in such a response, and an absent one is handed
        // on as no value. Those present are views into the message.
        if (name) *name = msg->response_name;
        if (value) *value = msg->response_value;
        return LDAP_SUCCESS;
    });
}

void ldap_set_trace(LDAP* ld, int on) noexcept {
    if (ld) ldapc::set_tracing(ld, on != 0);
}

void ldap_take_trace(LDAP* ld, std::vector<LDAPTraceLine>* lines) noexcept {
    if (!ld || !lines) return;
    try {
        // Can run out of memory while it adds to the caller's list; the exception must not leave
        // this noexcept call.
        ldapc::take_trace(ld, *lines);
    } catch (...) {
        // Out of memory: the lines stay for the next call.
    }
}

// Named as a take: read it once after a start call. A null session gives 0, which is no request's
// id.
int ldap_take_last_msgid(LDAP* ld) noexcept { return ld ? ldapc::take_started_msgid(ld) : 0; }

int ldap_msgid(const LDAPMessage* msg) noexcept { return msg ? msg->msgid : 0; }

int ldap_get_endpoint(LDAP* ld, std::string* url) noexcept {
    if (!ld || !url) return -1;
    try {
        const ldapc::Endpoint& where = ld->origin;
        // A local socket has no host or port to show, so its path is tested first.
        if (!where.local_path.empty()) {
            *url = "ldapi://" + where.local_path;
        } else {
            bool v6 = where.host.find(':') != std::string::npos;
            *url = std::string(where.tls ? "ldaps://" : "ldap://") + (v6 ? "[" : "") + where.host +
                   (v6 ? "]" : "") + ":" + std::to_string(where.port);
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

int ldap_filter_for_log(const char* filter, std::string* text) noexcept {
    if (!filter || !text) return -1;
    try {
        // The text is encoded and then described from the encoding, so what is logged comes from
        // the parsed filter and not from the caller's text. A filter that does not parse gives -1
        // and leaves the output as it was.
        ber::Encoder enc;
        std::string why;
        if (!encode_filter(enc, filter, why)) return -1;
        *text = describe_filter(enc.bytes());
        return 0;
    } catch (...) {
        return -1;
    }
}
