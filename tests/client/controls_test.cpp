// Controls: the value codecs against encodings worked out from their RFCs (and, where the system's
// command-line tools speak the control, the bytes they send), and, against the scripted server,
// the controls on the wire for every start call, the response controls read back, the cache that
// passes a request with controls by, and a referral that carries them on.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api.hpp"
#include "fake_server.hpp"
#include "hex.hpp"
#include "support.hpp"
#include "wire/ber.hpp"
#include "wire/protocol.hpp"

using testing_support::kGuard;

namespace {

// Control values may contain zero octets, so the string is built from the byte range and not from
// a C string, which would stop at the first zero.
std::string bytes(std::string_view hex_text) {
    std::vector<uint8_t> raw = unhex(hex_text);
    return std::string(raw.begin(), raw.end());
}

// ---- request values -------------------------------------------------------------------------------

TEST(ControlValues, EncodersWriteTheirRfcsBytes) {
    // The rule is an empty string where none is given, and the expected bytes then have no element
    // for it. A false reverse flag is left out in the same way, so one plain key is just its name
    // in two sequences.
    const LDAPSortKey one_key[] = {{"cn", "", false}};
    // As `ldapsearch -E sss=cn/-sn:2.5.13.3` sends it: the reverse flag only when set.
    const LDAPSortKey two_keys[] = {{"cn", "", false}, {"sn", "2.5.13.3", true}};
    const std::string_view read_attrs[] = {"cn", "sn"};
    LDAPVlvRequest by_offset;  // `ldapsearch -E vlv=1/2/3/4`
    by_offset.before = 1;
    by_offset.after = 2;
    by_offset.offset = 3;
    by_offset.count = 4;
    LDAPVlvRequest by_value;
    by_value.before = 0;
    by_value.after = 5;
    // Selects the other form of the target: the a0 element with offset and count is replaced by 81
    // with the assertion. The context follows as a plain octet string, and it is absent from the
    // offset case, which sets none.
    by_value.by_offset = false;
    by_value.assertion = "m";
    by_value.context = "ctx";
    struct Case {
        const char* what;
        // One shape for all encoders: the result and the reason for a refusal. The encoders that
        // take no reason are wrapped in lambdas that leave the second argument unused.
        std::function<int(std::string*, std::string*)> encode;
        const char* expected;
    } cases[] = {
        {"sort, one key",
         [&](std::string* out, std::string* why) { return ldap_encode_sort_request(one_key, out, why); },
         "300630040402636e"},
        {"sort, a rule and reverse",
         [&](std::string* out, std::string* why) { return ldap_encode_sort_request(two_keys, out, why); },
         "301930040402636e30110402736e8008322e352e31332e338101ff"},
        {"vlv by offset",
         [&](std::string* out, std::string* why) { return ldap_encode_vlv_request(by_offset, out, why); },
         "300e020101020102a006020103020104"},
        {"vlv by value, with a context",
         [&](std::string* out, std::string* why) { return ldap_encode_vlv_request(by_value, out, why); },
         "300e020100020105" "81016d" "0403637478"},
        // `ldapsearch -e assert=(cn=a)`: the Filter itself.
        {"assertion",
         [](std::string* out, std::string* why) { return ldap_encode_assertion("(cn=a)", out, why); },
         "a3070402636e040161"},
        // `ldapsearch -E mv=(cn=a)`.
        {"matched values, one item",
         [](std::string* out, std::string* why) { return ldap_encode_matched_values("(cn=a)", out, why); },
         "3009a3070402636e040161"},
        {"matched values, items in a row",
         [](std::string* out, std::string* why) {
             // Three items side by side form no single filter, yet all go into one sequence: 9 + 9
             // + 6 octets make 24 or 0x18. The presence item is the short one, being just tag 87
             // and the attribute name.
             return ldap_encode_matched_values("(cn=a)(sn>=b)(mail=*)", out, why);
         },
         "3018a3070402636e040161a5070402736e04016287046d61696c"},
        {"matched values, the items in parentheses",
         [](std::string* out, std::string* why) {
             // The outer parentheses only group the items, so the expected bytes are the same as
             // for the row without them.
             return ldap_encode_matched_values("((cn=a)(sn>=b)(mail=*))", out, why);
         },
         "3018a3070402636e040161a5070402736e04016287046d61696c"},
        {"matched values, a substring and an extensible match",
         [](std::string* out, std::string* why) {
             // The substring item keeps its pieces in a sequence of their own, with 80 marking the
             // initial piece "a". In the extensible item 81 is the rule, 82 the attribute and 83
             // the value; there is no dnAttributes flag to write.
             return ldap_encode_matched_values("(cn=a*)(cn:2.5.13.2:=x)", out, why);
         },
         "301e" "a4090402636e3003800161" "a9118108322e352e31332e328202636e830178"},
        // `ldapdelete -e preread=cn,sn`, and `-e postread` with no attributes.
        {"attribute selection",
         [&](std::string* out, std::string*) { return ldap_encode_attribute_selection(read_attrs, out); },
         "30080402636e0402736e"},
        {"attribute selection, none",
         [](std::string* out, std::string*) { return ldap_encode_attribute_selection({}, out); },
         "3000"},
        // `ldapsearch -E pr=5/noprompt`.
        {"paged, first page",
         [](std::string* out, std::string*) { return ldap_encode_paged_request(5, "", out); },
         "30050201050400"},
        {"paged, with a cookie",
         [](std::string* out, std::string*) { return ldap_encode_paged_request(1000, "ck", out); },
         "3008020203e80402636b"},
        {"extended dn",
         [](std::string* out, std::string*) { return ldap_encode_extended_dn(1, out); },
         "3003020101"},
    };
    for (const Case& c : cases) {
        std::string out, why;
        // Stops at the first failure with the encoder's own reason, since comparing the output of
        // a refused call would say nothing.
        ASSERT_EQ(c.encode(&out, &why), LDAP_SUCCESS) << c.what << ": " << why;
        EXPECT_EQ(hex(out), c.expected) << c.what;
    }
}

// Two kinds of refusal are told apart. Text that does not parse as a filter gives
// LDAP_FILTER_ERROR; input that is understood but not allowed in the control gives
// LDAP_PARAM_ERROR.
TEST(ControlValues, EncodersRefuseWhatCannotBeSent) {
    // The matching rule is filled in so that the missing attribute is the one thing to object to.
    const LDAPSortKey no_attribute[] = {{"", "2.5.13.3", false}};
    LDAPVlvRequest negative;
    // Only this field is changed from its default, so the refusal can be put down to it;
    // negative_offset does the same for the offset.
    negative.before = -1;
    LDAPVlvRequest negative_offset;
    negative_offset.offset = -3;
    struct Case {
        const char* what;
        std::function<int(std::string*, std::string*)> encode;
        int code;
    } cases[] = {
        {"sort without keys",
         [](std::string* out, std::string* why) { return ldap_encode_sort_request({}, out, why); },
         LDAP_PARAM_ERROR},
        {"sort key without an attribute",
         [&](std::string* out, std::string* why) {
             return ldap_encode_sort_request(no_attribute, out, why);
         },
         LDAP_PARAM_ERROR},
        {"vlv with a negative count",
         [&](std::string* out, std::string* why) { return ldap_encode_vlv_request(negative, out, why); },
         LDAP_PARAM_ERROR},
        {"vlv with a negative offset",
         [&](std::string* out, std::string* why) {
             return ldap_encode_vlv_request(negative_offset, out, why);
         },
         LDAP_PARAM_ERROR},
        {"assertion that is no filter",
         [](std::string* out, std::string* why) { return ldap_encode_assertion("(cn=a", out, why); },
         LDAP_FILTER_ERROR},
        {"assertion, empty",
         [](std::string* out, std::string* why) { return ldap_encode_assertion("", out, why); },
         LDAP_FILTER_ERROR},
        {"matched values, empty",
         [](std::string* out, std::string* why) { return ldap_encode_matched_values("", out, why); },
         LDAP_FILTER_ERROR},
        {"matched values that are no filter",
         [](std::string* out, std::string* why) {
             // The first item is whole and the second is cut short. An encoder that wrote items as
             // it went would leave the first one in the output, which the check on "untouched"
             // would catch.
             return ldap_encode_matched_values("(cn=a)(sn", out, why);
         },
         LDAP_FILTER_ERROR},
        {"matched values with an and",
         [](std::string* out, std::string* why) {
             // A well-formed filter, but the control takes a flat list of simple items. Hence the
             // parameter error and not a filter error; the not below is refused on the same
             // ground, even behind a valid item.
             return ldap_encode_matched_values("(&(cn=a)(sn=b))", out, why);
         },
         LDAP_PARAM_ERROR},
        {"matched values with a not",
         [](std::string* out, std::string* why) {
             return ldap_encode_matched_values("(cn=a)(!(sn=b))", out, why);
         },
         LDAP_PARAM_ERROR},
        {"matched values with dnAttributes",
         [](std::string* out, std::string* why) {
             // Extensible matches are accepted as such, as the encoder test above shows; it is the
             // dn part that is refused.
             return ldap_encode_matched_values("(cn:dn:=a)", out, why);
         },
         LDAP_PARAM_ERROR},
        {"paged with a negative size",
         [](std::string* out, std::string*) { return ldap_encode_paged_request(-1, "", out); },
         LDAP_PARAM_ERROR},
    };
    for (const Case& c : cases) {
        // A recognisable text makes any write to the output visible, so a caller can rely on its
        // string being left alone when the call fails.
        std::string out = "untouched", why;
        EXPECT_EQ(c.encode(&out, &why), c.code) << c.what;
        EXPECT_EQ(out, "untouched") << c.what;
        // The paged encoder takes no reason: its one refusal is a negative size.
        if (std::string_view(c.what).rfind("paged", 0) != 0) {
            EXPECT_FALSE(why.empty()) << c.what;
        }
    }
}

// ---- response values ------------------------------------------------------------------------------

TEST(ControlValues, DecodersReadResponseValues) {
    LDAPSortResult sort;
    ASSERT_EQ(ldap_decode_sort_response(bytes("30030a0100"), &sort, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(sort.result, 0);
    EXPECT_FALSE(sort.attribute);
    // The same struct is decoded into twice. Result 0x10 is 16, LDAP_NO_SUCH_ATTRIBUTE, and the 80
    // element names the attribute it concerns; in the first value that element is missing and the
    // field stays unset.
    ASSERT_EQ(ldap_decode_sort_response(bytes("30070a01108002636e"), &sort, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(sort.result, LDAP_NO_SUCH_ATTRIBUTE);
    EXPECT_EQ(sort.attribute, "cn");

    LDAPVlvResponse vlv;
    // The count takes two octets, 012c, which is 256 + 44 = 300. No octet string follows the
    // result, so the context is unset and not an empty string.
    ASSERT_EQ(ldap_decode_vlv_response(bytes("300a0201030202012c0a0100"), &vlv, nullptr),
              LDAP_SUCCESS);
    EXPECT_EQ(vlv.target, 3);
    EXPECT_EQ(vlv.count, 300);
    EXPECT_EQ(vlv.result, 0);
    EXPECT_FALSE(vlv.context);
    // The result 0x35 is 53, LDAP_UNWILLING_TO_PERFORM. The context comes back even with an error
    // result, and its octets are taken as they are, with no text expected.
    ASSERT_EQ(ldap_decode_vlv_response(bytes("300e0201000201000a013504030a0b0c"), &vlv, nullptr),
              LDAP_SUCCESS);
    EXPECT_EQ(vlv.result, LDAP_UNWILLING_TO_PERFORM);
    EXPECT_EQ(vlv.context, std::string("\x0a\x0b\x0c"));

    // A SearchResultEntry: "cn=a,dc=x" with cn: a and objectClass: top, person.
    LDAPReadEntry entry;
    // The lengths nest: the DN takes 11 octets and the attribute list 45, giving 56 or 0x38.
    // Inside the list the two attributes take 13 and 30, giving 43 or 0x2b.
    std::string value = bytes(
        "6438" "0409636e3d612c64633d78" "302b"
        "300b0402636e3105" "040161" "0400"  // cn: "a", ""
        "301c040b6f626a656374436c617373310d0403746f700406706572736f6e");
    ASSERT_EQ(ldap_decode_read_entry(value, &entry, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(entry.dn, "cn=a,dc=x");
    ASSERT_EQ(entry.attrs.size(), 2u);
    EXPECT_EQ(entry.attrs[0].first, "cn");
    // An empty value is a value: it is kept as an empty string in its place and not dropped.
    EXPECT_EQ(entry.attrs[0].second, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(entry.attrs[1].second, (std::vector<std::string>{"top", "person"}));

    // Starts at a value the response does not hold, so the 1000 checked below must have been
    // written by the decoder.
    int size = -1;
    std::string cookie;
    ASSERT_EQ(ldap_decode_paged_response(bytes("3008020203e80402636b"), &size, &cookie, nullptr),
              LDAP_SUCCESS);
    EXPECT_EQ(size, 1000);
    EXPECT_EQ(cookie, "ck");

    // -1 marks a part the value does not contain, which keeps it apart from a real 0 such as the
    // error in the fourth row. The expected fields are in the order expires_in, grace_remaining,
    // error.
    struct Policy {
        const char* value;
        LDAPPasswordPolicy expected;
    } policies[] = {
        {"3000", {-1, -1, -1}},
        {"3006a004800200e1", {225, -1, -1}},          // timeBeforeExpiration
        {"3005a003810102", {-1, 2, -1}},              // graceAuthNsRemaining
        {"3003810100", {-1, -1, 0}},                  // passwordExpired
        {"3008a0038101018101" "02", {-1, 1, 2}},      // a grace login and changeAfterReset
    };
    // Position matters as much as the tag. In 3008a003810101810102 the first 81 lies inside a0 and
    // is the number of grace logins, 1; the second follows a0 and is the error, 2. The 00 in 00e1
    // keeps 225 from being read as negative.
    for (const Policy& p : policies) {
        LDAPPasswordPolicy got;
        ASSERT_EQ(ldap_decode_password_policy(bytes(p.value), &got, nullptr), LDAP_SUCCESS) << p.value;
        EXPECT_EQ(got.expires_in, p.expected.expires_in) << p.value;
        EXPECT_EQ(got.grace_remaining, p.expected.grace_remaining) << p.value;
        EXPECT_EQ(got.error, p.expected.error) << p.value;
    }
}

TEST(ControlValues, AValueThatDoesNotDecodeIsADecodingError) {
    struct Case {
        const char* what;
        std::function<int(std::string_view, std::string*)> decode;
        std::vector<const char*> values;
    } cases[] = {
        {"sort",
         [](std::string_view v, std::string* why) {
             // Besides values cut short, these hold an INTEGER where the ENUMERATED result
             // belongs, a SET in place of the SEQUENCE, and octets left over after the end of the
             // sequence. Trailing octets are an error even when all before them is in order.
             LDAPSortResult out;
             return ldap_decode_sort_response(v, &out, why);
         },
         {"", "3003", "30030a", "3003020100", "30050a01008000ff", "30030a010000", "31030a0100"}},
        {"vlv",
         [](std::string_view v, std::string* why) {
             // The second value ends before the result. The third is complete but goes on with an
             // INTEGER where only an octet string, the context, may stand, and the last has an
             // octet after the sequence.
             LDAPVlvResponse out;
             return ldap_decode_vlv_response(v, &out, why);
         },
         {"", "3006020100020100", "300c0201000201000a0100020100", "30090201000201000a010000"}},
        {"read entry",
         [](std::string_view v, std::string* why) {
             // The outer tag must be that of a search entry, so the sequence 3000 is refused. The
             // others lack the DN, lack the attribute list, hold an attribute that is cut short,
             // or hold one with no name in it.
             LDAPReadEntry out;
             return ldap_decode_read_entry(v, &out, why);
         },
         {"", "3000", "6400", "640b0409636e3d612c64633d78", "6410" "0409636e3d612c64633d78" "3003300104",
          "640f" "0409636e3d612c64633d78" "30023000"}},
        {"paged",
         [](std::string_view v, std::string* why) {
             // The second value has a size but no cookie. An empty cookie must be present as 0400,
             // so a missing one is an error and is not taken as the last page.
             int size;
             std::string cookie;
             return ldap_decode_paged_response(v, &size, &cookie, why);
         },
         {"", "3003020105", "300502010504", "30050201050400ff"}},
        {"password policy",
         [](std::string_view v, std::string* why) {
             // An a0 element must hold one of the known warnings, so an empty one and one tagged
             // 82 are refused. 8101ff is an error of -1, which would look the same as no error at
             // all in the decoded struct.
             LDAPPasswordPolicy out;
             return ldap_decode_password_policy(v, &out, why);
         },
         {"", "30", "3002a000", "3005a003820101", "3005a00380017f" "00", "30038101ff", "3003020100"}},
    };
    for (const Case& c : cases) {
        for (const char* v : c.values) {
            std::string why;
            EXPECT_EQ(c.decode(bytes(v), &why), LDAP_DECODING_ERROR) << c.what << " " << v;
            EXPECT_FALSE(why.empty()) << c.what << " " << v;
        }
    }
}

// ---- controls on the wire ---------------------------------------------------------------------------

// The [0] Controls element of a request (the content of its LDAPMessage), as hex; "" for none.
std::string controls_of(const std::string& request) {
    ldapc::ber::Reader r(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    int64_t id;
    ldapc::ber::Element op;
    if (!r.integer(id) || !r.next(op)) return "malformed";
    return hex(std::string_view(reinterpret_cast<const char*>(r.position()), r.remaining()));
}

// A scripted server that keeps the controls of every request by its protocolOp tag, and answers
// as `reply` says (nullopt: the default answers).
class Recorder {
public:
    // The handler runs on the server's side while the test reads the list, so the list is guarded
    // by the mutex. Giving a script replaces the answers below as a whole: if it returns nullopt,
    // the server's defaults apply and not these.
    explicit Recorder(fake::Script reply = {})
        : reply_(std::move(reply)),
          server_([this](int msgid, uint8_t op, const std::string& m) -> std::optional<std::string> {
              {
                  // The request is recorded before the answer is made, so a test that has its
                  // answer finds the request in seen(). The inner block releases the lock before
                  // the script runs.
                  std::lock_guard<std::mutex> lk(mu_);
                  seen_.emplace_back(op, controls_of(m));
              }
              if (reply_) return reply_(msgid, op, m);
              // Modify, add and modrdn have a response tag one above the request's, for example
              // 0x66 and 0x67. Delete (0x4a) does not follow this and is answered with 0x6b on its
              // own line.
              if (op == 0x66 || op == 0x68 || op == 0x6c)
                  return fake::message(msgid, fake::result(static_cast<uint8_t>(op + 1), 0));
              if (op == 0x4a) return fake::message(msgid, fake::result(0x6b, 0));
              if (op == 0x77) return fake::message(msgid, fake::result(0x78, 0));
              return std::nullopt;
          }) {}

    int port() const { return server_.port(); }
    // Returns a copy made under the lock, so the caller can walk through it while further requests
    // are being recorded.
    std::vector<std::pair<uint8_t, std::string>> seen() {
        std::lock_guard<std::mutex> lk(mu_);
        return seen_;
    }
    std::vector<std::string> controls_for(uint8_t op) {
        std::vector<std::string> out;
        for (auto& [tag, controls] : seen())
            if (tag == op) out.push_back(controls);
        return out;
    }

private:
    fake::Script reply_;
    std::mutex mu_;
    std::vector<std::pair<uint8_t, std::string>> seen_;
    fake::Server server_;  // last: its threads stop before the members they use go
};

// Unbinds at the end of the test, also when an ASSERT leaves it early. Tests declare it after the
// Recorder, so the session is closed while the server is still there.
struct Session {
    explicit Session(int port) : ld(ldap_open("127.0.0.1", port)) {}
    ~Session() {
        if (ld) ldap_unbind(ld);
    }
    LDAP* ld;
};

// Two controls as a caller gives them, and their [0] element.
const LDAPControl kTwo[] = {{"1.2.3.4", true, std::nullopt}, {"1.2.3.5", false, std::string_view("v\0w", 3)}};
// Parts with nothing to say are left out: a false criticality and a missing value have no octets.
// The two controls take 14 and 16 octets, which makes the 30 or 0x1e of the [0] element.
constexpr const char* kTwoOnWire = "a01e" "300c0407312e322e332e340101ff" "300e0407312e322e332e350403760077";

TEST(RequestControls, EveryStartCallSendsThem) {
    Recorder server;
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr) << ldap_open_error();
    timeval limit{static_cast<time_t>(kGuard.count()), 0};
    // The values and the attribute type are passed as plain char pointers, so they need writable
    // arrays and cannot point at literals. One attribute list serves both add and modify.
    char value[] = "x";
    char* values[] = {value, nullptr};
    char type[] = "cn";
    LDAPMod mod{0, type, {values}, nullptr};
    LDAPMod* mods[] = {&mod, nullptr};
    berval bv{1, value};
    struct Case {
        const char* what;
        uint8_t op;
        // Each call reports plain success or failure, so the loop can treat them alike; whatever
        // it receives on the way is freed inside the lambda.
        std::function<int()> call;
    } cases[] = {
        {"bind", fake::kBind, [&] { return ldap_simple_bind_s(s.ld, "cn=a", "pw", kTwo); }},
        {"search", fake::kSearch,
         [&] {
             LDAPMessage* res = nullptr;
             int rc = ldap_search_st(s.ld, "dc=x", LDAP_SCOPE_BASE, "(cn=*)", nullptr, 0, &limit,
                                     &res, kTwo);
             ldap_msgfree(res);
             return rc;
         }},
        {"add", 0x68, [&] { return ldap_add_s(s.ld, "cn=a,dc=x", mods, kTwo); }},
        {"modify", 0x66, [&] { return ldap_modify_s(s.ld, "cn=a,dc=x", mods, kTwo); }},
        {"delete", 0x4a, [&] { return ldap_delete_s(s.ld, "cn=a,dc=x", kTwo); }},
        {"modrdn", 0x6c, [&] { return ldap_modrdn2_s(s.ld, "cn=a,dc=x", "cn=b", 1, kTwo); }},
        {"compare", fake::kCompare,
         [&] {
             // A compare that matches returns LDAP_COMPARE_TRUE and not 0, so it is turned into
             // success here; other codes pass through and fail the test.
             int rc = ldap_compare_s(s.ld, "cn=a,dc=x", "cn", "a", kTwo);
             return rc == LDAP_COMPARE_TRUE ? LDAP_SUCCESS : rc;
         }},
        {"extended", 0x77,
         [&] {
             std::optional<std::string> name, out;
             return ldap_extop_s(s.ld, "1.2.3.9", &bv, &name, &out, kTwo);
         }},
        {"password modify", 0x77,
         [&] {
             std::optional<std::string> generated;
             return ldap_passwd_s(s.ld, &bv, nullptr, &bv, &generated, kTwo);
         }},
        {"streamed search", fake::kSearch,
         [&] {
             LDAPMessage* final = nullptr;
             // The callback owns the batch it is given and must free it. Returning 0 lets the
             // stream go on to the final result, which comes back separately and is freed below.
             int rc = ldap_search_stream(
                 s.ld, "dc=x", LDAP_SCOPE_BASE, "(cn=*)", nullptr, 0, &limit,
                 [](void*, LDAPMessage* batch) { ldap_msgfree(batch); return 0; }, nullptr, &final,
                 kTwo);
             ldap_msgfree(final);
             return rc;
         }},
        {"cursor", fake::kSearch,
         [&] {
             // The page size of 0 means the cursor adds no paged control of its own, so the
             // request carries just the caller's two, and one request covers the search.
             LDAPSearchCursor* c = ldap_search_cursor(s.ld, "dc=x", LDAP_SCOPE_BASE, "(cn=*)",
                                                      nullptr, 0, 0, &limit, kTwo);
             if (!c) return -1;
             LDAPMessage* batch = nullptr;
             // 1 means a batch was handed over, 0 that the search is complete and anything else
             // that it failed. The batch is freed on each round, and the cursor is closed in both
             // outcomes.
             int rc;
             while ((rc = ldap_cursor_next(c, &batch)) == 1) ldap_msgfree(batch);
             ldap_cursor_close(c);
             return rc == 0 ? LDAP_SUCCESS : -1;
         }},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(c.call(), LDAP_SUCCESS) << c.what << ": " << ldap_get_thread_error(s.ld).error.value_or("");
        auto all = server.seen();
        // Exactly one new request per call: an extra one, such as a silent retry, would be caught
        // here and not be hidden by checking only the last.
        ASSERT_EQ(all.size(), seen + 1) << c.what;
        EXPECT_EQ(all.back().first, c.op) << c.what;
        EXPECT_EQ(all.back().second, kTwoOnWire) << c.what;
        seen = all.size();
    }
    // Without controls nothing follows the protocolOp.
    ASSERT_EQ(ldap_delete_s(s.ld, "cn=a,dc=x"), LDAP_SUCCESS);
    EXPECT_EQ(server.seen().back().second, "");
}

TEST(RequestControls, EverySaslStepCarriesThemAndTheFinalAnswerIsHandedOver) {
    // The first bind is answered with a control; the second is refused.
    Recorder server([](int msgid, uint8_t op, const std::string& m) -> std::optional<std::string> {
        if (op != fake::kBind) return std::nullopt;
        // The password is looked for in the raw request, which works because PLAIN puts it there
        // unchanged.
        if (m.find("bad") != std::string::npos)
            return fake::message(msgid, fake::result(0x61, LDAP_INVALID_CREDENTIALS));
        // The controls go after the result inside the same message, as a [0] element next to the
        // protocolOp and not within it.
        return fake::message(msgid, fake::result(0x61, 0) +
                                        fake::tlv(0xa0, bytes("300c0407312e322e332e340101ff")));
    });
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr) << ldap_open_error();
    LDAPSaslOptions options;
    options.controls = kTwo;
    LDAPMessage* response = nullptr;
    // Asks for the server's last bind answer. The caller owns what is stored there, so it is freed
    // after each bind before the next one overwrites the pointer.
    options.response = &response;
    ASSERT_EQ(ldap_sasl_bind_s(s.ld, "PLAIN", "u", "pw", nullptr, nullptr, &options), LDAP_SUCCESS);
    EXPECT_EQ(server.controls_for(fake::kBind), std::vector<std::string>{kTwoOnWire});
    ASSERT_NE(response, nullptr);
    std::vector<LDAPControl> got;
    ASSERT_EQ(ldap_get_controls(s.ld, ldapc::last_message(response), &got), LDAP_SUCCESS);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].oid, "1.2.3.4");
    ldap_msgfree(response);

    EXPECT_EQ(ldap_sasl_bind_s(s.ld, "PLAIN", "u", "bad", nullptr, nullptr, &options),
              LDAP_INVALID_CREDENTIALS);
    // A refusal from the server is still an answer, so the message is handed over along with the
    // error code; its controls may explain the refusal.
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(ldap_msgtype(ldapc::last_message(response)), LDAP_RES_BIND);
    ldap_msgfree(response);
    // A bind that never reached the server hands nothing over.
    response = reinterpret_cast<LDAPMessage*>(1);
    // The space makes the mechanism name unusable, so the call ends with a parameter error and
    // without a bind being sent.
    EXPECT_EQ(ldap_sasl_bind_s(s.ld, "NO MECH", "u", "pw", nullptr, nullptr, &options),
              LDAP_PARAM_ERROR);
    EXPECT_EQ(response, nullptr);
}

TEST(RequestControls, APagedCursorSendsThemAfterItsOwnOnEveryPage) {
    // Two pages: the first answered with a cookie, the second without.
    Recorder server([](int msgid, uint8_t op, const std::string& m) -> std::optional<std::string> {
        if (op != fake::kSearch) return std::nullopt;
        // Looks for the cookie as an octet string of length 2. The literal is split because c is a
        // hex digit: written in one piece, \x02c would be read as a single escape.
        bool first = m.find("\x04\x02" "ck") == std::string::npos;
        std::string cookie = first ? "ck" : "";
        // The size is given as 0, which leaves the total unknown. The cookie decides how the
        // cursor goes on: "ck" makes it ask for another page, and an empty one ends the search.
        std::string value = fake::tlv(0x30, fake::tlv(0x02, std::string(1, '\0')) + fake::tlv(0x04, cookie));
        std::string control = fake::tlv(0x30, fake::tlv(0x04, "1.2.840.113556.1.4.319") + fake::tlv(0x04, value));
        std::string done = fake::message(msgid, fake::result(0x65, 0));
        std::string with_controls = fake::message(
            msgid, fake::result(0x65, 0) + fake::tlv(0xa0, control));
        std::string entry = fake::search_answer(msgid, "cn=e,dc=x");
        // search_answer ends with a plain success result, which has the same bytes as done.
        // Cutting off that many octets leaves the entry alone, and the result with the paged
        // control takes its place.
        return entry.substr(0, entry.size() - done.size()) + with_controls;
    });
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr) << ldap_open_error();
    timeval limit{static_cast<time_t>(kGuard.count()), 0};
    // A page size of 10 turns paging on. Only the first of the two controls is passed, through the
    // explicit length of 1, to keep the expected bytes short.
    LDAPSearchCursor* c = ldap_search_cursor(s.ld, "dc=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0,
                                             10, &limit, {kTwo, 1});
    ASSERT_NE(c, nullptr);
    LDAPMessage* batch = nullptr;
    int entries = 0, rc;
    while ((rc = ldap_cursor_next(c, &batch)) == 1) {
        entries += ldap_count_entries(s.ld, batch);
        ldap_msgfree(batch);
    }
    ldap_cursor_close(c);
    EXPECT_EQ(rc, 0);
    // One entry from each page. A cursor that stopped after the first would count 1, and one that
    // ignored the empty cookie would go on asking.
    EXPECT_EQ(entries, 2);
    // The paged control of size 10, with no cookie and then the server's, before the caller's.
    EXPECT_EQ(server.controls_for(fake::kSearch),
              (std::vector<std::string>{
                  "a031" "30210416312e322e3834302e3131333535362e312e342e3331390407300502010a0400"
                  "300c0407312e322e332e340101ff",
                  "a033" "30230416312e322e3834302e3131333535362e312e342e3331390409300702010a0402636b"
                  "300c0407312e322e332e340101ff"}));
}

TEST(RequestControls, WhatCannotBeSentIsRefusedBeforeAnythingGoes) {
    Recorder server;
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr) << ldap_open_error();
    timeval limit{static_cast<time_t>(kGuard.count()), 0};
    // Two ways for an OID to be unusable: empty, and a name where dotted numbers are expected.
    const LDAPControl no_oid[] = {{"", false, std::nullopt}};
    const LDAPControl name_oid[] = {{"pagedResults", false, std::nullopt}};
    const LDAPControl paged[] = {{LDAP_CONTROL_PAGED_RESULTS, false, std::string_view("\x30\x00", 2)}};
    // Calls that return a message id report a refusal as -1 and leave the code in the thread's
    // error, which must be read before the next call. The synchronous bind below returns the code
    // directly.
    EXPECT_EQ(ldap_delete(s.ld, "cn=a,dc=x", no_oid), -1);
    EXPECT_EQ(ldap_get_thread_error(s.ld).code, LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_search(s.ld, "dc=x", LDAP_SCOPE_BASE, "(cn=*)", nullptr, 0, name_oid), -1);
    EXPECT_EQ(ldap_get_thread_error(s.ld).code, LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_simple_bind_s(s.ld, "cn=a", "pw", no_oid), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_whoami(s.ld, no_oid), -1);
    // A paged cursor makes its own paged control: a second one would contradict it.
    EXPECT_EQ(ldap_search_cursor(s.ld, "dc=x", LDAP_SCOPE_BASE, "(cn=*)", nullptr, 0, 5, &limit, paged),
              nullptr);
    EXPECT_EQ(ldap_get_thread_error(s.ld).code, LDAP_PARAM_ERROR);
    // Nothing reached the server; the session goes on.
    EXPECT_TRUE(server.seen().empty());
    EXPECT_EQ(ldap_delete_s(s.ld, "cn=a,dc=x"), LDAP_SUCCESS);
}

// ---- response controls ------------------------------------------------------------------------------

TEST(ResponseControls, ReadFromTheAnswerAndAMalformedListFailsThatRequestOnly) {
    // dc=good: a result with two controls; dc=bad: a result whose [0] holds no Control.
    Recorder server([](int msgid, uint8_t op, const std::string& m) -> std::optional<std::string> {
        if (op != fake::kSearch) return std::nullopt;
        std::string controls;
        if (m.find("dc=good") != std::string::npos)
            controls = fake::tlv(0xa0, bytes("300c0407312e322e332e340101ff" "300e0407312e322e332e350403760077"));
        else if (m.find("dc=bad") != std::string::npos)
            controls = fake::tlv(0xa0, bytes("0401ff"));
        else
            return std::nullopt;
        return fake::message(msgid, fake::result(0x65, 0) + controls);
    });
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr) << ldap_open_error();
    timeval limit{static_cast<time_t>(kGuard.count()), 0};

    LDAPMessage* res = nullptr;
    ASSERT_EQ(ldap_search_st(s.ld, "dc=good", LDAP_SCOPE_BASE, "(cn=*)", nullptr, 0, &limit, &res),
              LDAP_SUCCESS);
    std::vector<LDAPControl> got;
    ASSERT_EQ(ldap_get_controls(s.ld, res, &got), LDAP_SUCCESS);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].oid, "1.2.3.4");
    EXPECT_TRUE(got[0].critical);
    // A control without a value gives an unset value, which differs from an empty one; on the wire
    // this one ends after its criticality.
    EXPECT_FALSE(got[0].value);
    EXPECT_EQ(got[1].oid, "1.2.3.5");
    EXPECT_FALSE(got[1].critical);
    // Compared with the length given, so that the zero octet and the w behind it are checked too.
    EXPECT_EQ(got[1].value, std::string_view("v\0w", 3));
    ldap_msgfree(res);

