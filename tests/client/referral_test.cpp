// Following referrals: what the referral code decides on its own (which URLs a result refers to,
// where a URL points, the request made again for it), and, against the scripted server, what a
// search sees when it is referred: the chase, loops, the hop limit and URLs that are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api.hpp"
#include "fake_server.hpp"
#include "features/referral.hpp"
#include "support.hpp"
#include "syntax/url.hpp"
#include "wire/ber.hpp"
#include "wire/protocol.hpp"

using namespace ldapc;
using testing_support::kGuard;

namespace {

// An LDAPResult under `tag`, with a referral field when `urls` is not empty.
std::string ldap_result(uint8_t tag, uint8_t code, const std::string& text,
                        const std::vector<std::string>& urls = {}) {
    std::string body = fake::tlv(0x0a, std::string(1, static_cast<char>(code))) +
                       fake::tlv(0x04, "") + fake::tlv(0x04, text);
    if (!urls.empty()) {
        std::string list;
        for (const std::string& u : urls) list += fake::tlv(0x04, u);
        body += fake::tlv(kReferralField, list);
    }
    return fake::tlv(tag, body);
}

MessagePtr decoded(const std::string& wire) {
    auto chunk = std::make_shared<Chunk>(wire.size() + 1);
    std::memcpy(chunk->data(), wire.data(), wire.size());
    return decode_message(chunk, chunk->data(), wire.size());
}

std::vector<uint8_t> search_request(std::string_view base, int scope, const char* filter,
                                    std::span<const std::string_view> attrs = {}) {
    SearchArgs args;
    args.base = base;
    args.scope = scope;
    args.deref = 3;
    args.sizelimit = 7;
    args.timelimit = 9;
    args.attrs = attrs;
    ber::Encoder out;
    std::string why;
    EXPECT_TRUE(encode_search(out, args, filter, why)) << why;
    return out.bytes();
}

// ---- what a result refers to ---------------------------------------------------------------------

TEST(ReferralUrls, VersionThreeReferralsAndVersionTwoText) {
    struct Case {
        const char* what;
        std::string wire;
        std::vector<std::string> urls;
    } cases[] = {
        {"code 10 with its URLs",
         fake::message(3, ldap_result(0x65, LDAP_REFERRAL, "", {"ldap://a/dc=x", "ldap://b/"})),
         {"ldap://a/dc=x", "ldap://b/"}},
        // Version 2: "Referral:" then one URL a line, blanks around; what is no URL is skipped.
        {"code 9 with referral lines",
         fake::message(3, ldap_result(0x65, LDAP_PARTIAL_RESULTS,
                                      "see elsewhere\nReferral:\n ldap://a/dc=x \nnot a url\n"
                                      "<URL:ldap://b:1389/>\n")),
         {"ldap://a/dc=x", "<URL:ldap://b:1389/>"}},
        {"code 9 without referral lines",
         fake::message(3, ldap_result(0x65, LDAP_PARTIAL_RESULTS, "ldap://a/ named, not referred")),
         {}},
        // URLs beside another code are not followed.
        {"code 0 with a referral field",
         fake::message(3, ldap_result(0x65, LDAP_SUCCESS, "", {"ldap://a/"})), {}},
    };
    for (const Case& c : cases) {
        MessagePtr m = decoded(c.wire);
        ASSERT_TRUE(m) << c.what;
        EXPECT_EQ(referral_urls(*m), c.urls) << c.what;
    }
}

TEST(ReferralEndpoints, SchemePortAndSocket) {
    struct Case {
        const char* url;
        int port;  // the caller's default
        Endpoint expected;
    } cases[] = {
        {"ldap://h.example/dc=x", 0, {"h.example", LDAP_PORT, "", false}},
        {"ldap://h.example:1389/", 0, {"h.example", 1389, "", false}},
        {"ldap://h.example/", 5000, {"h.example", 5000, "", false}},
        {"ldap://h.example:1389/", 5000, {"h.example", 1389, "", false}},
        {"ldaps://h.example/", 0, {"h.example", LDAPS_PORT, "", true}},
        {"ldapi://%2Frun%2Fslapd%2Fldapi/dc=x", 0, {"", 0, "/run/slapd/ldapi", false}},
    };
    for (const Case& c : cases) {
        LdapUrl url;
        std::string why;
        ASSERT_EQ(parse_url(c.url, url, why), kUrlOk) << c.url << ": " << why;
        Endpoint got = endpoint_of(url, c.port);
        EXPECT_EQ(got.host, c.expected.host) << c.url;
        EXPECT_EQ(got.port, c.expected.port) << c.url;
        EXPECT_EQ(got.local_path, c.expected.local_path) << c.url;
        EXPECT_EQ(got.tls, c.expected.tls) << c.url;
    }
}

// ---- the request made again for a referred server ------------------------------------------------

// The URL's DN, scope and filter replace the request's where the URL gives them (RFC 4511 4.1.10);
// what it leaves out is kept. A continuation reference without a scope turns a one-level search
// into a base search (4.5.3). The other fields (deref, limits, attributes) always stay.
TEST(RetargetRequest, SearchesTakeWhatTheUrlGives) {
    const std::string_view attrs[] = {"cn", "mail"};
    struct Case {
        const char* url;
        int scope;            // the original search's
        bool from_reference;
        const char* base;     // expected
        int expected_scope;
        const char* filter;   // expected
    } cases[] = {
        {"ldap://h/dc=b", LDAP_SCOPE_SUBTREE, false, "dc=b", LDAP_SCOPE_SUBTREE, "(cn=x)"},
        {"ldap://h/dc=b??one?(uid=1)", LDAP_SCOPE_SUBTREE, false, "dc=b", LDAP_SCOPE_ONELEVEL,
         "(uid=1)"},
        {"ldap://h/", LDAP_SCOPE_SUBTREE, false, "dc=a", LDAP_SCOPE_SUBTREE, "(cn=x)"},
        {"ldap://h", LDAP_SCOPE_ONELEVEL, false, "dc=a", LDAP_SCOPE_ONELEVEL, "(cn=x)"},
        {"ldap://h/??base", LDAP_SCOPE_SUBTREE, false, "dc=a", LDAP_SCOPE_BASE, "(cn=x)"},
        {"ldap://h/dc=b??" "?(cn=a%20b)", LDAP_SCOPE_SUBTREE, false, "dc=b", LDAP_SCOPE_SUBTREE,
         "(cn=a b)"},
        {"ldap://h/cn=J%20Doe,dc=b", LDAP_SCOPE_BASE, false, "cn=J Doe,dc=b", LDAP_SCOPE_BASE,
         "(cn=x)"},
        {"<URL:ldap://h/dc=b>", LDAP_SCOPE_SUBTREE, false, "dc=b", LDAP_SCOPE_SUBTREE, "(cn=x)"},
        // A referral's own scope stays as it is; a reference's one-level becomes base.
        {"ldap://h/dc=b", LDAP_SCOPE_ONELEVEL, false, "dc=b", LDAP_SCOPE_ONELEVEL, "(cn=x)"},
        {"ldap://h/dc=b", LDAP_SCOPE_ONELEVEL, true, "dc=b", LDAP_SCOPE_BASE, "(cn=x)"},
        {"ldap://h/dc=b", LDAP_SCOPE_SUBTREE, true, "dc=b", LDAP_SCOPE_SUBTREE, "(cn=x)"},
        {"ldap://h/dc=b??one", LDAP_SCOPE_SUBTREE, true, "dc=b", LDAP_SCOPE_ONELEVEL, "(cn=x)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ber::Encoder out;
        std::string why;
        ASSERT_TRUE(retarget_request(search_request("dc=a", c.scope, "(cn=x)", attrs), c.url,
                                     c.from_reference, out, why))
            << why;
        EXPECT_EQ(out.bytes(), search_request(c.base, c.expected_scope, c.filter, attrs));
    }
}

TEST(RetargetRequest, OtherOperationsTakeOnlyTheDn) {
    ber::Encoder del, compare, modrdn;
    encode_delete(del, "cn=old,dc=a");
    encode_compare(compare, "cn=old,dc=a", "cn", "old");
    encode_modrdn(modrdn, "cn=old,dc=a", "cn=new", true);
    struct Case {
        const char* what;
        const ber::Encoder& request;
        std::function<void(ber::Encoder&, std::string_view)> made_for;
    } cases[] = {
        {"delete", del, [](ber::Encoder& e, std::string_view dn) { encode_delete(e, dn); }},
        {"compare", compare,
         [](ber::Encoder& e, std::string_view dn) { encode_compare(e, dn, "cn", "old"); }},
        {"modrdn", modrdn,
         [](ber::Encoder& e, std::string_view dn) { encode_modrdn(e, dn, "cn=new", true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto [url, dn] : {std::pair{"ldap://h/cn=old,dc=b", "cn=old,dc=b"},
                               std::pair{"ldap://h/", "cn=old,dc=a"}}) {
            ber::Encoder out, expected;
            std::string why;
            ASSERT_TRUE(retarget_request(c.request.bytes(), url, false, out, why)) << url << why;
            c.made_for(expected, dn);
            EXPECT_EQ(out.bytes(), expected.bytes()) << url;
        }
    }
}

TEST(RetargetRequest, RefusesWhatItCannotFollow) {
    std::vector<uint8_t> search = search_request("dc=a", LDAP_SCOPE_SUBTREE, "(cn=x)");
    struct Case {
        const char* what;
        std::vector<uint8_t> request;
        const char* url;
    } cases[] = {
        {"another scheme", search, "http://h/dc=b"},
        {"no URL at all", search, "dc=b"},
        {"a bad scope", search, "ldap://h/dc=b??everywhere"},
        {"a bad filter", search, "ldap://h/dc=b??" "?(cn=x"},
        {"a critical extension it does not know", search, "ldap://h/dc=b???" "?!1.2.3.4=x"},
        {"an empty request", {}, "ldap://h/dc=b"},
        {"a request cut short", std::vector<uint8_t>(search.begin(), search.begin() + 6),
         "ldap://h/dc=b"},
    };
    for (const Case& c : cases) {
        ber::Encoder out;
        std::string why;
        EXPECT_FALSE(retarget_request(c.request, c.url, false, out, why)) << c.what;
    }
}

// ---- a search that is referred, against the scripted server -------------------------------------

// The base DN and scope of a search request (the content of its LDAPMessage).
bool search_of(const std::string& m, std::string& base, int& scope) {
    ber::Reader whole(reinterpret_cast<const uint8_t*>(m.data()), m.size()), op;
    int64_t id = 0;
    std::string_view dn;
    if (!whole.integer(id) || !whole.enter(kSearchRequest, op) || !op.octets(dn) ||
        !op.enumerated(scope))
        return false;
    base.assign(dn);
    return true;
}

// URLs by the search base they answer.
using UrlsFor = std::map<std::string, std::vector<std::string>>;

// A server that answers each search base in `referrals` with a referral to its URLs (version 3,
// code 10), a base in `references` with an entry and continuation references, and any other base
// with one entry named after it ("{port}" in a URL is the server's port). It keeps the base and
// scope of every search it saw.
class ReferringServer {
public:
    explicit ReferringServer(UrlsFor referrals_for, UrlsFor references_for = {})
        : referrals(std::move(referrals_for)),
          references(std::move(references_for)),
          server_([this](int msgid, uint8_t op, const std::string& m) -> std::optional<std::string> {
              std::string base;
              int scope = 0;
              if (op != fake::kSearch || !search_of(m, base, scope)) return std::nullopt;
              {
                  std::lock_guard<std::mutex> lk(mu_);
                  seen_.push_back({base, scope});
              }
              if (auto r = referrals.find(base); r != referrals.end())
                  return fake::message(msgid, ldap_result(0x65, LDAP_REFERRAL, "", with_port(r->second)));
              if (auto r = references.find(base); r != references.end()) {
                  std::string list;
                  for (const std::string& u : r->second) list += fake::tlv(0x04, u);
                  std::string done = fake::message(msgid, fake::result(0x65, 0));
                  std::string answer = fake::search_answer(msgid, base);  // the entry, then done
                  return answer.substr(0, answer.size() - done.size()) +
                         fake::message(msgid, fake::tlv(0x73, list)) + done;
              }
              return std::nullopt;  // the default: one entry and success
          }) {}

    int port() const { return server_.port(); }

    // The searches seen so far: base and scope, in order.
    std::vector<std::pair<std::string, int>> seen() {
        std::lock_guard<std::mutex> lk(mu_);
        return seen_;
    }

private:
    std::vector<std::string> with_port(std::vector<std::string> urls) const {
        for (std::string& u : urls) {
            if (size_t at = u.find("{port}"); at != std::string::npos)
                u.replace(at, 6, std::to_string(server_.port()));
        }
        return urls;
    }

    const UrlsFor referrals, references;
    std::mutex mu_;
    std::vector<std::pair<std::string, int>> seen_;
    fake::Server server_;  // last: its threads stop before the members they use go
};

struct Searched {
    int rc = 0;
    std::vector<std::string> dns;  // the entries' names, in order
    int references = 0;
};

// A search over a session of its own: the code and what came back.
Searched search(int port, const char* base, int scope, int hop_limit = LDAP_DEFAULT_REFHOPLIMIT,
                bool follow = true) {
    Searched out;
    LDAP* ld = ldap_open("127.0.0.1", port);
    EXPECT_NE(ld, nullptr) << ldap_open_error();
    if (!ld) return out;
    ldap_set_field(ld, LdapField::refhoplimit, hop_limit);
    if (!follow) ldap_set_field(ld, LdapField::options, 0);
    timeval limit{static_cast<time_t>(kGuard.count()), 0};
    LDAPMessage* res = nullptr;
    out.rc = ldap_search_st(ld, base, scope, "(objectClass=*)", nullptr, 0, &limit, &res);
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        char* dn = ldap_get_dn(ld, e);
        out.dns.emplace_back(dn ? dn : "?");
        ldap_memfree(dn);
    }
    for (LDAPMessage* r = ldap_first_reference(ld, res); r; r = ldap_next_reference(ld, r))
        ++out.references;
    ldap_msgfree(res);
    ldap_unbind(ld);
    return out;
}

TEST(ReferralChase, TheReferredSearchAnswersTheCaller) {
    // A URL without a host names the session's own server.
    ReferringServer server(UrlsFor{{"dc=a", {"ldap:///dc=b??one"}}});
    Searched got = search(server.port(), "dc=a", LDAP_SCOPE_SUBTREE);
    EXPECT_EQ(got.rc, LDAP_SUCCESS) << ldap_err2string(got.rc);
    EXPECT_EQ(got.dns, std::vector<std::string>{"dc=b"});
    using Seen = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(server.seen(), (Seen{{"dc=a", LDAP_SCOPE_SUBTREE}, {"dc=b", LDAP_SCOPE_ONELEVEL}}));
}

TEST(ReferralChase, AUrlRefusedGivesWayToTheNextAndFailsWhenNoneIsLeft) {
    ReferringServer server(UrlsFor{
        {"dc=a", {"http://127.0.0.1/dc=b", "ldap:///dc=b???" "?!1.2.3.4=x", "ldap:///dc=c"}},
        {"dc=d", {"http://127.0.0.1/dc=b", "ldap:///dc=b??nowhere"}},
    });
    Searched followed = search(server.port(), "dc=a", LDAP_SCOPE_BASE);
    EXPECT_EQ(followed.rc, LDAP_SUCCESS) << ldap_err2string(followed.rc);
    EXPECT_EQ(followed.dns, std::vector<std::string>{"dc=c"});
    Searched refused = search(server.port(), "dc=d", LDAP_SCOPE_BASE);
    EXPECT_EQ(refused.rc, LDAP_PARAM_ERROR) << ldap_err2string(refused.rc);
    EXPECT_TRUE(refused.dns.empty());
    // Nothing was sent for a URL refused.
    EXPECT_EQ(server.seen().size(), 3u);
}

// A server and DN already asked within one operation is a loop, however many referrals lie between.
TEST(ReferralChase, LoopsAreDetected) {
    ReferringServer server(UrlsFor{
        {"dc=self", {"ldap:///dc=self"}},
        {"dc=a", {"ldap:///dc=b"}},
        {"dc=b", {"ldap:///dc=c"}},
        {"dc=c", {"ldap:///DC=A"}},  // the same DN, told apart by case only
        // Servers are told apart by the name and port a URL gives: the same DN on "another"
        // server is asked once there, and the loop is found on the second time round.
        {"dc=x", {"ldap://localhost:{port}/dc=x"}},
    });
    for (const char* base : {"dc=self", "dc=a", "dc=x"}) {
        Searched got = search(server.port(), base, LDAP_SCOPE_SUBTREE);
        EXPECT_EQ(got.rc, LDAP_LOOP_DETECT) << base << ": " << ldap_err2string(got.rc);
    }
    // dc=self; dc=a, dc=b, dc=c; dc=x at 127.0.0.1 and at localhost: nothing asked twice.
    EXPECT_EQ(server.seen().size(), 6u);
}

// Past the hop limit the referral stands as the answer; with following off, the first one does.
TEST(ReferralChase, TheHopLimitEndsAnEndlessChain) {
    UrlsFor chain;
    for (int i = 0; i < 10; ++i)
        chain["dc=hop" + std::to_string(i)] = {"ldap:///dc=hop" + std::to_string(i + 1)};
    ReferringServer server(chain);
    size_t before = 0;
    for (int limit : {0, 1, 3}) {
        Searched got = search(server.port(), "dc=hop0", LDAP_SCOPE_BASE, limit);
        EXPECT_EQ(got.rc, LDAP_REFERRAL) << limit << ": " << ldap_err2string(got.rc);
        size_t now = server.seen().size();
        EXPECT_EQ(now - before, static_cast<size_t>(limit) + 1) << limit;
        before = now;
    }
    Searched unfollowed = search(server.port(), "dc=hop0", LDAP_SCOPE_BASE, 3, false);
    EXPECT_EQ(unfollowed.rc, LDAP_REFERRAL);
    EXPECT_EQ(server.seen().size() - before, 1u);
}

// A continuation reference is followed with the reference's rules: a one-level search goes on as a
// base search of the DN named; a reference that would loop is passed over without failing the
// search.
TEST(ReferralChase, ContinuationReferences) {
    ReferringServer server({}, UrlsFor{{"dc=r", {"ldap:///dc=b"}}, {"dc=loop", {"ldap:///dc=loop"}}});
    Searched followed = search(server.port(), "dc=r", LDAP_SCOPE_ONELEVEL);
    EXPECT_EQ(followed.rc, LDAP_SUCCESS) << ldap_err2string(followed.rc);
    EXPECT_EQ(followed.dns, (std::vector<std::string>{"dc=r", "dc=b"}));
    EXPECT_EQ(followed.references, 0);
    using Seen = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(server.seen(), (Seen{{"dc=r", LDAP_SCOPE_ONELEVEL}, {"dc=b", LDAP_SCOPE_BASE}}));

    Searched looped = search(server.port(), "dc=loop", LDAP_SCOPE_SUBTREE);
    EXPECT_EQ(looped.rc, LDAP_SUCCESS) << ldap_err2string(looped.rc);
    EXPECT_EQ(looped.dns, std::vector<std::string>{"dc=loop"});
    EXPECT_EQ(server.seen().size(), 3u);
}

}  // namespace
