// The request table on its own: framed messages in, answers and effects out. No session, no
// threads, no sockets; connections are two addresses the table never looks into.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "session/connection.hpp"  // SendQueue, for the bytes parked behind a bind
#include "session/requests.hpp"
#include "wire/framer.hpp"
#include "wire/protocol.hpp"

using namespace ldapc;

namespace {

// ---- messages as a server sends them ---------------------------------------------------------

std::vector<uint8_t> entry(int msgid, const std::string& dn) {
    ber::Encoder op;
    op.begin(LDAP_RES_SEARCH_ENTRY);
    op.octets(dn);
    op.begin(ber::kSequence);
    op.end();
    op.end();
    return encode_message(msgid, op);
}

std::vector<uint8_t> result(int msgid, int type = LDAP_RES_SEARCH_RESULT, int code = 0,
                            std::vector<std::string> referrals = {}) {
    ber::Encoder op;
    op.begin(static_cast<uint8_t>(type));
    op.enumerated(code);
    op.octets("");
    op.octets(code ? "server text" : "");
    if (!referrals.empty()) {
        op.begin(kReferralField);
        for (const std::string& url : referrals) op.octets(url);
        op.end();
    }
    op.end();
    return encode_message(msgid, op);
}

std::vector<uint8_t> reference(int msgid, std::vector<std::string> urls) {
    ber::Encoder op;
    op.begin(LDAP_RES_SEARCH_REFERENCE);
    for (const std::string& url : urls) op.octets(url);
    op.end();
    return encode_message(msgid, op);
}

// A message under msgid whose contents do not decode (a NUL inside the entry's DN).
std::vector<uint8_t> undecodable(int msgid) { return entry(msgid, std::string("cn=a\0b", 6)); }

// The one message `bytes` frame into.
Framed framed(const std::vector<uint8_t>& bytes) {
    Framer framer;
    std::span<uint8_t> room = framer.space();
    std::memcpy(room.data(), bytes.data(), bytes.size());
    std::vector<Framed> out;
    EXPECT_EQ(framer.commit(bytes.size(), out), 0);
    EXPECT_EQ(out.size(), 1u);
    return std::move(out.at(0));
}

// Bytes to park, marked with the message id they stand for.
HeldBytes marked(int msgid) {
    HeldBytes bytes(std::make_unique<SendQueue>().release(),
                    [](SendQueue* q) { std::unique_ptr<SendQueue> owned(q); });
    uint8_t mark = static_cast<uint8_t>(msgid);
    bytes->append(&mark, 1, {}, false);
    return bytes;
}

std::vector<int> released_marks(const Effects& fx) {
    std::vector<int> marks;
    for (const auto& r : fx.released) marks.push_back(r.bytes ? r.bytes->front()[0] : 0);
    return marks;
}

struct Chain {
    std::vector<int> types;
    std::vector<int> msgids;
    std::vector<std::string> notes;
    int last_code = 0;
};

// Reads a handed-out chain and frees it.
Chain read_chain(LDAPMessage* chain) {
    Chain out;
    for (LDAPMessage* m = chain; m; m = m->next) {
        out.types.push_back(m->type);
        out.msgids.push_back(m->msgid);
        out.notes.push_back(std::string(m->error));
        out.last_code = m->code;
    }
    free_chain(chain);
    return out;
}

constexpr ReferralPolicy kFollow{true, 5};
constexpr ReferralPolicy kNoFollow{false, 5};

class Table : public ::testing::Test {
protected:
    // Addresses only: never dereferenced.
    Connection* const a = reinterpret_cast<Connection*>(&slots_[0]);
    Connection* const b = reinterpret_cast<Connection*>(&slots_[1]);

    RequestTable table;
    Effects fx;