    EXPECT_EQ(ldap_search_st(s.ld, "dc=bad", LDAP_SCOPE_BASE, "(cn=*)", nullptr, 0, &limit, &res),
              LDAP_DECODING_ERROR);
    // The failed search must also clear res, which was freed above; otherwise the caller would be
    // left with a pointer to a released message.
    EXPECT_EQ(res, nullptr);
    // The connection goes on; a message without controls has none.
    ASSERT_EQ(ldap_search_st(s.ld, "dc=x", LDAP_SCOPE_BASE, "(cn=*)", nullptr, 0, &limit, &res),
              LDAP_SUCCESS);
    // Leaves an old element in the list, so that the empty result below proves the call replaces
    // what was there and does not just add nothing.
    got.push_back({});
    ASSERT_EQ(ldap_get_controls(s.ld, res, &got), LDAP_SUCCESS);
    EXPECT_TRUE(got.empty());
    ldap_msgfree(res);
    EXPECT_EQ(ldap_get_controls(s.ld, nullptr, &got), LDAP_PARAM_ERROR);
}

TEST(ResponseControls, IntermediateResponsesHandTheirNameAndValue) {
    Recorder server([](int msgid, uint8_t op, const std::string&) -> std::optional<std::string> {
        if (op != 0x77) return std::nullopt;
        // Three messages under one id: an intermediate response with a name (80) and a value (81),
        // one with neither, and the final result. The request must stay open until the last.
        return fake::message(msgid, fake::tlv(0x79, fake::tlv(0x80, "1.2.3.7") + fake::tlv(0x81, "val"))) +
               fake::message(msgid, fake::tlv(0x79, "")) +
               fake::message(msgid, fake::result(0x78, 0));
    });
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr) << ldap_open_error();
    int msgid = ldap_extop(s.ld, "1.2.3.6", nullptr);
    ASSERT_GT(msgid, 0);
    timeval limit{static_cast<time_t>(kGuard.count()), 0};
    LDAPMessage* chain = nullptr;
    ASSERT_EQ(ldap_finish(s.ld, msgid, &limit, &chain), LDAP_SUCCESS);
    ASSERT_NE(chain, nullptr);
    std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string_view>>> seen;
    for (LDAPMessage* m = chain; m; m = m->next) {
        // The chain also holds the final extended result, which is no intermediate response and
        // would make the parse below fail.
        if (ldap_msgtype(m) != LDAP_RES_INTERMEDIATE) continue;
        std::optional<std::string_view> name, value;
        ASSERT_EQ(ldap_parse_intermediate(s.ld, m, &name, &value), LDAP_SUCCESS);
        seen.emplace_back(name, value);
    }
    using Seen = decltype(seen);
    // Order is kept, and a missing name or value is reported as unset and not as an empty string.
    EXPECT_EQ(seen, (Seen{{"1.2.3.7", "val"}, {std::nullopt, std::nullopt}}));
    // The last message is the final result, the wrong type for this call. It is refused as a
    // parameter error, even with no outputs asked for.
    EXPECT_EQ(ldap_parse_intermediate(s.ld, ldapc::last_message(chain), nullptr, nullptr),
              LDAP_PARAM_ERROR);
    ldap_msgfree(chain);
}

