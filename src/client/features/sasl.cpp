#include "features/sasl.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sasl/sasl.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "net/sasl_layer.hpp"
#include "session/session.hpp"
#include "syntax/text.hpp"
#include "wire/secret.hpp"

namespace ldapc {

namespace {

// A server that keeps asking for more is cut off after this many rounds; no mechanism here needs
// more than four.
constexpr int kMaxRounds = 16;

int client_init() {
    static std::once_flag once;
    static int result = SASL_FAIL;
    std::call_once(once, [] { result = sasl_client_init(nullptr); });
    return result;
}

// A credential the caller gave, or what the mechanism sends next, kept with a NUL after it for
// the callbacks that want text; `present` tells an empty one from none.
class Secret {
public:
    void assign(const char* data, size_t len) {
        bytes_.clear();
        bytes_.reserve(len + 1);
        bytes_.append(data, len);
        bytes_.append("", 1);  // room for the text form
        present_ = true;
    }
    void clear() {
        bytes_.clear();
        present_ = false;
    }
    bool present() const { return present_; }
    const char* c_str() const { return reinterpret_cast<const char*>(bytes_.data()); }
    size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
    std::string_view view() const { return {c_str(), size()}; }

private:
    SecretBytes bytes_;
    bool present_ = false;
};

// What the callbacks hand Cyrus, and which of them was asked for and missing.
struct Credentials {
    Secret user, authzid, realm, password;
    SecretBytes secret_storage;  // a sasl_secret_t (new storage is aligned for its length field)
    const char* missing = nullptr;

    // The password goes; the secret's storage stays, zeroed and as large, as Cyrus may hold on
    // to it.
    void wipe_password() {
        password.clear();
        const size_t held = secret_storage.size();
        secret_storage.clear();
        secret_storage.resize(held);
    }