    Request& search(int msgid, Connection* conn = nullptr, bool referrals = false,
                    bool streamed = false) {
        return table.open(msgid, kSearchRequest, conn ? conn : a, false, [&](Request& req) {
            if (referrals) req.op_bytes = ldapc::KeptBytes(std::vector<uint8_t>{kSearchRequest, 0}, false);
            req.streamed = streamed;
        });
    }
    void file(Connection* conn, const std::vector<uint8_t>& bytes,
              const ReferralPolicy& policy = kFollow) {
        table.file(conn, framed(bytes), policy, fx);
    }
    // Takes the whole answer of msgid, or nothing.
    bool take_whole(int msgid, Chain& chain) {
        LDAPMessage* res = nullptr;
        int type = 0, failure = 0;
        if (table.take(msgid, 1, &res, type, failure, fx) != RequestTable::Take::kMessage)
            return false;
        chain = read_chain(res);
        return true;
    }
    int take_failure(int msgid) {
        LDAPMessage* res = nullptr;
        int type = 0, failure = 0;
        EXPECT_EQ(table.take(msgid, 1, &res, type, failure, fx), RequestTable::Take::kFailed);
        return failure;
    }
    // Follows the chase waiting for `root` with a child request on `conn`.
    int follow(int child, Connection* conn) {
        Chase chase;
        EXPECT_TRUE(table.take_chase(chase));
        table.open(child, kSearchRequest, conn, false, [&](Request& req) {
            req.root = chase.root;
            req.hops = chase.hops;
            req.from_reference = chase.from_reference;
            req.op_bytes = chase.op_bytes;
            req.reference = std::move(chase.reference);
            req.followed_url = chase.urls.at(0);
        });
        return chase.root;
    }

private:
    alignas(8) char slots_[2] = {};
};

// ---- taking answers ---------------------------------------------------------------------------

TEST_F(Table, TakesOneMessageTheWholeAnswerOrWhatHasArrived) {
    struct Case {
        int all;
        // What each take hands back: after two entries, then after the final result.
        std::vector<int> before_final, after_final;
        bool gone_after;  // the record is erased once the final result was taken
    } cases[] = {
        {0, {LDAP_RES_SEARCH_ENTRY}, {LDAP_RES_SEARCH_ENTRY}, false},
        {1, {}, {LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_RESULT}, true},
        {kReceived, {LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_ENTRY}, {LDAP_RES_SEARCH_RESULT}, true},
    };
    int msgid = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.all);
        ++msgid;
        search(msgid);
        file(a, entry(msgid, "cn=1"));
        file(a, entry(msgid, "cn=2"));
        auto take = [&]() {
            LDAPMessage* res = nullptr;
            int type = 0, failure = 0;
            RequestTable::Take t = table.take(msgid, c.all, &res, type, failure, fx);
            return t == RequestTable::Take::kMessage ? read_chain(res).types : std::vector<int>{};
        };
        EXPECT_EQ(take(), c.before_final);
        file(a, result(msgid));
        EXPECT_EQ(take(), c.after_final);
        EXPECT_EQ(!table.contains(msgid), c.gone_after);
    }
}

TEST_F(Table, AnyIdHandsOutTheOldestArrivalOrTheFirstAnswerCompleted) {
    search(1);
    search(2);
    file(a, entry(2, "cn=first"));
    file(a, entry(1, "cn=second"));
    file(a, result(1));
    LDAPMessage* res = nullptr;
    int type = 0, failure = 0;
    ASSERT_EQ(table.take(LDAP_RES_ANY, 0, &res, type, failure, fx), RequestTable::Take::kMessage);
    EXPECT_EQ(read_chain(res).msgids, std::vector<int>{2});
    // With all=1, only a completed answer counts: 1's, though 2 had the first arrival.
    ASSERT_EQ(table.take(LDAP_RES_ANY, 1, &res, type, failure, fx), RequestTable::Take::kMessage);
    EXPECT_EQ(read_chain(res).msgids, (std::vector<int>{1, 1}));
    EXPECT_TRUE(table.anything_outstanding());
    file(a, result(2));
    ASSERT_EQ(table.take(LDAP_RES_ANY, 1, &res, type, failure, fx), RequestTable::Take::kMessage);
    read_chain(res);
    EXPECT_FALSE(table.anything_outstanding());
    EXPECT_EQ(take_failure(2), LDAP_PARAM_ERROR);  // taken: the id is no longer known
}

// ---- strays and undecodable messages ----------------------------------------------------------