// ---- the cache and referrals --------------------------------------------------------------------

TEST(RequestControls, TheCacheNeitherAnswersNorKeepsARequestWithControls) {
    Recorder server;
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr) << ldap_open_error();
    ASSERT_EQ(ldap_enable_cache(s.ld, 0, 0), 0);
    timeval limit{static_cast<time_t>(kGuard.count()), 0};
    // Returns how many searches the server has seen so far. A number that does not grow means the
    // answer came from the cache; the entry count checks that the answer is whole either way.
    auto search = [&](const char* base, LDAPControls controls) {
        LDAPMessage* res = nullptr;
        EXPECT_EQ(ldap_search_st(s.ld, base, LDAP_SCOPE_BASE, "(cn=*)", nullptr, 0, &limit, &res,
                                 controls),
                  LDAP_SUCCESS);
        EXPECT_EQ(ldap_count_entries(s.ld, res), 1);
        ldap_msgfree(res);
        return server.controls_for(fake::kSearch).size();
    };
    // With controls: sent each time, and not kept for the same request without them.
    EXPECT_EQ(search("dc=x", kTwo), 1u);
    EXPECT_EQ(search("dc=x", kTwo), 2u);
    // This is the third search although the same base was asked twice before: nothing from the
    // requests with controls was kept. Its own answer is kept, so the next call leaves the count
    // at 3, while the last one, with controls, goes out as the fourth.
    EXPECT_EQ(search("dc=x", {}), 3u);
    // Without: kept, and served to the same request without controls only.
    EXPECT_EQ(search("dc=x", {}), 3u);
    EXPECT_EQ(search("dc=x", kTwo), 4u);
    // Compare alike.
    EXPECT_EQ(ldap_compare_s(s.ld, "cn=a,dc=x", "cn", "a"), LDAP_COMPARE_TRUE);
    EXPECT_EQ(ldap_compare_s(s.ld, "cn=a,dc=x", "cn", "a", kTwo), LDAP_COMPARE_TRUE);
    EXPECT_EQ(ldap_compare_s(s.ld, "cn=a,dc=x", "cn", "a"), LDAP_COMPARE_TRUE);
    // Three compares but two requests: the third has no controls and is answered from what the
    // first left in the cache.
    EXPECT_EQ(server.controls_for(fake::kCompare), (std::vector<std::string>{"", kTwoOnWire}));
}

