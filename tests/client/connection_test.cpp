// One connection's private waits (the poll loop every wait on a single connection runs) and the
// hand-back of the reader's turn after a layer change, over a socket pair whose far end the test
// plays by hand.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "api.hpp"
#include "session/reader.hpp"
#include "session/session.hpp"

namespace {

using namespace ldapc;

std::string tlv(uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    out += static_cast<char>(content.size());  // short forms only: the messages here are small
    return out + content;
}

// An LDAPMessage with an ExtendedResponse (success, no name, no value) under msgid.
std::string extended_response(int msgid) {
    std::string result = tlv(0x0a, std::string(1, '\0')) + tlv(0x04, "") + tlv(0x04, "");
    return tlv(0x30, tlv(0x02, std::string(1, static_cast<char>(msgid))) + tlv(0x78, result));
}

// Our end of a socket pair as a connection; the test holds the other end.
struct Pair {
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        conn = std::make_unique<Connection>(std::make_unique<SocketStream>(fds[0]),
                                            Endpoint{"pair", 389});
        peer = fds[1];
    }
    ~Pair() {
        if (peer >= 0) close(peer);
    }
    void send(const std::string& bytes) const {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::unique_ptr<Connection> conn;
    int peer = -1;
};

int exchange(Connection* conn, const Deadline& deadline, MessagePtr& reply) {
    ber::Encoder request;
    encode_extended(request, kStartTlsOid, nullptr);
    return private_exchange(conn, 7, kExtendedRequest, request, deadline, reply);
}

Deadline soon() { return Clock::now() + std::chrono::milliseconds(200); }
Deadline guard() { return Clock::now() + std::chrono::seconds(30); }

TEST(PrivateExchange, TakesItsOwnFinalResultPastOtherMessages) {
    Pair p;
    ASSERT_TRUE(p.conn);
    p.send(extended_response(3) + extended_response(7));  // a stray first, then its own
    MessagePtr reply;
    ASSERT_EQ(exchange(p.conn.get(), guard(), reply), 0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->msgid, 7);
    EXPECT_EQ(reply->type, LDAP_RES_EXTENDED);
    // The request went out whole before the answer was read.
    char got[256];
    EXPECT_GT(read(p.peer, got, sizeof got), 0);
}

TEST(PrivateExchange, EndsOnEveryWayTheWaitCanFail) {
    struct Case {
        const char* what;
        std::string peer_sends;
        bool peer_closes;
        int code;
    };
    const Case cases[] = {
        {"nothing comes before the deadline", "", false, LDAP_TIMEOUT},
        {"the server closes the connection", "", true, LDAP_SERVER_DOWN},
        {"a notice of disconnection", extended_response(0), false, LDAP_SERVER_DOWN},
        {"its own answer does not decode",
         tlv(0x30, tlv(0x02, std::string(1, '\7')) + tlv(0x78, tlv(0x0a, ""))), false,
         LDAP_DECODING_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_TRUE(p.conn);
        if (!c.peer_sends.empty()) p.send(c.peer_sends);
        if (c.peer_closes) shutdown(p.peer, SHUT_RDWR);
        MessagePtr reply;
        EXPECT_EQ(exchange(p.conn.get(), c.code == LDAP_TIMEOUT ? soon() : guard(), reply),
                  c.code);
        EXPECT_FALSE(reply);
    }
}

// A layer change that fails gives the reader's turn back: a waiter may read again at once.
TEST(AddLayer, GivesTheReaderBackWhenTheLayerCannotBeMade) {
    Pair p;
    ASSERT_TRUE(p.conn);
    Connection* conn = p.conn.get();
    LDAP* ld = new_session(std::move(p.conn), TlsSettings{}, nullptr);
    ASSERT_TRUE(ld);
    auto none = [](std::unique_ptr<Stream>&) { return std::unique_ptr<Stream>(); };
    EXPECT_EQ(add_layer(ld, conn, none), LDAP_LOCAL_ERROR);
    {
        MutexLock lk(ld->mu);
        EXPECT_FALSE(ld->reading);
    }
    ldap_unbind(ld);
}

}  // namespace