TEST_F(Table, StraysAreDroppedAndLeaveTheAnswerAsItWas) {
    struct Case {
        const char* name;
        Connection* from;
        std::vector<uint8_t> stray;
    };
    search(7);
    file(a, entry(7, "cn=mine"));
    file(a, result(7));
    const Case cases[] = {
        {"unknown id", a, entry(99, "cn=x")},
        {"after the final result", a, entry(7, "cn=late")},
        {"a second final result", a, result(7, LDAP_RES_SEARCH_RESULT, LDAP_OTHER)},
        {"from another connection", b, entry(7, "cn=elsewhere")},
        {"undecodable, unknown id", a, undecodable(98)},
        {"undecodable, after the final result", a, undecodable(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file(c.from, c.stray);
        EXPECT_TRUE(fx.failed.empty());
    }
    Chain chain;
    ASSERT_TRUE(take_whole(7, chain));
    EXPECT_EQ(chain.types, (std::vector<int>{LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_RESULT}));
    EXPECT_EQ(chain.last_code, 0);
}

TEST_F(Table, AnUndecodableMessageFailsOnlyItsRequest) {
    search(1);
    search(2);
    file(a, entry(1, "cn=kept"));
    file(a, undecodable(1));
    file(a, entry(2, "cn=other"));
    file(a, result(2));
    EXPECT_TRUE(fx.failed.empty());  // the connection goes on
    // What came before the failure is handed out first, then the failure.
    LDAPMessage* res = nullptr;
    int type = 0, failure = 0;
    ASSERT_EQ(table.take(1, 0, &res, type, failure, fx), RequestTable::Take::kMessage);
    EXPECT_EQ(read_chain(res).types, std::vector<int>{LDAP_RES_SEARCH_ENTRY});
    EXPECT_EQ(take_failure(1), LDAP_DECODING_ERROR);
    EXPECT_FALSE(table.contains(1));
    Chain chain;
    EXPECT_TRUE(take_whole(2, chain));
}

TEST_F(Table, ANoticeOfDisconnectionAsksToFailTheConnection) {
    search(1);
    ber::Encoder op;
    op.begin(LDAP_RES_EXTENDED);
    op.enumerated(LDAP_UNAVAILABLE);
    op.octets("");
    op.octets("shutting down");
    op.end();
    file(a, encode_message(0, op));
    ASSERT_EQ(fx.failed.size(), 1u);
    EXPECT_EQ(fx.failed[0], std::make_pair(a, LDAP_SERVER_DOWN));
    // The table itself waits to be told: the session fails the connection.
    EXPECT_TRUE(table.find(1)->awaiting());
    table.fail_connection(a, LDAP_SERVER_DOWN, fx);
    EXPECT_EQ(take_failure(1), LDAP_SERVER_DOWN);
}

// ---- referrals --------------------------------------------------------------------------------

TEST_F(Table, AReferredChildsAnswerJoinsItsRoot) {
    search(1, a, true);
    file(a, result(1, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, {"ldap://other/dc=x"}));
    Chain chain;
    EXPECT_FALSE(take_whole(1, chain));  // the referral is to be followed first
    EXPECT_TRUE(table.has_chases());
    EXPECT_EQ(follow(2, b), 1);
    EXPECT_FALSE(table.has_chases());
    EXPECT_EQ(table.find(2)->hops, 1);
    file(b, entry(2, "cn=there"));
    file(b, result(2));
    EXPECT_FALSE(table.contains(2));  // the child ended with its final result
    ASSERT_TRUE(take_whole(1, chain));
    // Under the root's id, and the child's result stands in for the referral.
    EXPECT_EQ(chain.msgids, (std::vector<int>{1, 1}));
    EXPECT_EQ(chain.types, (std::vector<int>{LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_RESULT}));
    EXPECT_EQ(chain.last_code, LDAP_SUCCESS);
    EXPECT_EQ(take_failure(2), LDAP_PARAM_ERROR);  // a child is never the caller's to take
}

TEST_F(Table, AReferralIsFollowedOnlyWhenAskedAndWithinTheHopLimit) {
    struct Case {
        const char* name;
        ReferralPolicy policy;
        bool referrals_kept;  // the request kept its encoding for following referrals
        bool chased;
        std::string note;  // the reference's text when it joins the answer unfollowed
    } cases[] = {
        {"followed", kFollow, true, true, ""},
        {"option off", kNoFollow, true, false, ""},
        {"request not kept", kFollow, false, false, ""},
        {"hop limit", {true, 0}, true, false, "hop limit of 0 reached"},
    };
    int msgid = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++msgid;
        search(msgid, a, c.referrals_kept);
        file(a, reference(msgid, {"ldap://other/dc=x"}), c.policy);
        file(a, result(msgid, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, {"ldap://other/dc=y"}),
             c.policy);
        EXPECT_EQ(table.has_chases(), c.chased);
        if (c.chased) {
            // One chase for the reference and one for the result's referral.
            Chase chase;
            while (table.take_chase(chase)) table.referral_failed(msgid, 0, {}, fx);
        }
        Chain chain;
        ASSERT_TRUE(take_whole(msgid, chain));
        if (c.chased) {
            // Both dropped without a failure: the referral stands as the answer.
            EXPECT_EQ(chain.types, std::vector<int>{LDAP_RES_SEARCH_RESULT});
        } else {
            EXPECT_EQ(chain.types,
                      (std::vector<int>{LDAP_RES_SEARCH_REFERENCE, LDAP_RES_SEARCH_RESULT}));
            EXPECT_EQ(chain.notes.at(0), c.note);
        }
        EXPECT_EQ(chain.last_code, LDAP_REFERRAL);
    }
}

TEST_F(Table, AFailedChildFailsARootsReferralButNotASearchsReference) {
    // A referral that leads nowhere: the root answers with the failure, said to be a referral's.
    search(1, a, true);
    file(a, result(1, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, {"ldap://b/dc=x"}));
    follow(2, b);
    // A continuation reference whose child fails: it joins the answer, with why, and the search
    // stands.
    search(3, a, true);
    file(a, reference(3, {"ldap://b/dc=y"}));
    follow(4, b);
    table.fail_connection(b, LDAP_SERVER_DOWN, fx);
    Chain chain;
    ASSERT_TRUE(take_whole(1, chain));
    EXPECT_EQ(chain.last_code, LDAP_SERVER_DOWN);
    EXPECT_EQ(chain.notes.back().rfind("referral not followed: ", 0), 0u);

    file(a, result(3));
    ASSERT_TRUE(take_whole(3, chain));
    EXPECT_EQ(chain.types, (std::vector<int>{LDAP_RES_SEARCH_REFERENCE, LDAP_RES_SEARCH_RESULT}));
    EXPECT_EQ(chain.notes.at(0).rfind("ldap://b/dc=y: ", 0), 0u);
    EXPECT_EQ(chain.last_code, LDAP_SUCCESS);
}

TEST_F(Table, AReferredServersErrorForAReferenceIsReportedOnTheReference) {
    search(1, a, true);
    file(a, reference(1, {"ldap://b/dc=y"}));
    follow(2, b);
    file(b, result(2, LDAP_RES_SEARCH_RESULT, LDAP_NO_SUCH_OBJECT));
    file(a, result(1));
    Chain chain;
    ASSERT_TRUE(take_whole(1, chain));
    ASSERT_EQ(chain.types, (std::vector<int>{LDAP_RES_SEARCH_REFERENCE, LDAP_RES_SEARCH_RESULT}));
    EXPECT_NE(chain.notes.at(0).find("ldap://b/dc=y: "), std::string::npos);
    EXPECT_NE(chain.notes.at(0).find("server text"), std::string::npos);
    EXPECT_EQ(chain.last_code, LDAP_SUCCESS);
}

TEST_F(Table, WhatArrivesForAChildOfAnAbandonedRootIsDropped) {
    search(1, a, true);
    file(a, result(1, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, {"ldap://b/dc=x"}));
    follow(2, b);
    EXPECT_TRUE(table.abandon(1, fx).known);
    file(b, entry(2, "cn=late"));
    EXPECT_FALSE(table.contains(2));
    table.referral_failed(1, LDAP_SERVER_DOWN, "gone", fx);  // nothing left to count against
    EXPECT_FALSE(table.contains(1));
}

// ---- abandon ----------------------------------------------------------------------------------

TEST_F(Table, AbandonWithWaitersKeepsTheRecordUntilTheLastHasSeenIt) {
    search(1);
    file(a, entry(1, "cn=1"));
    ASSERT_TRUE(table.add_waiter(1));
    ASSERT_TRUE(table.add_waiter(1));
    EXPECT_FALSE(table.add_waiter(99));
    RequestTable::Abandoned gone = table.abandon(1, fx);
    EXPECT_TRUE(gone.known);
    EXPECT_EQ(gone.conn, a);
    EXPECT_FALSE(gone.never_sent);
    EXPECT_TRUE(fx.wake);
    EXPECT_EQ(table.find(1)->phase, Phase::kAbandoned);
    EXPECT_FALSE(table.anything_outstanding());
    file(a, result(1));  // too late: dropped
    // Both waiters see the abandon, whatever they ask for; the last one to leave erases it.
    for (int all : {0, 1, kReceived}) {
        LDAPMessage* res = nullptr;
        int type = 0, failure = 0;
        EXPECT_EQ(table.take(1, all, &res, type, failure, fx), RequestTable::Take::kFailed) << all;
        EXPECT_EQ(failure, LDAP_USER_CANCELLED);
    }
    table.remove_waiter(1, fx);
    EXPECT_TRUE(table.contains(1));
    EXPECT_EQ(take_failure(1), LDAP_USER_CANCELLED);
    table.remove_waiter(1, fx);
    EXPECT_FALSE(table.contains(1));
}

TEST_F(Table, AbandonWithoutWaitersErasesAtOnceAndUnknownIdsAreNotKnown) {
    search(1);
    EXPECT_TRUE(table.abandon(1, fx).known);
    EXPECT_FALSE(table.contains(1));
    EXPECT_FALSE(table.abandon(1, fx).known);
    file(a, result(1));  // a stray now
    EXPECT_FALSE(table.contains(1));
}

// ---- the collector ----------------------------------------------------------------------------

TEST_F(Table, TakeReadyHandsStreamedAnswersOverAsTheyComeAndWholeOnesWhenDone) {
    table.start_collecting();
    search(1, a, false, true);
    search(2);
    table.open(3, kCompareRequest, a, true);  // its own thread waits for it: never collected
    table.open(4, kCompareRequest, a, false);
    file(a, entry(1, "cn=1"));
    file(a, entry(2, "cn=2"));
    file(a, result(3, LDAP_RES_COMPARE, LDAP_COMPARE_TRUE));
    file(a, result(4, LDAP_RES_SEARCH_RESULT));  // a final result of another operation's type
    std::vector<Collected> out;
    table.take_ready(out, fx);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].msgid, 1);
    EXPECT_FALSE(out[0].done);
    EXPECT_EQ(read_chain(out[0].chain).types, std::vector<int>{LDAP_RES_SEARCH_ENTRY});
    EXPECT_EQ(out[1].msgid, 4);
    EXPECT_TRUE(out[1].done);
    EXPECT_EQ(out[1].failure, LDAP_DECODING_ERROR);
    EXPECT_EQ(out[1].chain, nullptr);
    EXPECT_TRUE(table.contains(3));
    EXPECT_FALSE(table.contains(4));

    out.clear();
    table.take_ready(out, fx);
    EXPECT_TRUE(out.empty());  // nothing new
    file(a, result(1));
    file(a, result(2));
    table.take_ready(out, fx);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].msgid, 1);
    EXPECT_TRUE(out[0].done);
    EXPECT_EQ(read_chain(out[0].chain).types, std::vector<int>{LDAP_RES_SEARCH_RESULT});
    EXPECT_EQ(out[1].msgid, 2);
    EXPECT_EQ(read_chain(out[1].chain).types,
              (std::vector<int>{LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_RESULT}));
    EXPECT_EQ(table.streamed_on(a), 0);  // the streamed request has ended
}