// A server that refers dc=a elsewhere on itself (code 10), answers dc=r with a continuation
// reference to dc=b on itself and one to a port where nothing listens, and dc=b with an entry.
fake::Script referring(const int* port) {
    return [port](int msgid, uint8_t op, const std::string& m) -> std::optional<std::string> {
        if (op != fake::kSearch) return std::nullopt;
        std::string here = "ldap://127.0.0.1:" + std::to_string(*port);
        std::string done = fake::message(msgid, fake::result(0x65, 0));
        // Matches the base DN as an octet string of length 4. The literal is split so that the d
        // of dc is not taken into the hex escape before it.
        if (m.find("\x04\x04" "dc=a") != std::string::npos) {
            // The a3 element lists the URLs to try. It comes after the matched DN and the text,
            // both empty here but still present, as the result's fields are read in order.
            std::string referral = fake::tlv(0x0a, std::string(1, char(LDAP_REFERRAL))) +
                                   fake::tlv(0x04, "") + fake::tlv(0x04, "") +
                                   fake::tlv(0xa3, fake::tlv(0x04, here + "/dc=b"));
            return fake::message(msgid, fake::tlv(0x65, referral));
        }
        if (m.find("\x04\x04" "dc=r") != std::string::npos) {
            // Tag 0x73 is a search result reference. Unlike the referral above, these arrive as
            // messages of their own, and the search itself then ends with success.
            return fake::message(msgid, fake::tlv(0x73, fake::tlv(0x04, here + "/dc=b"))) +
                   fake::message(msgid, fake::tlv(0x73, fake::tlv(0x04, "ldap://127.0.0.1:1/dc=c"))) +
                   done;
        }
        return std::nullopt;  // one entry and success
    };
}