    sasl_secret_t* secret() {
        if (secret_storage.empty()) {
            secret_storage.resize(sizeof(sasl_secret_t) + password.size());
            auto* s = reinterpret_cast<sasl_secret_t*>(secret_storage.data());
            s->len = password.size();
            std::memcpy(s->data, password.c_str(), password.size());
        }
        return reinterpret_cast<sasl_secret_t*>(secret_storage.data());
    }
};

const char* what_is_missing(int id) {
    switch (id) {
        case SASL_CB_AUTHNAME: return "a user name";
        case SASL_CB_PASS: return "a password";
        case SASL_CB_GETREALM: return "a realm";
        default: return "a value the caller did not give";
    }
}

int get_simple(void* context, int id, const char** result, unsigned* len) {
    auto* creds = static_cast<Credentials*>(context);
    const Secret* value = nullptr;
    if (id == SASL_CB_AUTHNAME) value = &creds->user;
    if (id == SASL_CB_USER) value = &creds->authzid;
    if (!value || !result) return SASL_BADPARAM;
    if (!value->present()) {
        if (id == SASL_CB_AUTHNAME) {
            creds->missing = what_is_missing(id);
            return SASL_FAIL;
        }
        *result = "";  // no authorization identity of its own: the authenticated one
        if (len) *len = 0;
        return SASL_OK;
    }
    *result = value->c_str();
    if (len) *len = static_cast<unsigned>(value->size());
    return SASL_OK;
}

int get_secret(sasl_conn_t*, void* context, int id, sasl_secret_t** out) {
    auto* creds = static_cast<Credentials*>(context);
    if (id != SASL_CB_PASS || !out) return SASL_BADPARAM;
    if (!creds->password.present()) {
        creds->missing = what_is_missing(id);
        return SASL_FAIL;
    }
    *out = creds->secret();
    return SASL_OK;
}

int get_realm(void* context, int id, const char** offered, const char** result) {
    auto* creds = static_cast<Credentials*>(context);
    if (id != SASL_CB_GETREALM || !result) return SASL_BADPARAM;
    if (creds->realm.present())
        *result = creds->realm.c_str();
    else
        *result = offered && offered[0] ? offered[0] : "";  // the server's own, when it names one
    return SASL_OK;
}

// Cyrus would log to syslog; what it has to say comes back through sasl_errdetail.
int log_nothing(void*, int, const char*) { return SASL_OK; }

// Cyrus keeps every callback as int (*)(void) and calls it by its id's true type; the cast goes
// through the generic function pointer type.
template <typename Fn>
int (*as_callback(Fn* fn))(void) {
    return reinterpret_cast<int (*)(void)>(reinterpret_cast<void (*)(void)>(fn));
}

// Answers the prompts Cyrus asks instead of calling back: an authorization identity may be left
// empty; anything else is a credential the caller did not give. False when one is missing.
bool answer_prompts(sasl_interact_t* prompts, Credentials& creds) {
    for (sasl_interact_t* p = prompts; p && p->id != SASL_CB_LIST_END; ++p) {
        if (p->id == SASL_CB_USER) {
            p->result = creds.authzid.present() ? creds.authzid.c_str() : "";
            p->len = static_cast<unsigned>(creds.authzid.size());
            continue;
        }
        creds.missing = what_is_missing(static_cast<int>(p->id));
        return false;
    }
    return true;
}

// "a.b.c.d;port" (or the IPv6 form) of one end of a TCP socket; empty for anything else.
std::string ip_port(int fd, bool local) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                   : getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    int port;
    if (addr.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return {};
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return {};
        port = ntohs(in6->sin6_port);
    } else {
        return {};
    }
    return std::string(text) + ";" + std::to_string(port);
}

bool is_address_literal(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string text(host);
    in6_addr any;
    return inet_pton(AF_INET, text.c_str(), &any) == 1 ||
           inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

// The server's name as the Kerberos tools find it: the resolver's canonical name for the host,
// then the name its address maps back to. The host as given when the resolver knows no better.
std::string canonical_host(const std::string& host) {
    std::string given = host;
    if (given.size() > 2 && given.front() == '[' && given.back() == ']')
        given = given.substr(1, given.size() - 2);
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(given.c_str(), nullptr, &hints, &found) != 0 || !found) return host;
    std::string name = found->ai_canonname && *found->ai_canonname ? found->ai_canonname : host;
    char back[NI_MAXHOST];
    if (getnameinfo(found->ai_addr, found->ai_addrlen, back, sizeof back, nullptr, 0,
                    NI_NAMEREQD) == 0)
        name = back;
    freeaddrinfo(found);
    return ascii::lower(name);
}

// What Cyrus is told of the security properties: the caller's bounds on the layer, raised by
// what TLS gives already (`external`), so that over TLS no layer is added unless asked for.
sasl_security_properties_t security_properties(const SaslBindArgs& args, sasl_ssf_t external) {
    auto past_external = [&](int bound) -> sasl_ssf_t {
        unsigned long total =
            static_cast<unsigned long>(external) + static_cast<unsigned>(bound);
        return total > UINT_MAX ? UINT_MAX : static_cast<sasl_ssf_t>(total);
    };
    sasl_security_properties_t props{};
    props.min_ssf = args.min_ssf >= 0 ? past_external(args.min_ssf) : 0;
    // Left open, the bound is what TLS gives, unless a layer was asked for with min_ssf.
    props.max_ssf = args.max_ssf >= 0                  ? past_external(args.max_ssf)
                    : external && args.min_ssf < 0 ? external
                                                   : UINT_MAX;
    props.maxbufsize = kSaslMaxBuffer;
    return props;
}

struct ConnDisposer {
    void operator()(sasl_conn_t* c) const { sasl_dispose(&c); }
};
using SaslConn = std::unique_ptr<sasl_conn_t, ConnDisposer>;

std::string detail(sasl_conn_t* conn, int rc) {
    const char* text = conn ? sasl_errdetail(conn) : nullptr;
    return text && *text ? text : sasl_errstring(rc, nullptr, nullptr);
}

// One SASL bind on one connection, from the first request to the layer. Every method returns 0
// or the result code, with why_ saying why.
class Exchange {
public:
    Exchange(LDAP* ld, Connection* conn, const Deadline& deadline)
        : ld_(ld), conn_(conn), deadline_(deadline) {}