TEST_F(Table, TakeReadyHandsOverAStreamedRequestsEntriesThenItsFailure) {
    table.start_collecting();
    search(1, a, false, true);
    EXPECT_EQ(table.streamed_on(a), 1);
    file(a, entry(1, "cn=1"));
    table.fail_connection(a, LDAP_SERVER_DOWN, fx);
    std::vector<Collected> out;
    table.take_ready(out, fx);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(read_chain(out[0].chain).types, std::vector<int>{LDAP_RES_SEARCH_ENTRY});
    EXPECT_EQ(out[1].failure, LDAP_SERVER_DOWN);
    EXPECT_TRUE(out[1].done);
    EXPECT_FALSE(table.contains(1));
}

// ---- binds as barriers ------------------------------------------------------------------------

TEST_F(Table, BindsReleaseWhatWaitsBehindThemInOrder) {
    // A search is out; a bind, a search, a second bind and a search follow it.
    auto start = [&](int msgid, uint8_t op) {
        table.open(msgid, op, a, false);
        if (table.must_park(a, msgid, op)) table.park(a, msgid, op, marked(msgid));
    };
    start(1, kSearchRequest);
    EXPECT_FALSE(table.held_back(a));
    start(2, kBindRequest);
    start(3, kSearchRequest);
    start(4, kBindRequest);
    start(5, kSearchRequest);
    EXPECT_TRUE(table.find(3)->parked);

    struct Step {
        std::vector<uint8_t> answer;
        std::vector<int> released;
    } steps[] = {
        {result(1), {2}},                 // the bind goes once nothing before it is outstanding
        {result(2, LDAP_RES_BIND), {3}},  // its answer lets out what follows, up to the next bind
        {result(3), {4}},
        {result(4, LDAP_RES_BIND), {5}},
    };
    for (const Step& s : steps) {
        file(a, s.answer);
        fx.released.clear();
        table.advance_barrier(a, fx);
        EXPECT_EQ(released_marks(fx), s.released);
        fx.released.clear();
    }
    EXPECT_FALSE(table.find(5)->parked);
    EXPECT_FALSE(table.held_back(a));
}

