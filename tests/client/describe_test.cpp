/*
 * Checks the one-line text that `describe_message` and `describe_parts` give for LDAP messages.
 * The helpers build the bytes, either through the client's own `encode_*` functions or element by
 * element with `ber::Encoder`, and `message` wraps the operation with its id. Most tests compare
 * the resulting line exactly, so both its wording and what it leaves out are fixed. Passwords and
 * credentials must come out as `***`, and cut or odd input must still give a line.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wire/describe.hpp"
#include "wire/protocol.hpp"

using namespace ldapc;

namespace {

// Planted wherever a message carries a password or credentials, and also as an ordinary attribute
// value in the entry case. The expected lines hold `***` or a count in its place, so any trace of
// it breaks the exact comparison.
constexpr std::string_view kSecret = "s3cr3t-Pa55";

// `op` writes only the protocol operation; `encode_message` adds the id afterwards. The callback
// returns void because gtest's `ASSERT_*` macros need that, and a failed one leaves only the
// callback: `encode_message` still runs on whatever was written so far.
std::vector<uint8_t> message(int msgid, const std::function<void(ber::Encoder&)>& op) {
    ber::Encoder e(ber::Holds::kSecret);
    op(e);
    return encode_message(msgid, e);
}

// An LDAPResult-shaped response: code, matched, text, then what `rest` adds.
std::function<void(ber::Encoder&)> response(uint8_t tag, int code, std::string_view text = "",
                                            const std::function<void(ber::Encoder&)>& rest = {}) {
    // Captures by copy because the callable runs after `response` has returned, when its reference
    // parameter `rest` may be gone. `text` is copied only as a view, so its characters must
    // outlive the callable; the callers pass literals.
    return [=](ber::Encoder& e) {
        e.begin(tag);
        e.enumerated(code);
        e.octets("");
        e.octets(text);
        // Runs before `end()`, so the added fields land inside the response element, after the
        // text. The test is needed because calling an empty `std::function` throws.
        if (rest) rest(e);
        e.end();
    };
}

// The filter goes in as text, is encoded to BER, and is read back as text by the describer, so the
// search cases check a round trip. Capturing by reference works because `message` calls the lambda
// before it returns.
std::vector<uint8_t> search(std::string_view filter, std::vector<std::string_view> attrs = {}) {
    return message(3, [&](ber::Encoder& e) {
        SearchArgs args;
        args.base = "dc=example,dc=com";
        args.scope = LDAP_SCOPE_SUBTREE;
        args.attrs = attrs;
        std::string why;
        ASSERT_TRUE(encode_search(e, args, filter, why)) << why;
    });
}

// Encodes two attributes: a plain `cn=x` and then the one under test, so one line shows that
// masking applies per attribute and not to the whole request.
std::vector<uint8_t> with_values(bool add, std::string_view type,
                                 std::vector<std::string_view> values) {
    return message(5, [&](ber::Encoder& e) {
        Modification mods[] = {{LDAP_MOD_REPLACE, "cn", {}}, {LDAP_MOD_REPLACE, type, values}};
        std::string_view cn[] = {"x"};
        mods[0].values = cn;
        std::string why;
        // Both requests take the same `mods`. The replace operation appears only in the modify
        // line, as `replace:cn=[x]`; the add line has just `cn=[x]`.
        if (add)
            ASSERT_TRUE(encode_add(e, "cn=x,dc=example,dc=com", mods, why));
        else
            ASSERT_TRUE(encode_modify(e, "cn=x,dc=example,dc=com", mods, why));
    });
}

// `bytes` is a complete message and `expected` its entire line; `name` serves only to identify a
// failing case.
struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string expected;
};

}  // namespace

TEST(Describe, EachKindOfMessage) {
    std::string why;
    // `encode_sasl_bind` takes the credentials by pointer, so a named view is needed here.
    const std::string_view creds(kSecret);
    // A sequence of 5 bytes holding one element, tag 0x81 with the 3 bytes `old` (2 + 3 = 5). It
    // contains no zero byte, so the view can take its length from the literal.
    const std::string_view pm_value = "\x30\x05\x81\x03old";
    std::vector<Case> cases = {
        {"simple bind", message(1, [&](ber::Encoder& e) {
             ASSERT_TRUE(encode_bind(e, 3, "cn=admin,dc=example,dc=com", kSecret,
                                     LDAP_AUTH_SIMPLE, why));
         }),
         "#1 bindRequest v3 dn=cn=admin,dc=example,dc=com simple ***"},
        {"anonymous bind", message(1, [&](ber::Encoder& e) {
             // With an empty password the line says `(none)` and not `***`, which keeps an
             // anonymous bind distinguishable from one that sent a password.
             ASSERT_TRUE(encode_bind(e, 3, "", "", LDAP_AUTH_SIMPLE, why));
         }),
         "#1 bindRequest v3 dn= simple (none)"},
        {"sasl bind",
         message(2, [&](ber::Encoder& e) { encode_sasl_bind(e, 3, "DIGEST-MD5", &creds); }),
         "#2 bindRequest v3 dn= sasl DIGEST-MD5 ***"},
        {"sasl bind, first step", message(2, [&](ber::Encoder& e) {
             // A null pointer means no credentials: the mechanism stands alone, without the `***`
             // of the case before.
             encode_sasl_bind(e, 3, "DIGEST-MD5", nullptr);
         }),
         "#2 bindRequest v3 dn= sasl DIGEST-MD5"},
        {"bind response with server credentials",
         message(2, response(0x61, 14, "", [](ber::Encoder& e) { e.octets(kSecret, 0x87); })),
         "#2 bindResponse result=14 creds=***"},
        {"search", search("(&(cn=x*y*z)(!(sn>=b))(mail=*)(|(uid~=q)(o<=r)))", {"cn", "mail"}),
         "#3 searchRequest base=dc=example,dc=com scope=sub "
         "filter=(&(cn=x*y*z)(!(sn>=b))(mail=*)(|(uid~=q)(o<=r))) attrs=[cn, mail]"},
        {"search, escaped value and extensible match", search("(&(cn=a\\2ab)(cn:dn:2.5.13.5:=v))"),
         "#3 searchRequest base=dc=example,dc=com scope=sub "
         "filter=(&(cn=a\\2ab)(cn:dn:2.5.13.5:=v)) attrs=[]"},
        {"entry: names and counts, never values", message(3, [](ber::Encoder& e) {
             e.begin(0x64);
             e.octets("cn=x,dc=example,dc=com");
             e.begin(ber::kSequence);
             // Both attributes carry the secret, `cn` included, so the case fails if values are
             // shown for any type. `attrs=2` counts these inner sequences.
             for (std::string_view type : {"cn", "userPassword"}) {
                 e.begin(ber::kSequence);
                 e.octets(type);
                 e.begin(ber::kSet);
                 e.octets(kSecret);
                 e.end();
                 e.end();
             }
             e.end();
             e.end();
         }),
         "#3 searchResEntry dn=cn=x,dc=example,dc=com attrs=2"},
        {"reference", message(3, [](ber::Encoder& e) {
             // The URLs sit directly in this element, whereas a referral inside a result has its
             // own `kReferralField` wrapper.
             e.begin(0x73);
             e.octets("ldap://b/dc=b");
             e.end();
         }),
         "#3 searchResRef urls=[ldap://b/dc=b]"},
        {"search done with a text and a referral",
         message(3, response(0x65, 10, "go there", [](ber::Encoder& e) {
                     e.begin(kReferralField);
                     e.octets("ldap://b/");
                     e.end();
                 })),
         "#3 searchResDone result=10 text=\"go there\" referral=[ldap://b/]"},
        {"add, a password among the attributes", with_values(true, "userPassword", {kSecret}),
         "#5 addRequest dn=cn=x,dc=example,dc=com cn=[x] userPassword=***"},
        {"add, binary and long values",
         with_values(true, "jpegPhoto",
                     {"\xff\xd8\x01",
                      "0123456789012345678901234567890123456789012345678901234567890123456789"}),
         "#5 addRequest dn=cn=x,dc=example,dc=com cn=[x] jpegPhoto=[<3 bytes>, "
         "0123456789012345678901234567890123456789012345678901234567890123...]"},
        {"modify", with_values(false, "authPassword;x-opt", {kSecret}),
         "#5 modifyRequest dn=cn=x,dc=example,dc=com replace:cn=[x] "
         "replace:authPassword;x-opt=***"},
        {"delete", message(6, [](ber::Encoder& e) { encode_delete(e, "cn=x,dc=example,dc=com"); }),
         "#6 delRequest dn=cn=x,dc=example,dc=com"},
        {"modrdn", message(7, [](ber::Encoder& e) { encode_modrdn(e, "cn=x,dc=y", "cn=z", true); }),
         "#7 modDNRequest dn=cn=x,dc=y newrdn=cn=z deleteoldrdn"},
        {"compare", message(8, [](ber::Encoder& e) { encode_compare(e, "cn=x", "sn", "Jensen"); }),
         "#8 compareRequest dn=cn=x sn=Jensen"},
        {"compare against a password", message(8, [](ber::Encoder& e) {
             // The attribute type decides the masking: the same request with `sn` shows its value,
             // `Jensen`.
             encode_compare(e, "cn=x", "userPassword", kSecret);
         }),
         "#8 compareRequest dn=cn=x userPassword=***"},
        {"compare response", message(8, response(0x6f, 6)), "#8 compareResponse result=6"},
        {"abandon", message(9, [](ber::Encoder& e) { encode_abandon(e, 3); }),
         "#9 abandonRequest id=3"},
        {"unbind", message(10, [](ber::Encoder& e) { encode_unbind(e); }), "#10 unbindRequest"},
        {"password modify request", message(11, [&](ber::Encoder& e) {
             encode_extended(e, "1.3.6.1.4.1.4203.1.11.1", &pm_value);
         }),
         "#11 extendedReq 1.3.6.1.4.1.4203.1.11.1 value=***"},
        {"generated password in the response",
         message(11, response(0x78, 0, "", [](ber::Encoder& e) { e.octets(kSecret, 0x8b); })),
         "#11 extendedResp result=0 value=***"},
        {"intermediate response", message(12, [](ber::Encoder& e) {
             e.begin(0x79);
             e.octets("1.3.6.1.4.1.4203.1.9.1.4", 0x80);
             // The first byte, `a` (0x61), is none of the syncInfo tags tested further down, so
             // the line gives only the size.
             e.octets("abc", 0x81);
             e.end();
         }),
         "#12 intermediateResponse name=1.3.6.1.4.1.4203.1.9.1.4 value=<3 bytes>"},
        {"unknown operation", message(13, [](ber::Encoder& e) { e.null(0x5e); }), "#13 op=0x5e"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_message(c.bytes), c.expected) << c.name;
}

TEST(Describe, ControlsByOid) {
    ber::Encoder op;
    encode_delete(op, "cn=x");
    std::vector<uint8_t> controls =
        encode_controls({{"1.2.840.113556.1.4.805", true, std::nullopt},
                         {"1.3.6.1.1.12", false, std::string_view("value")}});
    // `describe_parts` takes the id, operation and controls separately, without an envelope. The
    // second control's value leaves no trace in the line, and only a critical control is marked.
    EXPECT_EQ(describe_parts(4, op.bytes(), controls),
              "#4 delRequest dn=cn=x controls=[1.2.840.113556.1.4.805 critical, 1.3.6.1.1.12]");
}

TEST(Describe, PasswordAttributesAreMaskedInFilters) {
    // Masking ignores case and attribute options, and also covers the numeric OID. Substring
    // pieces collapse into a single `***`, hiding where the star was. A match naming only a rule
    // is masked as well, while a presence test stays `*` because it carries no value.
    struct {
        const char* filter;
        const char* shown;
    } cases[] = {
        {"(userPassword=s3cr3t)", "(userPassword=***)"},
        {"(USERPASSWORD;binary=s3cr3t)", "(USERPASSWORD;binary=***)"},
        {"(unicodePwd=s3cr3t)", "(unicodePwd=***)"},
        {"(2.5.4.35=s3cr3t)", "(2.5.4.35=***)"},
        {"(userPassword=s3c*r3t)", "(userPassword=***)"},
        {"(userPassword>=s3cr3t)", "(userPassword>=***)"},
        {"(:2.5.13.5:=s3cr3t)", "(:2.5.13.5:=***)"},
        {"(userPassword=*)", "(userPassword=*)"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = search(c.filter);
        std::string line = describe_message(bytes);
        EXPECT_NE(line.find(std::string("filter=") + c.shown), std::string::npos) << line;
        // `s3c` begins every value in the table, including the first piece of `s3c*r3t`, and is
        // searched for in the whole line, not just the filter.
        EXPECT_EQ(line.find("s3c"), std::string::npos) << line;
    }
}

TEST(Describe, MalformedInputNeverReadsPastIt) {
    std::vector<uint8_t> whole = search("(cn=x)", {"cn"});
    // Every truncation describes what it can, and never shows more than arrived.
    for (size_t n = 0; n < whole.size(); ++n) {
        // Each prefix gets a vector of its own length, so a read beyond it leaves the vector's
        // contents instead of quietly finding the rest of the message. The lengths run from 0 to
        // one byte short of the whole.
        std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        std::string line = describe_message(part);
        EXPECT_FALSE(line.empty());
    }
    EXPECT_EQ(describe_message({}), "<undecodable message>");
    // A long message is cut to a readable line.
    std::vector<std::string> many(400, "attribute");
    std::vector<std::string_view> views(many.begin(), many.end());
    std::string line = describe_message(search("(cn=x)", views));
    // The 400 names of 9 characters come to 3600 before separators, so the line has to be cut: at
    // most 2000 characters plus the three dots.
    EXPECT_LE(line.size(), 2003u);
    EXPECT_EQ(line.substr(line.size() - 3), "...");
}

// Content synchronization, persistent search and Cancel are named by what they carry: the kind
// of a syncInfo, the mode, state and change type of their controls, the id a Cancel names.
TEST(Describe, SyncPersistentSearchAndCancel) {
    auto intermediate = [](std::string_view value) {
        return message(2, [&](ber::Encoder& e) {
            e.begin(0x79);
            e.octets("1.3.6.1.4.1.4203.1.9.1.4", 0x80);
            e.octets(value, 0x81);
            e.end();
        });
    };
    // The value's first byte selects the name: 0x80, 0xa1, 0xa2 or 0xa3. An unlisted tag such as
    // 0xa4, or an empty value, leaves only the size, which counts tag and length bytes too.
    // Lengths are given explicitly because a view built from a bare literal stops at the first
    // zero byte.
    struct Kind {
        std::string_view value;
        const char* expected;
    } kinds[] = {
        {std::string_view("\x80\x01c", 3), "syncInfo=newcookie value=<3 bytes>"},
        {std::string_view("\xa1\x00", 2), "syncInfo=refreshDelete value=<2 bytes>"},
        {std::string_view("\xa2\x00", 2), "syncInfo=refreshPresent value=<2 bytes>"},
        {std::string_view("\xa3\x02\x31\x00", 4), "syncInfo=syncIdSet value=<4 bytes>"},
        {std::string_view("\xa4\x00", 2), "value=<2 bytes>"},
        {std::string_view(), "value=<0 bytes>"},
    };
    for (const Kind& k : kinds) {
        EXPECT_EQ(describe_message(intermediate(k.value)),
                  std::string("#2 intermediateResponse name=1.3.6.1.4.1.4203.1.9.1.4 ") + k.expected);
    }
    ber::Encoder op;
    encode_delete(op, "cn=x");
    // Where a detail is shown, it comes from the enumerated number in the value: `0a 01 03` gives
    // `refreshAndPersist`, `0a 01 02` gives `modify` and `0a 01 08` gives `moddn`. The last value
    // is not a sequence, so that control keeps its name but gets no change type.
    std::vector<uint8_t> controls = encode_controls({
        {"1.3.6.1.4.1.4203.1.9.1.1", true, std::string_view("\x30\x03\x0a\x01\x03", 5)},
        {"1.3.6.1.4.1.4203.1.9.1.2", false, std::string_view("\x30\x03\x0a\x01\x02", 5)},
        {"1.3.6.1.4.1.4203.1.9.1.3", false, std::string_view("\x30\x00", 2)},
        {"2.16.840.1.113730.3.4.3", true, std::string_view("\x30\x00", 2)},
        {"2.16.840.1.113730.3.4.7", false, std::string_view("\x30\x03\x0a\x01\x08", 5)},
        {"2.16.840.1.113730.3.4.7", false, std::string_view("\x04\x00", 2)},
    });
    EXPECT_EQ(describe_parts(4, op.bytes(), controls),
              "#4 delRequest dn=cn=x controls=[1.3.6.1.4.1.4203.1.9.1.1 critical syncRequest "
              "refreshAndPersist, 1.3.6.1.4.1.4203.1.9.1.2 syncState modify, 1.3.6.1.4.1.4203.1.9.1.3 "
              "syncDone, 2.16.840.1.113730.3.4.3 critical persistentSearch, 2.16.840.1.113730.3.4.7 "
              "entryChangeNotification moddn, 2.16.840.1.113730.3.4.7 entryChangeNotification]");
    // A Cancel shows the id it names; any other extended value stays hidden.
    auto extended = [](std::string_view oid, std::string_view value) {
        return message(9, [&](ber::Encoder& e) {
            e.begin(0x77);
            e.octets(oid, 0x80);
            e.octets(value, 0x81);
            e.end();
        });
    };
    EXPECT_EQ(describe_message(extended("1.3.6.1.1.8", std::string_view("\x30\x03\x02\x01\x07", 5))),
              "#9 extendedReq 1.3.6.1.1.8 cancel id=7");
    // Even under the Cancel OID, a value that does not decode to an id falls back to `***`.
    EXPECT_EQ(describe_message(extended("1.3.6.1.1.8", "x")), "#9 extendedReq 1.3.6.1.1.8 value=***");
    // The same bytes that gave `id=7` are masked under another OID, so the OID and not the shape
    // of the value decides what may be shown.
    EXPECT_EQ(describe_message(extended("1.3.6.1.4.1.4203.1.11.1", std::string_view("\x30\x03\x02\x01\x07", 5))),
              "#9 extendedReq 1.3.6.1.4.1.4203.1.11.1 value=***");
}