    int run(const SaslBindArgs& args, const std::string& mechanism);
    // The strength of the layer the bind left (0: none); valid once run() returned 0.
    unsigned layer_ssf() const { return layer_ssf_; }
    const std::string& why() const { return why_; }
    // The server's refusal, when that is what ended the bind.
    const LDAPMessage* refusal() const { return refusal_.get(); }
    // The server's final answer for the caller to own: its refusal, or the success that ended a
    // bind that succeeded (`code` 0); null otherwise.
    LDAPMessage* take_final(int code) {
        if (refusal_) return refusal_.release();
        return code == 0 ? answer_.release() : nullptr;
    }

private:
    int start(const SaslBindArgs& args, const std::string& mechanism);
    int step(const std::optional<std::string_view>& challenge);
    int local_failure(int rc, const std::string& context);
    // Sends one bind request with the mechanism's current output and waits for its answer.
    int round(const std::string& mechanism, const LDAPMessage*& reply);
    // Ends an exchange the server is still in with an anonymous bind, as RFC 4513 5.2.1.2 allows,
    // so that the connection goes on anonymous rather than half-bound.
    void abort_on_server();
    int install_layer();

    LDAP* ld_;
    Connection* conn_;
    Deadline deadline_;
    // What the callbacks point to, and the callback list itself: Cyrus keeps the list for the
    // connection's whole life, so the state goes with the connection (declared before it, it is
    // released after it).
    struct CallbackState {
        Credentials creds;
        std::vector<sasl_callback_t> callbacks;
    };
    std::shared_ptr<CallbackState> state_ = std::make_shared<CallbackState>();
    Credentials& creds_ = state_->creds;
    SaslConn sasl_;
    Secret output_;  // what goes in the next request
    bool client_done_ = false;
    bool server_waiting_ = false;  // the server's last answer was "in progress"
    std::unique_ptr<LDAPMessage, decltype(&free_chain)> answer_{nullptr, free_chain};
    std::unique_ptr<LDAPMessage, decltype(&free_chain)> refusal_{nullptr, free_chain};
    std::string why_;
    unsigned layer_ssf_ = 0;
    const std::vector<uint8_t>* controls_ = nullptr;  // sent with every step
};

int Exchange::local_failure(int rc, const std::string& context) {
    if (creds_.missing) {
        why_ = std::string("the SASL mechanism needs ") + creds_.missing;
        return LDAP_PARAM_ERROR;
    }
    why_ = context + ": " + detail(sasl_.get(), rc);
    if (rc == SASL_NOMECH) return LDAP_AUTH_UNKNOWN;
    if (rc == SASL_NOMEM) return LDAP_NO_MEMORY;
    if (rc == SASL_BADPROT) return LDAP_DECODING_ERROR;
    return LDAP_LOCAL_ERROR;
}

int Exchange::start(const SaslBindArgs& args, const std::string& mechanism) {
    int rc = client_init();
    if (rc != SASL_OK) {
        why_ = std::string("cannot start the SASL library: ") +
               sasl_errstring(rc, nullptr, nullptr);
        return LDAP_LOCAL_ERROR;
    }
    state_->callbacks = {
        {SASL_CB_GETREALM, as_callback(&get_realm), &creds_},
        {SASL_CB_USER, as_callback(&get_simple), &creds_},
        {SASL_CB_AUTHNAME, as_callback(&get_simple), &creds_},
        {SASL_CB_PASS, as_callback(&get_secret), &creds_},
        {SASL_CB_LOG, as_callback(&log_nothing), nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    const Endpoint& where = conn_->where;
    // A Kerberos service ticket is for ldap/<host>, with the host named as the KDC knows it.
    std::string host = where.local_path.empty() && !where.host.empty() ? where.host : "localhost";
    if ((mechanism == "GSSAPI" || mechanism == "GSS-SPNEGO") &&
        (args.canonicalize || is_address_literal(host)))
        host = canonical_host(host);
    std::string local, remote;
    if (where.local_path.empty()) {
        local = ip_port(conn_->socket->fd(), true);
        remote = ip_port(conn_->socket->fd(), false);
    }
    sasl_conn_t* raw = nullptr;
    rc = sasl_client_new("ldap", host.c_str(), local.empty() ? nullptr : local.c_str(),
                         remote.empty() ? nullptr : remote.c_str(), state_->callbacks.data(), 0,
                         &raw);
    sasl_.reset(raw);
    if (rc != SASL_OK) return local_failure(rc, "cannot begin the SASL exchange");

    bool over_tls;
    TlsDetails tls;
    {
        MutexLock io(conn_->io_mu);
        over_tls = conn_->tls != nullptr;
        if (over_tls) tls = conn_->tls->details();
    }
    // TLS protects the connection already: Cyrus learns how well, so that a mechanism adds no
    // layer of its own inside it (some servers refuse one there) unless the caller asks.
    sasl_ssf_t external =
        over_tls && tls.cipher_bits > 0 ? static_cast<sasl_ssf_t>(tls.cipher_bits) : 0;
    if (external) {
        rc = sasl_setprop(sasl_.get(), SASL_SSF_EXTERNAL, &external);
        if (rc != SASL_OK) return local_failure(rc, "cannot set the external security factor");
    }
    sasl_security_properties_t props = security_properties(args, external);
    rc = sasl_setprop(sasl_.get(), SASL_SEC_PROPS, &props);
    if (rc != SASL_OK) return local_failure(rc, "cannot set the SASL security properties");
    if (over_tls || !where.local_path.empty()) {
        // EXTERNAL is offered only where something outside SASL can tell the server who this
        // side is: a client certificate, or the peer credentials of a local socket. The server
        // decides what that identity is.
        std::string auth_id = tls.own.empty() ? "external" : tls.own;
        rc = sasl_setprop(sasl_.get(), SASL_AUTH_EXTERNAL, auth_id.c_str());
        if (rc != SASL_OK) return local_failure(rc, "cannot set the external identity");
    }

    sasl_interact_t* prompts = nullptr;
    const char* out = nullptr;
    unsigned out_len = 0;
    const char* chosen = nullptr;
    for (;;) {
        rc = sasl_client_start(sasl_.get(), mechanism.c_str(), &prompts, &out, &out_len, &chosen);
        if (rc != SASL_INTERACT) break;
        if (!answer_prompts(prompts, creds_)) return local_failure(rc, "");
    }
    if (rc != SASL_OK && rc != SASL_CONTINUE) return local_failure(rc, "cannot start " + mechanism);
    if (!chosen || !ascii::equals_ci(chosen, mechanism)) {
        why_ = "the SASL library cannot do " + mechanism;
        return LDAP_AUTH_UNKNOWN;
    }
    client_done_ = rc == SASL_OK;
    if (out)
        output_.assign(out, out_len);
    else
        output_.clear();
    return 0;
}

int Exchange::step(const std::optional<std::string_view>& challenge) {
    if (challenge && challenge->size() > UINT_MAX) {
        why_ = "the server's SASL challenge is too long";
        return LDAP_DECODING_ERROR;
    }
    sasl_interact_t* prompts = nullptr;
    const char* out = nullptr;
    unsigned out_len = 0;
    int rc;
    for (;;) {
        rc = sasl_client_step(sasl_.get(), challenge ? challenge->data() : nullptr,
                              challenge ? static_cast<unsigned>(challenge->size()) : 0, &prompts,
                              &out, &out_len);
        if (rc != SASL_INTERACT) break;
        if (!answer_prompts(prompts, creds_)) return local_failure(rc, "");
    }
    if (rc != SASL_OK && rc != SASL_CONTINUE)
        return local_failure(rc, "the SASL mechanism failed on the server's challenge");
    client_done_ = rc == SASL_OK;
    if (out)
        output_.assign(out, out_len);
    else
        output_.clear();
    return 0;
}

int Exchange::round(const std::string& mechanism, const LDAPMessage*& reply) {
    ber::Encoder request(ber::Holds::kSecret);
    std::string_view creds = output_.view();
    encode_sasl_bind(request, LDAP_VERSION3, mechanism, output_.present() ? &creds : nullptr);
    output_.clear();
    int msgid = send_on(ld_, conn_, new_msgid(ld_), kBindRequest, request, {}, controls_, true);
    note_started(ld_, msgid);
    if (msgid < 0) {
        why_ = "cannot send the bind request";
        return thread_error_state(ld_).code;
    }
    LDAPMessage* chain = nullptr;
    Awaited what;
    what.expected = LDAP_RES_BIND;
    what.other = "the server answered the bind with a response of another operation";
    // Each step is bounded by the open's timeout, as well as by the caller's deadline.
    LDAPMessage* last = nullptr;
    int code = await_answer(ld_, msgid, what, setup_deadline(ld_, deadline_), &chain, &last);
    answer_.reset(chain);
    if (code) {
        why_ = thread_error_state(ld_).error.value_or(
            "the connection to the server broke during the SASL bind");
        return code;
    }
    reply = last;
    return 0;
}

void Exchange::abort_on_server() {
    if (!server_waiting_) return;
    server_waiting_ = false;
    ber::Encoder request;
    std::string ignored;
    encode_bind(request, LDAP_VERSION3, "", "", LDAP_AUTH_SIMPLE, ignored);
    int msgid = send_on(ld_, conn_, new_msgid(ld_), kBindRequest, request, {}, nullptr, true);
    note_started(ld_, msgid);
    if (msgid < 0) return;
    LDAPMessage* chain = nullptr;
    if (wait_result(ld_, msgid, 1, setup_deadline(ld_, deadline_), &chain) == 0)
        abandon_if_outstanding(ld_, msgid);
    free_chain(chain);
}

int Exchange::install_layer() {
    const void* value = nullptr;
    if (sasl_getprop(sasl_.get(), SASL_SSF, &value) != SASL_OK || !value) {
        why_ = "cannot learn the strength of the SASL security layer";
        return LDAP_LOCAL_ERROR;
    }
    layer_ssf_ = *static_cast<const sasl_ssf_t*>(value);
    if (layer_ssf_ == 0) return 0;  // no layer
    value = nullptr;
    if (sasl_getprop(sasl_.get(), SASL_MAXOUTBUF, &value) != SASL_OK || !value ||
        *static_cast<const unsigned*>(value) == 0) {
        why_ = "cannot learn the buffer size of the SASL security layer";
        return LDAP_LOCAL_ERROR;
    }
    size_t max_out = *static_cast<const unsigned*>(value);
    creds_.wipe_password();  // the layer keeps the callbacks' state, not the password
    std::unique_ptr<SaslCodec> codec = cyrus_codec(sasl_.release(), state_);
    int code = add_layer(ld_, conn_, [&](std::unique_ptr<Stream>& top) -> std::unique_ptr<Stream> {
        // A new layer replaces the one an earlier bind negotiated (RFC 4422 3.7).
        std::unique_ptr<Stream> base;
        if (auto* earlier = dynamic_cast<SaslStream*>(top.get())) {
            base = earlier->release_lower();
            top.reset();
        } else {
            base = std::move(top);
        }
        return std::make_unique<SaslStream>(std::move(base), std::move(codec), max_out,
                                            kSaslMaxBuffer);
    });
    if (code) why_ = "the connection ended before the SASL security layer was in place";
    return code;
}

int Exchange::run(const SaslBindArgs& args, const std::string& mechanism) {
    auto keep = [](Secret& to, const char* from) {
        if (from) to.assign(from, std::strlen(from));
    };
    keep(creds_.user, args.user);
    keep(creds_.password, args.password);
    keep(creds_.authzid, args.authzid);
    keep(creds_.realm, args.realm);
    controls_ = args.controls;

    if (int code = start(args, mechanism)) return code;
    for (int n = 0;; ++n) {
        if (n == kMaxRounds) {
            abort_on_server();
            why_ = "the server asked for more SASL rounds than any mechanism needs";
            return LDAP_PROTOCOL_ERROR;
        }
        const LDAPMessage* reply = nullptr;
        if (int code = round(mechanism, reply)) return code;
        if (reply->code == LDAP_SASL_BIND_IN_PROGRESS) {
            server_waiting_ = true;
            if (int code = step(reply->server_creds)) {
                abort_on_server();
                return code;
            }
            continue;
        }
        server_waiting_ = false;
        if (reply->code != LDAP_SUCCESS) {
            refusal_ = std::move(answer_);
            return reply->code;
        }
        if (!client_done_) {
            // The server's last word (SCRAM's signature, say) must check out before its success
            // counts; an identity it failed to prove is not kept.
            int code = step(reply->server_creds);
            if (!code && !client_done_) {
                why_ = "the server ended the SASL exchange before the mechanism had finished";
                code = LDAP_LOCAL_ERROR;
            }
            if (code) {
                server_waiting_ = true;
                abort_on_server();
                return code;
            }
        }
        return install_layer();
    }
}

}  // namespace

std::string sasl_mechanism_name(std::string_view name) {
    if (name.empty() || name.size() > SASL_MECHNAMEMAX) return {};
    std::string upper;
    for (char c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= 'A' && c <= 'Z') || ascii::is_digit(c) || c == '-' || c == '_')) return {};
        upper += c;
    }
    return upper;
}