TEST_F(Table, AnAbandonGoesAheadOfAWaitingBindButNotPastOneThatIsOut) {
    table.open(1, kSearchRequest, a, false);
    table.open(2, kBindRequest, a, false);
    ASSERT_TRUE(table.must_park(a, 2, kBindRequest));
    table.park(a, 2, kBindRequest, marked(2));
    EXPECT_FALSE(table.must_park(a, 50, kAbandonRequest));  // the bind is not out yet
    EXPECT_FALSE(table.must_park(a, 51, kUnbindRequest));
    // The bind's own abandon: it was never sent, and nothing is released in its place.
    RequestTable::Abandoned gone = table.abandon(2, fx);
    EXPECT_TRUE(gone.never_sent);
    EXPECT_FALSE(table.held_back(a));

    table.open(3, kBindRequest, a, false);
    table.abandon(1, fx);
    EXPECT_FALSE(table.must_park(a, 3, kBindRequest));  // nothing outstanding: it is the barrier
    EXPECT_TRUE(table.must_park(a, 52, kAbandonRequest));
}

TEST_F(Table, AFailingConnectionFailsWhatIsParkedAndReleasesNothing) {
    table.open(1, kSearchRequest, a, false);
    for (int msgid : {2, 3}) {
        uint8_t op = msgid == 2 ? kBindRequest : kSearchRequest;
        table.open(msgid, op, a, false);
        ASSERT_TRUE(table.must_park(a, msgid, op));
        table.park(a, msgid, op, marked(msgid));
    }
    search(4, b);
    table.fail_connection(a, LDAP_SERVER_DOWN, fx);
    for (int msgid : {1, 2, 3}) EXPECT_EQ(take_failure(msgid), LDAP_SERVER_DOWN) << msgid;
    EXPECT_FALSE(table.held_back(a));
    table.advance_barrier(a, fx);
    EXPECT_TRUE(fx.released.empty());
    EXPECT_TRUE(table.find(4)->awaiting());  // another connection's request stands
}

