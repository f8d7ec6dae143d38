// SecretBytes, and the encoder that holds a secret: every buffer goes back overwritten. The
// buffers are looked at through an allocator that hands out zeroed blocks and, as each comes
// back, notes whether anything is left in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "session/connection.hpp"  // SendQueue
#include "wire/ber.hpp"
#include "wire/protocol.hpp"
#include "wire/secret.hpp"

using namespace ldapc;

namespace {

struct Returned {
    int blocks = 0;
    int holding_something = 0;
};
Returned returned;

template <typename T>
struct CheckingAllocator {
    using value_type = T;
    CheckingAllocator() = default;
    template <typename U>
    CheckingAllocator(const CheckingAllocator<U>&) {}

    T* allocate(size_t n) {
        void* block = ::operator new(n * sizeof(T));
        std::memset(block, 0, n * sizeof(T));
        return static_cast<T*>(block);
    }
    void deallocate(T* p, size_t n) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        ++returned.blocks;
        if (std::any_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b != 0; }))
            ++returned.holding_something;
        ::operator delete(p);
    }
    friend bool operator==(const CheckingAllocator&, const CheckingAllocator&) { return true; }
};

using Checked = BasicSecretBytes<CheckingAllocator<uint8_t>>;
using CheckedKept = BasicKeptBytes<CheckingAllocator<uint8_t>>;

constexpr std::string_view kPassword = "correct horse battery staple";

class SecretBytesTest : public ::testing::Test {
protected:
    void SetUp() override { returned = {}; }
};

}  // namespace

TEST_F(SecretBytesTest, EveryBufferGoesBackOverwritten) {
    struct Case {
        const char* name;
        void (*run)();
    };
    const Case cases[] = {
        {"destruction", [] { Checked s(kPassword); }},
        {"growth", [] {
             Checked s(kPassword);
             for (int i = 0; i < 64; ++i) s.append(kPassword.data(), kPassword.size());
         }},
        // Cleared, the buffer is kept and then goes with size 0: only clear() can have wiped it.
        {"clear", [] {
             Checked s(kPassword);
             s.clear();
             Checked kept(std::move(s));
         }},
        {"assign", [] {
             Checked s(kPassword);
             s.assign("x", 1);
             s.assign(std::string(1000, 'y').data(), 1000);
         }},
        // What a shrinking resize drops is past the size the destructor wipes.
        {"shrinking resize", [] {
             Checked s(kPassword);
             s.resize(4);
         }},
        {"move-assignment", [] {
             Checked target(kPassword);
             Checked source(std::string_view("another secret"));
             target = std::move(source);
         }},
    };
    for (const Case& c : cases) {
        returned = {};
        c.run();
        EXPECT_GT(returned.blocks, 0) << c.name;
        EXPECT_EQ(returned.holding_something, 0) << c.name;
    }
}

TEST_F(SecretBytesTest, KeepsItsBytesThroughGrowthAndMoves) {
    Checked s(kPassword);
    std::string expected(kPassword);
    for (int i = 0; i < 10; ++i) {
        s.append("-", 1);
        expected += '-';
    }
    EXPECT_EQ(s.view(), expected);

    Checked moved(std::move(s));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(moved.view(), expected);

    Checked target(std::string_view("old"));
    target = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(target.view(), expected);

    target.resize(3);
    EXPECT_EQ(target.view(), kPassword.substr(0, 3));
    target.resize(5);  // new bytes are zero
    EXPECT_EQ(target.view(), std::string_view("cor\0\0", 5));
}