int sasl_bind(LDAP* ld, const SaslBindArgs& args, const Deadline& deadline) {
    if (args.response) *args.response = nullptr;
    std::string mechanism = sasl_mechanism_name(args.mechanism ? args.mechanism : "");
    if (mechanism.empty()) {
        set_error(ld, LDAP_PARAM_ERROR,
                  "not a SASL mechanism name: 1 to 20 letters, digits, \"-\" or \"_\"");
        return LDAP_PARAM_ERROR;
    }
    if (ld->version.load() != LDAP_VERSION3) {
        set_error(ld, LDAP_PARAM_ERROR, "SASL binds need LDAP version 3");
        return LDAP_PARAM_ERROR;
    }
    Connection* conn = first_connection(ld);
    if (!conn) {
        set_error(ld, LDAP_SERVER_DOWN);
        return LDAP_SERVER_DOWN;
    }
    cache_flush(ld);  // answers cached under one identity are not served to another
    // The exchange waits for what is outstanding on the connection, and what is started
    // meanwhile waits for the exchange: a bind may make the server drop what it has not answered.
    if (int code = enter_exchange(ld, conn, deadline)) {
        set_error(ld, code,
                  code == LDAP_TIMEOUT ? std::optional<std::string>(
                                             "timed out waiting for the operations outstanding")
                                       : std::nullopt);
        return code;
    }
    hold_output(conn);
    int code;
    std::string why;
    {
        Exchange exchange(ld, conn, deadline);
        try {
            code = exchange.run(args, mechanism);
        } catch (...) {
            release_hold(ld, conn);
            leave_exchange(ld, conn);
            throw;
        }
        why = exchange.why();
        const bool refused = exchange.refusal() != nullptr;
        if (refused) {
            // The server's words, as they came.
            set_result_error(ld, *last_message(exchange.refusal()));
        }
        if (args.response) *args.response = exchange.take_final(code);
        release_hold(ld, conn);
        leave_exchange(ld, conn);
        if (refused) return code;
    }
    if (code)
        set_error(ld, code, why.empty() ? std::nullopt : std::optional<std::string>(why));
    else
        set_error(ld, LDAP_SUCCESS);
    return code;
}

}  // namespace ldapc