TEST_F(Table, ABindExchangeWaitsItsTurnAndHoldsWhatFollowsUntilItLeaves) {
    search(1);
    EXPECT_FALSE(table.enter_exchange(a, 100));
    EXPECT_FALSE(table.exchange_admitted(a, 100));
    table.open(2, kSearchRequest, a, false);
    ASSERT_TRUE(table.must_park(a, 2, kSearchRequest));
    table.park(a, 2, kSearchRequest, marked(2));
    file(a, result(1));
    table.advance_barrier(a, fx);
    EXPECT_TRUE(table.exchange_admitted(a, 100));
    EXPECT_EQ(released_marks(fx), std::vector<int>{0});  // its mark, without bytes
    fx.released.clear();
    table.advance_barrier(a, fx);
    EXPECT_TRUE(fx.released.empty());  // an exchange ends only when it says so
    table.leave_exchange(a, fx);
    EXPECT_EQ(released_marks(fx), std::vector<int>{2});
    fx.released.clear();

    // Giving up its turn lets out what was parked behind it.
    search(3);
    EXPECT_FALSE(table.enter_exchange(a, 101));
    table.open(4, kSearchRequest, a, false);
    ASSERT_TRUE(table.must_park(a, 4, kSearchRequest));
    table.park(a, 4, kSearchRequest, marked(4));
    table.give_up_exchange(a, 101, fx);
    EXPECT_EQ(released_marks(fx), std::vector<int>{4});
}