TEST(RequestControls, AReferralCarriesThemToTheReferredServer) {
    int port = 0;
    Recorder server(referring(&port));
    // Must come before the first search, since the script reads the port for the URLs it sends.
    port = server.port();
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr) << ldap_open_error();
    timeval limit{static_cast<time_t>(kGuard.count()), 0};
    for (const char* base : {"dc=a", "dc=r"}) {
        LDAPMessage* res = nullptr;
        ASSERT_EQ(ldap_search_st(s.ld, base, LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, &limit, &res,
                                 kTwo),
                  LDAP_SUCCESS)
            << base;
        // The entry comes from dc=b in both cases. For dc=r the second reference cannot be
        // followed, but that neither fails the search nor adds an entry.
        EXPECT_EQ(ldap_count_entries(s.ld, res), 1) << base;
        ldap_msgfree(res);
    }
    // dc=a, then dc=b for its referral; dc=r, then dc=b for its reference.
    EXPECT_EQ(server.controls_for(fake::kSearch),
              (std::vector<std::string>(4, kTwoOnWire)));
}

TEST(References, AnUnfollowedOneSaysWhatStoppedIt) {
    int port = 0;
    Recorder server(referring(&port));
    port = server.port();
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr) << ldap_open_error();
    timeval limit{static_cast<time_t>(kGuard.count()), 0};
    for (bool follow : {true, false}) {
        SCOPED_TRACE(follow ? "followed" : "referrals off");
        // Replaces the whole options field, so 0 turns the following of referrals off for the
        // second round on the same session.
        ldap_set_field(s.ld, LdapField::options, follow ? LDAP_OPT_REFERRALS : 0);
        LDAPMessage* res = nullptr;
        ASSERT_EQ(ldap_search_st(s.ld, "dc=r", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, &limit, &res),
                  LDAP_SUCCESS);
        std::vector<int> failures;
        for (LDAPMessage* r = ldap_first_reference(s.ld, res); r; r = ldap_next_reference(s.ld, r)) {
            // Starts at -1, which is neither expected outcome, so the value recorded must come
            // from the call.
            int failure = -1;
            std::string reason;
            ASSERT_EQ(ldap_parse_reference(s.ld, r, nullptr, &reason, &failure), LDAP_SUCCESS);
            failures.push_back(failure);
            // A reason is given exactly when following was tried and failed. A reference left
            // alone because referrals are off has failure 0 and no text.
            EXPECT_EQ(reason.empty(), failure == 0);
        }
        // Followed, only the one nobody answers is left, with the failure to connect.
        EXPECT_EQ(failures, follow ? std::vector<int>({LDAP_SERVER_DOWN}) : std::vector<int>({0, 0}));
        ldap_msgfree(res);
    }
}