// An encoder that holds a secret writes what a plain one writes, however often it grows, and
// hands its bytes over as SecretBytes.
TEST(SecretEncoder, EncodesAsAPlainOneAndHandsOverItsBytes) {
    const std::string long_password(5000, 'p');
    for (std::string_view password : {kPassword, std::string_view(long_password)}) {
        std::string why;
        ber::Encoder plain, secret(ber::Holds::kSecret);
        ASSERT_FALSE(plain.secret());
        ASSERT_TRUE(secret.secret());
        ASSERT_TRUE(encode_bind(plain, 3, "cn=admin", password, LDAP_AUTH_SIMPLE, why));
        // Written piece by piece, without the room encode_bind reserves, so that it grows.
        secret.begin(kBindRequest);
        secret.integer(3);
        secret.octets("cn=admin");
        secret.octets(password, 0x80);
        secret.end();
        EXPECT_EQ(secret.bytes(), plain.bytes());

        const std::vector<uint8_t> expected = plain.bytes();
        SecretBytes taken = secret.take_secret();
        EXPECT_EQ(secret.size(), 0u);
        ASSERT_EQ(taken.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), taken.data()));
    }
}

// A request kept to be sent again (to a referred server) that carries a password goes back
// overwritten, however it goes: its own end, a copy's, or being replaced.
TEST_F(SecretBytesTest, KeptRequestsThatHoldASecretGoBackOverwritten) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(kPassword.data());
    const std::span<const uint8_t> request(bytes, kPassword.size());
    struct Case {
        const char* name;
        void (*run)(std::span<const uint8_t>);
    };
    const Case cases[] = {
        {"destruction", [](std::span<const uint8_t> r) { CheckedKept kept(r, true); }},
        {"a copy", [](std::span<const uint8_t> r) {
             CheckedKept kept(r, true);
             CheckedKept copy = kept;
             EXPECT_TRUE(copy.secret());
         }},
        {"replaced", [](std::span<const uint8_t> r) {
             CheckedKept kept(r, true);
             kept = CheckedKept(r.first(3), true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        returned = {};
        c.run(request);
        EXPECT_GT(returned.blocks, 0);
        EXPECT_EQ(returned.holding_something, 0);
    }
}

// ---- bytes shared between the send queue and a request's record ----------------------------

// Shared bytes that hold a credential go back overwritten when the last of their holders lets
// them go, and not before; plain ones are left as they are.
TEST_F(SecretBytesTest, SharedBytesGoBackOverwrittenWithTheirLastHolder) {
    using CheckedShared = BasicSharedBytes<CheckingAllocator<uint8_t>>;
    for (bool secret : {true, false}) {
        SCOPED_TRACE(secret ? "secret" : "plain");
        returned = {};
        {
            CheckedKept first(std::make_shared<const CheckedShared>(
                CheckedShared::Bytes(kPassword.begin(), kPassword.end()), secret));
            EXPECT_EQ(first.secret(), secret);
            {
                CheckedKept second = first;
                EXPECT_EQ(second.bytes().data(), first.bytes().data());  // one buffer for both
            }
            EXPECT_EQ(returned.blocks, 0);
        }
        EXPECT_EQ(returned.blocks, 1);
        EXPECT_EQ(returned.holding_something, secret ? 0 : 1);
    }
}

// The bytes a bind (or a request marked as holding a credential) shares with the send queue
// carry the mark, so that their last holder overwrites them, however large they are.
TEST(SecretEncoder, SharedBytesKeepTheMark) {
    const std::string long_password(100000, 'p');
    std::string why;
    ber::Encoder bind(ber::Holds::kSecret), plain, marked;
    ASSERT_TRUE(encode_bind(bind, 3, "cn=admin", long_password, LDAP_AUTH_SIMPLE, why));
    encode_delete(plain, "cn=x");
    encode_delete(marked, "cn=x");
    EXPECT_TRUE(bind.share()->secret());
    EXPECT_FALSE(plain.share()->secret());
    EXPECT_TRUE(marked.share(true)->secret());

    SendQueue queue;
    uint8_t header[kEnvelopeMax];
    ber::Encoder again(ber::Holds::kSecret);
    ASSERT_TRUE(encode_bind(again, 3, "cn=admin", long_password, LDAP_AUTH_SIMPLE, why));
    const size_t n = envelope_header(1, again.size(), header);
    queue.append(header, n, again, true);
    queue.consume(n);
    EXPECT_EQ(queue.front().data(), again.share()->bytes().data());
    EXPECT_TRUE(again.share()->secret());
}
