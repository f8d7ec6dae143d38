// Content synchronization, persistent search and Cancel: the control values against their ASN.1
// and against what the system's tools send and what slapd with syncprov answers (the captured
// values below), Cancel on the wire at the scripted server, and a cursor's close that ends its
// search with Cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api.hpp"
#include "fake_server.hpp"
#include "features/controls/oids.hpp"
#include "hex.hpp"
#include "support.hpp"
#include "wire/ber.hpp"
#include "wire/protocol.hpp"
#include "features/cursor.hpp"

using testing_support::kGuard;

namespace {

std::string bytes(std::string_view hex_text) {
    std::vector<uint8_t> raw = unhex(hex_text);
    return std::string(raw.begin(), raw.end());
}

// Cookies as slapd makes them, in hex: 52 bytes, then one a syncIdSet of the session log carried
// (the cookie before the deletes, with the CSN of the last of them).
const std::string kCookie =
    "7269643d3030302c63736e3d32303236313232313230313935392e3534303535385a233030303030302330303023303030303030";
const std::string kDelCookie =
    "7269643d3030302c63736e3d32303236313232313230313935392e3534303535385a233030303030302330303023303030303030"
    "2c64656c63736e3d32303236313232313230323030312e3032323936385a233030303030302330303023303030303030";
const std::string kUuidA = "a3ddb59291c7104197b43bfb883aa49c";
const std::string kUuidB = "a3ddb6e691c7104197b53bfb883aa49c";
const std::string kUuidC = "a9f26c7091c7104180e80b685bf88a64";

// ---- content synchronization ---------------------------------------------------------------------

// The request value: byte for byte what `ldapsearch -E sync=ro`, `sync=rp` and `sync=ro/<cookie>`
// send, reloadHint only when asked for (DEFAULT FALSE), and no other mode.
TEST(SyncCodecs, TheRequestIsWhatTheToolsSend) {
    struct Case {
        int mode;
        std::optional<std::string> cookie;
        bool reload;
        std::string hex;
    } cases[] = {
        {LDAP_SYNC_REFRESH_ONLY, std::nullopt, false, "30030a0101"},
        {LDAP_SYNC_REFRESH_AND_PERSIST, std::nullopt, false, "30030a0103"},
        {LDAP_SYNC_REFRESH_ONLY, bytes(kCookie), false, "30390a01010434" + kCookie},
        {LDAP_SYNC_REFRESH_AND_PERSIST, std::string(), true, "30080a010304000101ff"},
        {LDAP_SYNC_REFRESH_ONLY, std::nullopt, true, "30060a01010101ff"},
    };
    for (const Case& c : cases) {
        std::string out, why;
        std::optional<std::string_view> cookie;
        if (c.cookie) cookie = *c.cookie;
        ASSERT_EQ(ldap_encode_sync_request(c.mode, cookie, c.reload, &out, &why), LDAP_SUCCESS) << why;
        EXPECT_EQ(hex(out), c.hex);
    }
    for (int mode : {0, 2, 4, -1}) {
        std::string out, why;
        EXPECT_EQ(ldap_encode_sync_request(mode, std::nullopt, false, &out, &why), LDAP_PARAM_ERROR) << mode;
        EXPECT_NE(why.find("mode"), std::string::npos) << why;
    }
    EXPECT_EQ(ldap_encode_sync_request(1, std::nullopt, false, nullptr, nullptr), LDAP_PARAM_ERROR);
}

TEST(SyncCodecs, StateValues) {
    struct Good {
        const char* what;
        std::string hex;
        int state;
        std::string uuid;
        std::optional<std::string> cookie;
    } good[] = {
        // slapd: an entry of a refresh, and changes sent while persisting.
        {"refreshed entry", "30150a01010410" + kUuidA, LDAP_SYNC_ADD, kUuidA, std::nullopt},
        {"modify", "304b0a01020410" + kUuidA + "0434" + kCookie, LDAP_SYNC_MODIFY, kUuidA, kCookie},
        {"delete", "304b0a01030410" + kUuidB + "0434" + kCookie, LDAP_SYNC_DELETE, kUuidB, kCookie},
        {"present, empty cookie", "30170a01000410" + kUuidC + "0400", LDAP_SYNC_PRESENT, kUuidC, ""},
    };
    for (const Good& g : good) {
        std::string value = bytes(g.hex), why;
        LDAPSyncState st;
        ASSERT_EQ(ldap_decode_sync_state(value, &st, &why), LDAP_SUCCESS) << g.what << ": " << why;
        EXPECT_EQ(st.state, g.state) << g.what;
        EXPECT_EQ(hex(st.uuid), g.uuid) << g.what;
        ASSERT_EQ(st.cookie.has_value(), g.cookie.has_value()) << g.what;
        if (g.cookie) {
            EXPECT_EQ(hex(*st.cookie), *g.cookie) << g.what;
        }
        // Views into the value, not copies.
        EXPECT_TRUE(st.uuid.data() >= value.data() && st.uuid.data() < value.data() + value.size());
    }
    struct Bad {
        const char* what;
        std::string hex;
    } bad[] = {
        {"empty", ""},
        {"truncated", "30150a01010410a3ddb59291c7104197b43bfb883a"},
        {"trailing bytes", "30150a01010410" + kUuidA + "00"},
        {"an element too many", "30190a01010410" + kUuidA + "04000400"},
        {"15-byte uuid", "30140a0101040f" + kUuidA.substr(0, 30)},
        {"17-byte uuid", "30160a01010411" + kUuidA + "00"},
        {"no uuid", "30030a0101"},
        {"unknown state", "30150a01040410" + kUuidA},
        {"negative state", "30150a01ff0410" + kUuidA},
        {"state as INTEGER", "30150201010410" + kUuidA},
        {"uuid under a context tag", "30150a01018010" + kUuidA},
        {"cookie under a context tag", "30170a01010410" + kUuidA + "8000"},
        {"not a sequence", "31150a01010410" + kUuidA},
    };
    for (const Bad& b : bad) {
        std::string value = bytes(b.hex), why;
        LDAPSyncState st;
        EXPECT_EQ(ldap_decode_sync_state(value, &st, &why), LDAP_DECODING_ERROR) << b.what;
        EXPECT_NE(why.find("sync state"), std::string::npos) << b.what << ": " << why;
    }
}

TEST(SyncCodecs, DoneValues) {
    struct Good {
        const char* what;
        std::string hex;
        std::optional<std::string> cookie;
        bool refresh_deletes;
    } good[] = {
        // slapd: a refresh from nothing, or with the session log; a present phase without it; a
        // refresh from the current cookie; a refresh from a cookie it could not read.
        {"cookie, deletes", "30390434" + kCookie + "0101ff", kCookie, true},
        {"cookie", "30360434" + kCookie, kCookie, false},
        {"deletes alone", "30030101ff", std::nullopt, true},
        {"empty cookie", "300504000101ff", "", true},
        {"nothing", "3000", std::nullopt, false},
        {"FALSE spelt out", "3003010100", std::nullopt, false},
    };
    for (const Good& g : good) {
        std::string value = bytes(g.hex), why;
        LDAPSyncDone done;
        done.refresh_deletes = !g.refresh_deletes;
        ASSERT_EQ(ldap_decode_sync_done(value, &done, &why), LDAP_SUCCESS) << g.what << ": " << why;
        EXPECT_EQ(done.refresh_deletes, g.refresh_deletes) << g.what;
        ASSERT_EQ(done.cookie.has_value(), g.cookie.has_value()) << g.what;
        if (g.cookie) {
            EXPECT_EQ(hex(*done.cookie), *g.cookie) << g.what;
        }
    }
    for (const char* b : {"", "30030101", "300000", "30050101ff0400", "3003020101", "30040101ff00",
                          "3006040001010000", "0400"}) {
        std::string value = bytes(b), why;
        LDAPSyncDone done;
        EXPECT_EQ(ldap_decode_sync_done(value, &done, &why), LDAP_DECODING_ERROR) << b;
        EXPECT_NE(why.find("sync done"), std::string::npos) << b << ": " << why;
    }
}

TEST(SyncCodecs, InfoValues) {
    using Kind = LDAPSyncInfoKind;
    struct Good {
        const char* what;
        std::string hex;
        Kind kind;
        std::optional<std::string> cookie;
        bool refresh_done;
        bool refresh_deletes;
        std::vector<std::string> uuids;
    } good[] = {
        // slapd: the end of a persist search's refresh in the delete phase, with and without a
        // cookie, and in the present phase; the deletes of the session log (with a cookie); the
        // entries still present without it (no cookie, refreshDeletes left out).
        {"refreshDelete", "a100", Kind::kRefreshDelete, std::nullopt, true, false, {}},
        {"refreshDelete, cookie", "a1360434" + kCookie, Kind::kRefreshDelete, kCookie, true, false, {}},
        {"refreshPresent, cookie", "a2360434" + kCookie, Kind::kRefreshPresent, kCookie, true, false, {}},
        {"syncIdSet of deletes", "a37d0464" + kDelCookie + "0101ff31120410" + kUuidB, Kind::kIdSet,
         kDelCookie, true, true, {kUuidB}},
        {"syncIdSet of presents", "a33831360410" + kUuidA + "0410" + kUuidB + "0410" + kUuidC,
         Kind::kIdSet, std::nullopt, true, false, {kUuidA, kUuidB, kUuidC}},
        // From the ASN.1: a new cookie, refreshDone FALSE, an empty set.
        {"newcookie", "8034" + kCookie, Kind::kNewCookie, kCookie, true, false, {}},
        {"empty newcookie", "8000", Kind::kNewCookie, "", true, false, {}},
        {"refreshPresent, not done", "a2030101 00", Kind::kRefreshPresent, std::nullopt, false, false, {}},
        {"empty syncIdSet", "a3023100", Kind::kIdSet, std::nullopt, true, false, {}},
    };
    for (Good& g : good) {
        std::erase(g.hex, ' ');
        std::string value = bytes(g.hex), why;
        LDAPSyncInfo info;
        info.uuids.emplace_back("left over");
        ASSERT_EQ(ldap_decode_sync_info(value, &info, &why), LDAP_SUCCESS) << g.what << ": " << why;
        EXPECT_EQ(info.kind, g.kind) << g.what;
        ASSERT_EQ(info.cookie.has_value(), g.cookie.has_value()) << g.what;
        if (g.cookie) {
            EXPECT_EQ(hex(*info.cookie), *g.cookie) << g.what;
        }
        EXPECT_EQ(info.refresh_done, g.refresh_done) << g.what;
        EXPECT_EQ(info.refresh_deletes, g.refresh_deletes) << g.what;
        std::vector<std::string> uuids;
        for (std::string_view u : info.uuids) uuids.push_back(hex(u));
        EXPECT_EQ(uuids, g.uuids) << g.what;
    }
    struct Bad {
        const char* what;
        std::string hex;
    } bad[] = {
        {"empty", ""},
        {"truncated", "a136043472"},
        {"trailing bytes", "a10000"},
        {"unknown choice [4]", "a400"},
        {"constructed newcookie", "a000"},
        {"primitive refreshDelete", "8100"},
        {"universal sequence", "3000"},
        {"refreshDone before the cookie", "a1050101ff0400"},
        {"element too many", "a10704000101ff0500"},
        {"syncIdSet without its set", "a300"},
        {"syncIdSet with a SEQUENCE", "a3023000"},
        {"15-byte uuid", "a3133111040f" + kUuidA.substr(0, 30)},
        {"17-byte uuid", "a31531130411" + kUuidA + "00"},
        {"uuid as INTEGER", "a305310302 0100"},
        {"element after the set", "a30431000500"},
    };
    for (Bad& b : bad) {
        std::erase(b.hex, ' ');
        std::string value = bytes(b.hex), why;
        LDAPSyncInfo info;
        EXPECT_EQ(ldap_decode_sync_info(value, &info, &why), LDAP_DECODING_ERROR) << b.what;
        EXPECT_NE(why.find("syncInfo"), std::string::npos) << b.what << ": " << why;
    }
}

// ---- persistent search ---------------------------------------------------------------------------

TEST(PersistentSearchCodecs, TheRequestIsWhatTheToolsSend) {
    struct Case {
        int types;
        bool changes_only, return_ecs;
        const char* hex;
    } cases[] = {
        {15, true, true, "300902010f0101ff0101ff"},  // ldapsearch -E ps=15/1/1
        {LDAP_CHANGE_ADD | LDAP_CHANGE_MODIFY, false, true, "30090201050101000101ff"},  // ps=5/0/1
        {LDAP_CHANGE_MODDN, false, false, "3009020108010100010100"},
    };
    for (const Case& c : cases) {
        std::string out, why;
        ASSERT_EQ(ldap_encode_persistent_search(c.types, c.changes_only, c.return_ecs, &out, &why),
                  LDAP_SUCCESS) << why;
        EXPECT_EQ(hex(out), c.hex);
    }
    for (int types : {0, 16, 31, -1, 0x100}) {
        std::string out, why;
        EXPECT_EQ(ldap_encode_persistent_search(types, true, true, &out, &why), LDAP_PARAM_ERROR) << types;
        EXPECT_NE(why.find("change type"), std::string::npos) << why;
    }
}

TEST(PersistentSearchCodecs, EntryChangeValues) {
    struct Good {
        std::string hex;
        int type;
        std::optional<std::string> previous_dn;
        std::optional<long long> number;
    } good[] = {
        {"30030a0101", LDAP_CHANGE_ADD, std::nullopt, std::nullopt},
        {"30030a0102", LDAP_CHANGE_DELETE, std::nullopt, std::nullopt},
        {"30060a0104020107", LDAP_CHANGE_MODIFY, std::nullopt, 7},
        {"300a0a010402050100000000", LDAP_CHANGE_MODIFY, std::nullopt, 4294967296LL},
        {"300e0a01080409" + hex(std::string_view("cn=a,dc=x")), LDAP_CHANGE_MODDN, "cn=a,dc=x", std::nullopt},
        {"30110a01080409" + hex(std::string_view("cn=a,dc=x")) + "02012a", LDAP_CHANGE_MODDN, "cn=a,dc=x", 42},
    };
    for (const Good& g : good) {
        std::string value = bytes(g.hex), why;
        LDAPEntryChange change;
        ASSERT_EQ(ldap_decode_entry_change(value, &change, &why), LDAP_SUCCESS) << g.hex << ": " << why;
        EXPECT_EQ(change.change_type, g.type) << g.hex;
        EXPECT_EQ(change.previous_dn ? std::optional<std::string>(std::string(*change.previous_dn))
                                     : std::nullopt,
                  g.previous_dn) << g.hex;
        EXPECT_EQ(change.change_number, g.number) << g.hex;
    }
    for (const char* b : {"", "30030a0103", "30030a0100", "30030a0110", "30030a01", "3003020101",
                          "30040a010100", "3000", "30050a01010500", "30080a01080201010400",
                          "30030a010100"}) {
        std::string value = bytes(b), why;
        LDAPEntryChange change;
        EXPECT_EQ(ldap_decode_entry_change(value, &change, &why), LDAP_DECODING_ERROR) << b;
        EXPECT_NE(why.find("entry change"), std::string::npos) << b << ": " << why;
    }
}

// ---- Cancel --------------------------------------------------------------------------------------

constexpr uint8_t kExtended = 0x77;

// The message id a request names: an Abandon's, or a Cancel's cancelID; 0 for anything else.
int target_of(uint8_t op, const std::string& m) {
    ldapc::ber::Reader whole(reinterpret_cast<const uint8_t*>(m.data()), m.size()), ext, value;
    int64_t id = 0, which = 0;
    if (!whole.integer(id)) return 0;
    if (op == fake::kAbandon) return whole.integer(which, fake::kAbandon) ? static_cast<int>(which) : 0;
    std::string_view name, body;
    if (op != kExtended || !whole.enter(kExtended, ext) || !ext.octets(name, 0x80) ||
        name != LDAP_EXOP_CANCEL || !ext.octets(body, 0x81))
        return 0;
    ldapc::ber::Reader inner = ldapc::ber::Reader(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    if (!inner.enter(ldapc::ber::kSequence, value) || !value.integer(which) || !value.empty()) return 0;
    return static_cast<int>(which);
}

std::string extended_result(int msgid, uint8_t code, const std::string& text = "") {
    return fake::message(msgid, fake::tlv(0x78, fake::tlv(0x0a, std::string(1, static_cast<char>(code))) +
                                                    fake::tlv(0x04, "") + fake::tlv(0x04, text)));
}

struct Opened {
    explicit Opened(int port) : ld(ldap_open("127.0.0.1", port)) {
        EXPECT_NE(ld, nullptr) << ldap_open_error();
    }
    ~Opened() {
        if (ld) ldap_unbind(ld);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    LDAP* ld;
};

// The request as slapd takes it (the bytes it answered when captured), and each answer's code
// handed back, a refusal's text with it; an id that names no request is refused before anything
// goes out.
TEST(Cancel, TheRequestOnTheWireAndEachAnswer) {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> sent;  // each Cancel's message id and whole message
    fake::Server server([&](int msgid, uint8_t op, const std::string& m) -> std::optional<std::string> {
        if (op != kExtended) return std::nullopt;
        {
            std::lock_guard<std::mutex> lk(mu);
            sent.emplace_back(msgid, fake::tlv(0x30, m));
        }
        switch (target_of(op, m)) {
            case 2: return extended_result(msgid, LDAP_SUCCESS);
            case 3: return extended_result(msgid, LDAP_NO_SUCH_OPERATION, "message ID not found");
            case 4: return extended_result(msgid, LDAP_TOO_LATE);
            case 5: return extended_result(msgid, LDAP_CANNOT_CANCEL);
            default: return extended_result(msgid, LDAP_PROTOCOL_ERROR, "unsupported extended operation");
        }
    });
    Opened s(server.port());
    ASSERT_TRUE(s.ld);
    struct Case {
        int target;
        int code;
        const char* text;
    } cases[] = {
        {2, LDAP_SUCCESS, ""},
        {3, LDAP_NO_SUCH_OPERATION, "message ID not found"},
        {4, LDAP_TOO_LATE, ""},
        {5, LDAP_CANNOT_CANCEL, ""},
        {300, LDAP_PROTOCOL_ERROR, "unsupported extended operation"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ldap_cancel_s(s.ld, c.target), c.code) << c.target;
        EXPECT_EQ(ldap_get_thread_error(s.ld).error.value_or(""), c.text) << c.target;
    }
    {
        std::lock_guard<std::mutex> lk(mu);
        ASSERT_EQ(sent.size(), 5u);
        EXPECT_EQ(hex(sent[0].second),
                  hex(fake::message(sent[0].first, bytes("7714800b312e332e362e312e312e3881053003020102"))));
        EXPECT_EQ(hex(sent[4].second),
                  hex(fake::message(sent[4].first, bytes("7715800b312e332e362e312e312e38810630040202012c"))));
    }
    // Started, and its answer read apart.
    int msgid = ldap_cancel(s.ld, 2);
    ASSERT_GT(msgid, 0);
    timeval limit{static_cast<time_t>(kGuard.count()), 0};
    LDAPMessage* res = nullptr;
    ASSERT_EQ(ldap_result(s.ld, msgid, 1, &limit, &res), LDAP_RES_EXTENDED);
    std::optional<std::string> name, value;
    EXPECT_EQ(ldap_parse_extop(s.ld, res, &name, &value), LDAP_SUCCESS);
    EXPECT_FALSE(value);
    ldap_msgfree(res);
    for (int bad : {0, -1}) {
        EXPECT_EQ(ldap_cancel(s.ld, bad), -1);
        EXPECT_EQ(ldap_get_thread_error(s.ld).code, LDAP_PARAM_ERROR);
        EXPECT_EQ(ldap_cancel_s(s.ld, bad), LDAP_PARAM_ERROR);
    }
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(sent.size(), 6u);
}

// ---- a cursor's close with Cancel ----------------------------------------------------------------

// How the scripted server answers a Cancel of the running search.
enum class Answer {
    kCanceledFirst,   // the search's CANCELED result, then the Cancel's success (as slapd does)
    kSuccessFirst,    // the other way round
    kTooLate,         // the search had ended by itself, then TOO_LATE
    kRefused,         // a server without Cancel: PROTOCOL_ERROR
    kSilent,          // no answer at all
};

// A server whose search of "dc=persist" sends one entry and never ends by itself; it records
// every Cancel and Abandon by the id it names.
class PersistServer {
public:
    explicit PersistServer(Answer answer)
        : answer_(answer), server_([this](int msgid, uint8_t op, const std::string& m) { return reply(msgid, op, m); }) {}
    int port() const { return server_.port(); }
    int search_id() {
        std::lock_guard<std::mutex> lk(mu_);
        return search_id_;
    }
    // How many Cancels and Abandons named the search.
    std::pair<int, int> cancels_and_abandons() {
        std::lock_guard<std::mutex> lk(mu_);
        int cancels = 0, abandons = 0;
        for (const auto& [op, target] : seen_) {
            if (target != search_id_) continue;
            cancels += op == kExtended;
            abandons += op == fake::kAbandon;
        }
        return {cancels, abandons};
    }

private:
    std::optional<std::string> reply(int msgid, uint8_t op, const std::string& m) {
        std::lock_guard<std::mutex> lk(mu_);
        if (op == fake::kAbandon || op == kExtended) {
            int target = target_of(op, m);
            seen_.emplace_back(op, target);
            if (op == fake::kAbandon) return std::string();
            std::string canceled = fake::message(target, fake::result(0x65, LDAP_CANCELED));
            switch (answer_) {
                case Answer::kCanceledFirst: return canceled + extended_result(msgid, LDAP_SUCCESS);
                case Answer::kSuccessFirst: return extended_result(msgid, LDAP_SUCCESS) + canceled;
                case Answer::kTooLate:
                    return fake::message(target, fake::result(0x65, LDAP_SUCCESS)) +
                           extended_result(msgid, LDAP_TOO_LATE);
                case Answer::kRefused: return extended_result(msgid, LDAP_PROTOCOL_ERROR);
                case Answer::kSilent: return std::string();
            }
        }
        if (op != fake::kSearch || m.find("dc=persist") == std::string::npos) return std::nullopt;
        search_id_ = msgid;
        return fake::message(msgid, fake::tlv(0x64, fake::tlv(0x04, "cn=first,dc=persist") + fake::tlv(0x30, "")));
    }

    const Answer answer_;
    std::mutex mu_;
    int search_id_ = 0;
    std::vector<std::pair<uint8_t, int>> seen_;
    fake::Server server_;  // last: its threads stop before the members they use go
};

// The close ends a running search with one Cancel where the server takes it (no Abandon), with an
// Abandon after it where the server refuses it or does not answer within the cursor's timeout,
// and with an Abandon alone as before when not asked to; a search that has ended gets nothing. In
// every case the close returns, the error the caller saw last stays, and the session's next
// request is answered, untouched by what was left of the search.
TEST(CursorCancel, TheCloseEndsTheSearchWithCancelOrElseAbandons) {
    struct Case {
        const char* what;
        Answer answer;
        bool with_cancel;
        bool ended_first;  // the search has run to its end before the close
        int cancels, abandons;
    } cases[] = {
        {"cancelled, CANCELED first", Answer::kCanceledFirst, true, false, 1, 0},
        {"cancelled, success first", Answer::kSuccessFirst, true, false, 1, 0},
        {"too late", Answer::kTooLate, true, false, 1, 0},
        {"refused", Answer::kRefused, true, false, 1, 1},
        {"never answered", Answer::kSilent, true, false, 1, 1},
        {"not asked to", Answer::kCanceledFirst, false, false, 0, 1},
        {"ended already", Answer::kCanceledFirst, true, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PersistServer server(c.answer);
        Opened s(server.port());
        ASSERT_TRUE(s.ld);
        // Small where the server stays silent: the close waits that long before it abandons.
        timeval limit = c.answer == Answer::kSilent ? timeval{0, 300000}
                                                    : timeval{static_cast<time_t>(kGuard.count()), 0};
        LDAPSearchCursor* cursor =
            ldap_search_cursor(s.ld, c.ended_first ? "dc=ends" : "dc=persist", LDAP_SCOPE_SUBTREE,
                               "(objectClass=*)", nullptr, 0, 0, &limit);
        ASSERT_NE(cursor, nullptr);
        LDAPMessage* batch = nullptr;
        ASSERT_EQ(ldap_cursor_next(cursor, &batch), 1);
        ldap_msgfree(batch);
        if (c.ended_first) {
            ASSERT_EQ(ldap_cursor_next(cursor, &batch), 0);
        }
        if (c.with_cancel) ldap_cursor_end_with_cancel(cursor);
        LDAPErrorState before = ldap_get_thread_error(s.ld);
        auto closed = std::async(std::launch::async, [&] {
            ldap_cursor_close(cursor);
            return ldap_get_thread_error(s.ld);
        });
        ASSERT_EQ(closed.wait_for(kGuard), std::future_status::ready) << "the close hangs";
        LDAPErrorState after = closed.get();
        EXPECT_EQ(after.code, before.code) << ldap_err2string(after.code);
        EXPECT_EQ(after.error, before.error);

        LDAPMessage* res = nullptr;
        timeval guard{static_cast<time_t>(kGuard.count()), 0};
        ASSERT_EQ(ldap_search_st(s.ld, "dc=after", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &guard, &res),
                  LDAP_SUCCESS);
        ASSERT_EQ(ldap_count_entries(s.ld, res), 1);
        char* dn = ldap_get_dn(s.ld, ldap_first_entry(s.ld, res));
        EXPECT_STREQ(dn, "dc=after");
        ldap_memfree(dn);
        ldap_msgfree(res);
        // The server has read everything sent before the search it has just answered.
        if (!c.ended_first) {
            EXPECT_NE(server.search_id(), 0);
        }
        EXPECT_EQ(server.cancels_and_abandons(), std::make_pair(c.cancels, c.abandons));
    }
}

// A close from another thread while one waits inside wakes it by abandoning the search, as
// before: a Cancel would leave it waiting on the server's answers.
TEST(CursorCancel, ACloseFromAnotherThreadAbandonsTheWaiter) {
    PersistServer server(Answer::kCanceledFirst);
    Opened s(server.port());
    ASSERT_TRUE(s.ld);
    timeval limit{static_cast<time_t>(kGuard.count()), 0};
    LDAPSearchCursor* cursor = ldap_search_cursor(s.ld, "dc=persist", LDAP_SCOPE_SUBTREE,
                                                  "(objectClass=*)", nullptr, 0, 0, &limit);
    ASSERT_NE(cursor, nullptr);
    ldap_cursor_end_with_cancel(cursor);
    LDAPMessage* first = nullptr;
    ASSERT_EQ(ldap_cursor_next(cursor, &first), 1);
    ldap_msgfree(first);
    auto inside = std::async(std::launch::async, [&] {
        LDAPMessage* batch = nullptr;
        int rc = ldap_cursor_next(cursor, &batch);
        ldap_msgfree(batch);
        return std::make_pair(rc, ldap_get_thread_error(s.ld).code);
    });
    ASSERT_TRUE(testing_support::eventually([&] {
        std::lock_guard<std::mutex> lk(cursor->life);
        return cursor->waiting != 0;
    }));
    ldap_cursor_close(cursor);
    ASSERT_EQ(inside.wait_for(kGuard), std::future_status::ready) << "the waiter was not woken";
    EXPECT_EQ(inside.get(), std::make_pair(-1, LDAP_USER_CANCELLED));
    timeval guard{static_cast<time_t>(kGuard.count()), 0};
    LDAPMessage* res = nullptr;
    ASSERT_EQ(ldap_search_st(s.ld, "dc=after", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &guard, &res),
              LDAP_SUCCESS);
    ldap_msgfree(res);
    EXPECT_EQ(server.cancels_and_abandons(), std::make_pair(0, 1));
}

}  // namespace
