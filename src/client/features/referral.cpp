#include "features/referral.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "syntax/dn.hpp"
#include "syntax/filter.hpp"
#include "syntax/text.hpp"
#include "session/session.hpp"
#include "syntax/url.hpp"

namespace ldapc {

namespace {

// Which of the optional parts (dn, attributes, scope, filter) a URL gives: parse_url fills in
// defaults, but a referral only overrides what it states.
struct GivenParts {
    bool dn = false, scope = false, filter = false;
};

GivenParts given_parts(std::string_view url) {
    GivenParts given;
    url = strip_url_wrapping(url);
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return given;
    size_t slash = url.find('/', scheme + 3);
    if (slash == std::string_view::npos) return given;
    std::string_view parts[4];
    std::string_view rest = url.substr(slash + 1);
    for (int i = 0; i < 4; ++i) {
        size_t q = rest.find('?');
        parts[i] = rest.substr(0, q);
        if (q == std::string_view::npos) break;
        rest.remove_prefix(q + 1);
    }
    given.dn = !parts[0].empty();
    given.scope = !parts[2].empty();
    given.filter = !parts[3].empty();
    return given;
}

// A server as the loop check tells servers apart.
std::string place_key(const Endpoint& where) {
    if (!where.local_path.empty()) return "ldapi:" + where.local_path;
    return (where.tls ? "ldaps:" : "ldap:") + ascii::lower(where.host) + ":" +
           std::to_string(where.port);
}

// The DN an encoded request is aimed at (its first octet string).
std::string_view request_dn(const std::vector<uint8_t>& op_bytes) {
    ber::Reader whole(op_bytes.data(), op_bytes.size()), op;
    ber::Element e;
    std::string_view dn;
    uint8_t tag = 0;
    if (!whole.peek(tag)) return dn;
    if (tag == kDelRequest) return whole.next(e) ? e.view() : dn;
    if (whole.enter(tag, op)) op.octets(dn);
    return dn;
}

// Binds a new connection for a referral before any other thread can see it: the rebind procedure's
// credentials (credential call, bind, release call), or an anonymous bind when none is set.
// Returns the bind's result code.
int bind_referred(LDAP* ld, Connection* conn, const Deadline& deadline, std::string& why_out) {
    LDAP_REBIND_PROC proc = ld->rebind.load();
    char* who = nullptr;
    char* cred = nullptr;
    int method = LDAP_AUTH_SIMPLE;
    int code = proc ? proc(ld, &who, &cred, &method, 0) : LDAP_SUCCESS;
    if (code == LDAP_SUCCESS) {
        ber::Encoder enc(ber::Holds::kSecret);
        std::string why;
        std::string_view who_text = who ? who : "", cred_text = cred ? cred : "";
        if (!encode_bind(enc, ld->version.load(), who_text, cred_text, method, why)) {
            code = LDAP_AUTH_UNKNOWN;
        } else {
            MessagePtr reply;
            code = private_exchange(conn, new_msgid(ld), kBindRequest, enc, deadline, reply);
            if (code == 0) code = reply->type == LDAP_RES_BIND ? reply->code : LDAP_DECODING_ERROR;
            if (code != 0 && reply) why_out = std::string(reply->error);
        }
    }
    if (proc) proc(ld, &who, &cred, &method, 1);
    return code;
}

}  // namespace

Endpoint endpoint_of(const LdapUrl& url, int port) {
    Endpoint ep;
    switch (url.scheme) {
        case UrlScheme::kLdapi:
            ep.local_path = url.host;
            return ep;
        case UrlScheme::kLdaps:
            ep.tls = true;
            ep.port = url.port ? url.port : port > 0 ? port : LDAPS_PORT;
            break;
        case UrlScheme::kLdap:
            ep.port = url.port ? url.port : port > 0 ? port : LDAP_PORT;
            break;
    }
    ep.host = url.host;
    return ep;
}

Connection* server_connection(LDAP* ld, const Endpoint& where, const Deadline& deadline,
                              int& failure, std::string* reason) {
    if (Connection* known = find_connection(ld, where)) return known;
    // The open's timeout bounds the set-up of every connection the session opens.
    Deadline setup = setup_deadline(ld, deadline);
    std::string why;
    std::unique_ptr<Connection> conn = open_connection(ld, where, setup, failure, why);
    if (!conn) {
        if (reason) *reason = why;
        return nullptr;
    }
    int code = bind_referred(ld, conn.get(), setup, why);
    if (code != LDAP_SUCCESS) {
        failure = code;
        if (reason) *reason = why.empty() ? "bind refused" : "bind refused: " + why;
        return nullptr;
    }
    Connection* published = publish_connection(ld, std::move(conn));
    if (!published) failure = LDAP_SERVER_DOWN;
    return published;
}

bool retarget_request(const std::vector<uint8_t>& op_bytes, const std::string& url_text,
                      bool from_reference, ber::Encoder& out, std::string& why) {
    LdapUrl url;
    if (parse_url(url_text, url, why) != kUrlOk) return false;
    GivenParts given = given_parts(url_text);

    ber::Reader whole(op_bytes.data(), op_bytes.size()), op;
    uint8_t tag = 0;
    if (!whole.peek(tag)) {
        why = "empty request";
        return false;
    }
    if (tag == kDelRequest) {
        ber::Element e;
        if (!whole.next(e)) return false;
        out.octets(given.dn ? std::string_view(url.dn) : e.view(), kDelRequest);
        return true;
    }
    std::string_view dn;
    if (!whole.enter(tag, op) || !op.octets(dn)) {
        why = "malformed request";
        return false;
    }
    out.begin(tag);
    out.octets(given.dn ? std::string_view(url.dn) : dn);
    if (tag == kSearchRequest) {
        int scope = 0;
        if (!op.enumerated(scope)) return false;
        if (given.scope)
            scope = url.scope;
        else if (from_reference && scope == LDAP_SCOPE_ONELEVEL)
            scope = LDAP_SCOPE_BASE;
        out.enumerated(scope);
        const uint8_t* limits = op.position();  // deref, sizelimit, timelimit, typesonly
        ber::Element skipped;
        for (int i = 0; i < 4; ++i) {
            if (!op.next(skipped)) return false;
        }
        out.raw(limits, static_cast<size_t>(op.position() - limits));
        const uint8_t* filter = op.position();
        if (!op.next(skipped)) return false;
        if (given.filter) {
            if (!encode_filter(out, url.filter, why)) return false;
        } else {
            out.raw(filter, static_cast<size_t>(op.position() - filter));
        }
    }
    out.raw(op.position(), op.remaining());
    out.end();
    return true;
}

void follow_referral(LDAP* ld, Chase chase, const Deadline& deadline) {
    int failure = 0;
    std::string reasons;  // each URL's failure, for the caller to see why nothing was followed
    auto failed_at = [&](const std::string& url_text, int code, const std::string& why) {
        failure = code;
        if (!reasons.empty()) reasons += "; ";
        reasons += url_text + ": " + (why.empty() ? std::string(ldap_err2string(code)) : why);
    };
    for (const std::string& url_text : chase.urls) {
        LdapUrl url;
        std::string why;
        // The request made again carries what the original did, a password included.
        ber::Encoder request(chase.op_bytes.secret() ? ber::Holds::kSecret : ber::Holds::kPlain);
        if (parse_url(url_text, url, why) != kUrlOk ||
            !retarget_request(chase.op_bytes.bytes(), url_text, chase.from_reference, request,
                              why)) {
            failed_at(url_text, LDAP_PARAM_ERROR, why);
            continue;
        }
        // A URL without a host names the session's own server.
        Endpoint where = ld->origin;
        if (!url.host.empty()) where = endpoint_of(url, 0);

        // A server and DN already asked within this operation is a loop.
        std::string key = place_key(where) + "/" +
                          fold_dn(request_dn(request.bytes()));
        Visit visit = visit_place(ld, chase.root, key, [&] {
            return place_key(ld->origin) + "/" + fold_dn(request_dn(chase.op_bytes.bytes()));
        });
        if (visit == Visit::kGone) return;  // abandoned meanwhile
        if (visit == Visit::kSeen) {
            if (!chase.from_reference) failed_at(url_text, LDAP_LOOP_DETECT, {});
            continue;
        }

        int code = 0;
        Connection* conn = server_connection(ld, where, deadline, code, &why);
        if (!conn) {
            failed_at(url_text, code, why.empty() ? std::string(ldap_err2string(code))
                                                  : ldap_err2string(code) + (": " + why));
            continue;
        }
        int msgid = new_msgid(ld);
        uint8_t op = request.bytes().empty() ? 0 : request.bytes()[0];
        send_on(ld, conn, msgid, op, request, [&](Request& req) {
            req.root = chase.root;
            req.hops = chase.hops;
            req.from_reference = chase.from_reference;
            req.op_bytes = KeptBytes(request.share(chase.op_bytes.secret()));
            req.op_controls = chase.op_controls;
            req.reference = std::move(chase.reference);
            req.followed_url = url_text;
        }, chase.op_controls.empty() ? nullptr : &chase.op_controls.bytes());
        // Sent, the child stands for this referral in its root's count; not sent, send_on has
        // already counted the failure.
        return;
    }
    if (chase.from_reference) {
        // A reference that cannot be followed joins the answer; it never fails it.
        if (chase.reference && failure)
            report_unfollowed(ld, chase.root, std::move(chase.reference), reasons, failure);
        referral_failed(ld, chase.root, 0);
        return;
    }
    referral_failed(ld, chase.root, failure, reasons);
}

}  // namespace ldapc