// ---- the cache's part -------------------------------------------------------------------------

TEST_F(Table, CacheStepsComeInTheOrderTheAnswersEnd) {
    table.open(1, kSearchRequest, a, false, [](Request& req) {
        req.cache_key = "key";
        req.target_dn = "dc=x";
        req.cache_ticket = 7;
    });
    table.open(2, kModifyRequest, a, false, [](Request& req) { req.target_dn = "cn=y,dc=x"; });
    table.open(3, kCompareRequest, a, false, [](Request& req) {
        req.cache_key = "other";
        req.cache_ticket = 8;
    });
    file(a, entry(1, "cn=1"));
    file(a, result(2, LDAP_RES_MODIFY));
    file(a, result(1, LDAP_RES_SEARCH_RESULT, LDAP_SIZELIMIT_EXCEEDED));
    table.abandon(3, fx);  // ended unanswered: its ticket is let go
    ASSERT_EQ(fx.cache.size(), 3u);
    EXPECT_EQ(fx.cache[0].kind, CacheStep::kUncache);
    EXPECT_EQ(fx.cache[0].dn, "cn=y,dc=x");
    EXPECT_EQ(fx.cache[1].kind, CacheStep::kStore);
    EXPECT_EQ(fx.cache[1].ticket, 7u);
    EXPECT_EQ(fx.cache[1].key, "key");
    EXPECT_EQ(fx.cache[1].code, LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_EQ(fx.cache[1].copies.size(), 2u);  // the entry and the final result
    EXPECT_EQ(fx.cache[2].kind, CacheStep::kEnd);
    EXPECT_EQ(fx.cache[2].ticket, 8u);
    // The caller's answer is whole all the same.
    Chain chain;
    ASSERT_TRUE(take_whole(1, chain));
    EXPECT_EQ(chain.types.size(), 2u);
}

TEST_F(Table, AnAnswerFromTheCacheIsDoneAtOnce) {
    std::vector<MessagePtr> answer;
    answer.push_back(framed(entry(0, "cn=cached")).message);
    answer.push_back(framed(result(0)).message);
    answer[0]->msgid = answer[1]->msgid = 5;
    table.open_answered(5, kSearchRequest, false, std::move(answer), fx);
    EXPECT_TRUE(fx.wake);
    EXPECT_EQ(table.find(5)->phase, Phase::kDone);
    Chain chain;
    ASSERT_TRUE(take_whole(5, chain));
    EXPECT_EQ(chain.types, (std::vector<int>{LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_RESULT}));
}

}  // namespace

// ---- the window ------------------------------------------------------------------------------

class Window : public Table {
protected:
    // Starts a request as the session does: it goes out at once, or waits parked.
    void start(int msgid, uint8_t op = kSearchRequest, Connection* conn = nullptr) {
        Connection* on = conn ? conn : a;
        if (op != kAbandonRequest && op != kUnbindRequest) table.open(msgid, op, on, false);
        if (table.must_park(on, msgid, op)) table.park(on, msgid, op, marked(msgid));
    }
    std::vector<int> advance(Connection* conn = nullptr) {
        fx.released.clear();
        table.advance_barrier(conn ? conn : a, fx);
        std::vector<int> marks = released_marks(fx);
        fx.released.clear();
        return marks;
    }
};