TEST(Finish, HandsTheAnswerOverWhateverItsCode) {
    Recorder server([](int msgid, uint8_t op, const std::string&) -> std::optional<std::string> {
        if (op != 0x4a) return std::nullopt;
        return fake::message(msgid, fake::result(0x6b, LDAP_NO_SUCH_OBJECT) +
                                        fake::tlv(0xa0, bytes("300c0407312e322e332e340101ff")));
    });
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr) << ldap_open_error();
    timeval limit{static_cast<time_t>(kGuard.count()), 0};
    int msgid = ldap_delete(s.ld, "cn=a,dc=x");
    ASSERT_GT(msgid, 0);
    LDAPMessage* res = nullptr;
    // The result code and the message are separate: the call returns the server's error, yet still
    // hands over the answer, so the controls sent with a refusal can be read.
    EXPECT_EQ(ldap_finish(s.ld, msgid, &limit, &res), LDAP_NO_SUCH_OBJECT);
    ASSERT_NE(res, nullptr);
    std::vector<LDAPControl> got;
    ASSERT_EQ(ldap_get_controls(s.ld, res, &got), LDAP_SUCCESS);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].oid, "1.2.3.4");
    ldap_msgfree(res);
    EXPECT_EQ(ldap_get_error_state(s.ld).code, LDAP_NO_SUCH_OBJECT);
    // A request the session does not know: the wait ends, with nothing handed over.
    timeval none{0, 0};
    EXPECT_NE(ldap_finish(s.ld, 999, &none, &res), LDAP_SUCCESS);
    EXPECT_EQ(res, nullptr);
}

}  // namespace