TEST_F(Window, RequestsPastItWaitAndGoInOrderAsEarlierOnesEnd) {
    table.set_window(2);
    for (int msgid = 1; msgid <= 6; ++msgid) start(msgid);
    EXPECT_EQ(table.in_flight(a), 2);
    for (int msgid : {3, 4, 5, 6}) EXPECT_TRUE(table.find(msgid)->parked) << msgid;
    EXPECT_TRUE(advance().empty());  // nothing ended: nothing goes

    file(a, entry(1, "cn=x"));
    EXPECT_TRUE(advance().empty());  // an entry is not the end of a search
    file(a, result(1));
    EXPECT_EQ(advance(), std::vector<int>{3});
    table.abandon(2, fx);  // an abandon frees its place too
    EXPECT_EQ(advance(), std::vector<int>{4});
    table.fail_connection(b, LDAP_SERVER_DOWN, fx);  // another connection's failure frees nothing
    EXPECT_TRUE(advance().empty());
    file(a, result(3));
    file(a, result(4));
    EXPECT_EQ(advance(), (std::vector<int>{5, 6}));  // both places, in one pass, in order
    EXPECT_EQ(table.in_flight(a), 2);
    EXPECT_FALSE(table.held_back(a));
}

TEST_F(Window, AbandoningAHeldRequestSendsNothingAndKeepsTheOrder) {
    table.set_window(1);
    for (int msgid : {1, 2, 3}) start(msgid);
    RequestTable::Abandoned gone = table.abandon(2, fx);
    EXPECT_TRUE(gone.known);
    EXPECT_TRUE(gone.never_sent);
    EXPECT_FALSE(table.contains(2));
    EXPECT_TRUE(advance().empty());
    file(a, result(1));
    EXPECT_EQ(advance(), std::vector<int>{3});  // 2 never goes

    // A sent one's abandon goes out: it was on the wire.
    EXPECT_FALSE(table.abandon(3, fx).never_sent);
}

TEST_F(Window, AbandonsAndUnbindsNeverWaitAndEachConnectionHasItsOwn) {
    table.set_window(1);
    start(1);
    start(2);
    EXPECT_TRUE(table.find(2)->parked);
    EXPECT_FALSE(table.must_park(a, 90, kAbandonRequest));
    EXPECT_FALSE(table.must_park(a, 91, kUnbindRequest));
    start(3, kSearchRequest, b);  // a referral's connection counts for itself
    EXPECT_FALSE(table.find(3)->parked);
    EXPECT_EQ(table.in_flight(b), 1);

    // A window lifted lets what waits go.
    table.set_window(0);
    EXPECT_EQ(advance(), std::vector<int>{2});
}

TEST_F(Window, ABindPastAFullWindowKeepsItsPlaceAsABarrier) {
    table.set_window(2);
    start(1);
    start(2);
    start(3, kBindRequest);
    start(4);
    file(a, result(1));
    EXPECT_TRUE(advance().empty());  // the bind waits for every request before it
    file(a, result(2));
    EXPECT_EQ(advance(), std::vector<int>{3});
    file(a, result(3, LDAP_RES_BIND));
    EXPECT_EQ(advance(), std::vector<int>{4});
}

TEST_F(Window, AServerThatClosesSaysHowManyRequestsItLeftUnanswered) {
    table.set_window(3);
    for (int msgid = 1; msgid <= 5; ++msgid) start(msgid);
    file(a, result(1));
    advance();  // 4 goes: 2, 3 and 4 are out, 5 waits
    table.fail_connection(a, LDAP_SERVER_DOWN, fx, true);
    for (int msgid : {2, 3, 4, 5}) {
        LDAPMessage* res = nullptr;
        int type = 0, failure = 0;
        const char* why = nullptr;
        EXPECT_EQ(table.take(msgid, 1, &res, type, failure, fx, &why),
                  RequestTable::Take::kFailed);
        EXPECT_EQ(failure, LDAP_SERVER_DOWN);
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, "the server closed the connection with 3 requests outstanding");
    }
    EXPECT_TRUE(advance().empty());  // nothing parked is ever sent

    // A connection the client itself gives up says nothing of the kind.
    start(6, kSearchRequest, b);
    table.fail_connection(b, LDAP_SERVER_DOWN, fx);
    LDAPMessage* res = nullptr;
    int type = 0, failure = 0;
    const char* why = "unset";
    table.take(6, 1, &res, type, failure, fx, &why);
    EXPECT_EQ(why, nullptr);
}
