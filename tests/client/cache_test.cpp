/*
 * Checks the answer cache from the outside: what it keeps, what it refuses and what memory it
 * holds on to. Messages are encoded and decoded over one shared receive buffer, so the buffer's
 * reference count shows whether a stored answer still pins it. A request takes a ticket before it
 * goes out and hands it back with the answer; updates and flushes in between decide whether that
 * answer may be stored. A lookup names the new request's message id, and the hit comes back under
 * that id. The remaining tests hold the cache to its limits on answers and on remembered updates.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/cache.hpp"
#include "wire/protocol.hpp"

using namespace ldapc;

namespace {

// Messages framed out of one large receive buffer, as the session reads them.
class Received {
public:
    Received() : chunk_(std::make_shared<Chunk>(size_t{256} << 10)) {}

    // Builds the nesting a search entry has on the wire: the DN, then a list of attributes holding
    // one attribute, which is its name and a SET (0x31) of values. Four begin() calls need four
    // end() calls, or the lengths would not be closed.
    MessagePtr entry(int msgid, std::string_view dn, std::string_view value) {
        ber::Encoder op;
        op.begin(LDAP_RES_SEARCH_ENTRY);
        op.octets(dn);
        op.begin(ber::kSequence);
        op.begin(ber::kSequence);
        op.octets("mail");
        op.begin(0x31);
        op.octets(value);
        op.end();
        op.end();
        op.end();
        op.end();
        return frame(msgid, op);
    }

    MessagePtr result(int msgid, int type, int code, std::string_view matched = "",
                      std::string_view text = "") {
        ber::Encoder op;
        op.begin(static_cast<uint8_t>(type));
        op.enumerated(code);
        op.octets(matched);
        op.octets(text);
        op.end();
        return frame(msgid, op);
    }

    // A one-entry search answer.
    std::vector<MessagePtr> answer(int msgid, std::string_view dn, std::string_view value = "v") {
        std::vector<MessagePtr> out;
        out.push_back(entry(msgid, dn, value));
        out.push_back(result(msgid, LDAP_RES_SEARCH_RESULT, LDAP_SUCCESS));
        return out;
    }

    const std::shared_ptr<Chunk>& chunk() const { return chunk_; }

private:
    // Places the encoded message in the shared chunk and decodes it there, so the message refers
    // to the chunk as one read from a socket would.
    MessagePtr frame(int msgid, const ber::Encoder& op) {
        std::vector<uint8_t> wire = encode_message(msgid, op);
        // Starting over at the front overwrites older messages, so a test must have stored or
        // dropped them by then. One message must fit the 256 KiB chunk; the largest here is a
        // little over 64 KiB.
        if (used_ + wire.size() > chunk_->capacity()) used_ = 0;
        uint8_t* at = chunk_->data() + used_;
        std::memcpy(at, wire.data(), wire.size());
        used_ += wire.size();
        MessagePtr m = decode_message(chunk_, at, wire.size());
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which gtest allows
        // only in void functions. The same holds for value_of below.
        EXPECT_TRUE(m);
        return m;
    }

    std::shared_ptr<Chunk> chunk_;
    size_t used_ = 0;
};

// Reads the first value of the first attribute, undoing the nesting that Received::entry wrote.
// The result is a copy, so it stays valid after the message is gone.
std::string value_of(const LDAPMessage& entry) {
    ber::Reader attrs(entry.attributes), attr, values;
    std::string_view name, value;
    EXPECT_TRUE(attrs.enter(ber::kSequence, attr));
    EXPECT_TRUE(attr.octets(name));
    EXPECT_TRUE(attr.enter(0x31, values));
    EXPECT_TRUE(values.octets(value));
    return std::string(value);
}

void store(Cache& cache, const std::string& key, int msgid, std::string_view target,
           std::vector<MessagePtr> answer) {
    // The ticket is taken right at the store, so no update can fall between the two and the answer
    // is not refused for that reason.
    cache.store(key, cache.begin_request(), msgid, target, std::move(answer));
}

}  // namespace

TEST(Cache, AStoredAnswerHoldsNoReceiveBuffer) {
    Received wire;
    Cache cache;
    cache.enable(0, 0);
    std::vector<MessagePtr> answer = wire.answer(1, "cn=a,dc=x", "old");
    // Must be read before the move below empties the vector.
    size_t answer_size = answer[0]->size + answer[1]->size;
    store(cache, "k", 1, "cn=a,dc=x", std::move(answer));
    // One owner is left, the Received object itself. chunk() returns a reference and adds none, so
    // a higher count would mean the cache still holds messages in the receive buffer.
    EXPECT_EQ(wire.chunk().use_count(), 1);

    std::vector<MessagePtr> first = cache.lookup("k", 7), second = cache.lookup("k", 8);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    // Both hits share the item's one buffer, which is exactly the answer's size.
    EXPECT_EQ(first[0]->storage, second[1]->storage);
    EXPECT_NE(first[0]->storage, wire.chunk());
    EXPECT_EQ(first[0]->storage->capacity(), answer_size);
    EXPECT_EQ(first[0]->msgid, 7);
    EXPECT_EQ(first[0]->type, LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(first[0]->dn, "cn=a,dc=x");
    EXPECT_EQ(value_of(*first[0]), "old");
    EXPECT_EQ(first[1]->type, LDAP_RES_SEARCH_RESULT);

    // A hit's messages stay whole after the answer has left the cache.
    cache.flush();
    // Leaves first as the last holder of the item's buffer, since the flush has dropped the
    // cache's own hold. The value must still read as before.
    second.clear();
    EXPECT_EQ(value_of(*first[0]), "old");
}

TEST(Cache, WhatTheLibrarySetOnAResultIsKept) {
    Received wire;
    Cache cache;
    cache.enable(0, 0);

    // A final result rewritten after a referral could not be followed (see check_done).
    std::vector<MessagePtr> rewritten = wire.answer(1, "cn=a,dc=x");
    LDAPMessage& final = *rewritten.back();
    final.code = LDAP_SERVER_DOWN;
    final.note = "referral not followed: a text long enough to live outside the string itself";
    // error refers to the characters of note, not to the receive buffer. A stored copy therefore
    // has to refer to its own note, or it would point into a message that is gone; the length of
    // the text keeps it out of the string's internal storage.
    final.error = final.note;
    final.matched = {};
    store(cache, "rewritten", 1, "cn=a,dc=x", std::move(rewritten));

    std::vector<MessagePtr> plain;
    plain.push_back(wire.result(2, LDAP_RES_COMPARE, LDAP_COMPARE_TRUE, "dc=x", "server text"));
    store(cache, "plain", 2, "cn=a,dc=x", std::move(plain));

    struct Case {
        const char* key;
        int code;
        std::string_view matched, error;
    } cases[] = {
        {"rewritten", LDAP_SERVER_DOWN, "",
         "referral not followed: a text long enough to live outside the string itself"},
        {"plain", LDAP_COMPARE_TRUE, "dc=x", "server text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<MessagePtr> hit = cache.lookup(c.key, 9);
        ASSERT_FALSE(hit.empty());
        const LDAPMessage& m = *hit.back();
        EXPECT_EQ(m.code, c.code);
        EXPECT_EQ(m.matched, c.matched);
        EXPECT_EQ(m.error, c.error);
        // The texts point into what the hit itself keeps alive.
        auto inside = [&](std::string_view text) {
            auto p = reinterpret_cast<const uint8_t*>(text.data());
            bool in_buffer = p >= m.storage->data() && p + text.size() <= m.storage->data() + m.storage->capacity();
            // Equal start addresses are enough here, because error was set to the whole of note.
            bool in_note = text.data() == m.note.data();
            return text.empty() || in_buffer || in_note;
        };
        EXPECT_TRUE(inside(m.matched));
        EXPECT_TRUE(inside(m.error));
    }
}

TEST(Cache, MaxmemBoundsManyAnswers) {
    Received wire;
    Cache cache;
    const size_t maxmem = 64 << 10;
    cache.enable(0, maxmem);
    std::vector<std::weak_ptr<Chunk>> buffers;
    for (int i = 0; i < 2000; ++i) {
        std::string dn = "cn=" + std::to_string(i) + ",dc=x";
        // Keys and DNs differ on each round, so the answers pile up instead of replacing one
        // another, and the limit has to be kept by dropping older ones.
        store(cache, "k" + std::to_string(i), i + 1, dn, wire.answer(i + 1, dn));
        ASSERT_LE(cache.bytes(), maxmem);
        // The temporary hit is gone at the end of the statement and only a weak reference stays,
        // so this list does not itself keep a buffer alive.
        buffers.push_back(cache.lookup("k" + std::to_string(i), 1)[0]->storage);
    }
    EXPECT_GT(cache.size(), 10u);
    EXPECT_FALSE(cache.lookup("k1999", 1).empty());
    EXPECT_TRUE(cache.lookup("k0", 1).empty());
    EXPECT_EQ(wire.chunk().use_count(), 1);
    // Only the answers still cached keep a buffer alive.
    size_t alive = 0;
    for (const auto& b : buffers) alive += !b.expired();
    EXPECT_EQ(alive, cache.size());

    // An answer larger than maxmem is not kept, and does not push the others out.
    std::vector<MessagePtr> big = wire.answer(5000, "cn=big,dc=x", std::string(maxmem, 'x'));
    size_t before = cache.size();
    store(cache, "big", 5000, "cn=big,dc=x", std::move(big));
    EXPECT_TRUE(cache.lookup("big", 1).empty());
    EXPECT_EQ(cache.size(), before);
}

TEST(Cache, AnAnswerOutstandingAcrossAnUpdateOfItsEntriesIsNotStored) {
    const std::string target = "ou=People,dc=x", entry = "uid=a,ou=People,dc=x";
    struct Case {
        const char* name;
        // before_ticket runs before begin_request and while_outstanding between it and the store;
        // an empty function means nothing happens at that point. Only changes in the second window
        // can make the answer stale.
        std::function<void(Cache&)> before_ticket, while_outstanding;
        bool stored;
    } cases[] = {
        {"the target is updated", {}, [&](Cache& c) { c.uncache_entry(target); }, false},
        {"an entry of the answer is updated, written otherwise", {},
         [](Cache& c) { c.uncache_entry("UID=A, ou=people, DC=X"); }, false},
        {"another entry is updated", {}, [](Cache& c) { c.uncache_entry("uid=b,ou=People,dc=x"); },
         true},
        {"the update came before the request", [&](Cache& c) { c.uncache_entry(entry); }, {}, true},
        {"the update came while an older request was outstanding",
         [&](Cache& c) {
             // This ticket is left open on purpose. It makes the cache remember the update that
             // follows, which must still not count against the newer ticket taken after it.
             c.begin_request();
             c.uncache_entry(entry);
         },
         {}, true},
        {"the cache is flushed", {}, [](Cache& c) { c.flush(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Received wire;
        Cache cache;
        cache.enable(0, 0);
        if (c.before_ticket) c.before_ticket(cache);
        uint64_t ticket = cache.begin_request();
        if (c.while_outstanding) c.while_outstanding(cache);
        cache.store("k", ticket, 1, target, wire.answer(1, entry));
        EXPECT_EQ(!cache.lookup("k", 2).empty(), c.stored);
        // The ticket has ended: a later update of the same entry is not held against anything.
        uint64_t later = cache.begin_request();
        cache.store("k2", later, 3, target, wire.answer(3, entry));
        EXPECT_FALSE(cache.lookup("k2", 4).empty());
    }

    Received wire;
    Cache cache;
    cache.enable(0, 0);
    cache.store("k", 0, 1, target, wire.answer(1, entry));  // no ticket: nothing to go by
    // The ticket is closed before the store, so nothing vouches for the answer. The single lookup
    // below covers this store and the one with ticket 0, as both use the same key.
    uint64_t ended = cache.begin_request();
    cache.end_request(ended);
    cache.store("k", ended, 1, target, wire.answer(1, entry));
    EXPECT_TRUE(cache.lookup("k", 2).empty());

    // Ending a ticket twice leaves the others alone, even one taken with nothing in between.
    uint64_t first = cache.begin_request(), second = cache.begin_request();
    cache.end_request(first);
    cache.end_request(first);
    // second is still outstanding at this point, so the update counts against it and its answer
    // must be refused.
    cache.uncache_entry(entry);
    uint64_t third = cache.begin_request();
    cache.store("k", second, 1, target, wire.answer(1, entry));
    EXPECT_TRUE(cache.lookup("k", 2).empty());
    cache.end_request(third);
}

TEST(Cache, TheMemoryOfUpdatesIsBoundedAndReleased) {
    Received wire;
    Cache cache;
    cache.enable(0, 0);
    uint64_t old_ticket = cache.begin_request();
    for (int i = 0; i < 5000; ++i) cache.uncache_entry("cn=" + std::to_string(i) + ",dc=x");
    EXPECT_LE(cache.updates_remembered(), Cache::kUpdatesKept);
    uint64_t new_ticket = cache.begin_request();
    for (int i = 0; i < 5000; ++i) cache.uncache_entry("cn=" + std::to_string(i) + ",dc=y");
    // These names are longer than 4096 octets, so the bound on bytes is reached before the bound
    // on their number. At most kUpdateBytesKept / 4096 of them can be remembered.
    for (int i = 0; i < 300; ++i) cache.uncache_entry(std::string(4096, 'a') + std::to_string(i));
    EXPECT_LE(cache.updates_remembered(), Cache::kUpdateBytesKept / 4096);

    // The old request may have missed an update the cache forgot: its answer is refused. The new
    // one's answer is refused too (its own updates overflowed), and after both, nothing is kept.
    cache.store("old", old_ticket, 1, "cn=z", wire.answer(1, "cn=z"));
    cache.store("new", new_ticket, 2, "cn=z", wire.answer(2, "cn=z"));
    EXPECT_TRUE(cache.lookup("old", 3).empty());
    EXPECT_TRUE(cache.lookup("new", 3).empty());
    EXPECT_EQ(cache.updates_remembered(), 0u);

    // With no request outstanding, updates leave nothing behind, and the next answer is stored.
    for (int i = 0; i < 100; ++i) cache.uncache_entry("cn=" + std::to_string(i) + ",dc=x");
    EXPECT_EQ(cache.updates_remembered(), 0u);
    uint64_t ticket = cache.begin_request();
    cache.uncache_entry("cn=other,dc=x");
    EXPECT_EQ(cache.updates_remembered(), 1u);
    // The remembered update names another entry, so the answer is stored. Storing also ends the
    // last open ticket, which is why the count falls back to 0 below.
    cache.store("k", ticket, 4, "cn=z", wire.answer(4, "cn=z"));
    EXPECT_FALSE(cache.lookup("k", 5).empty());
    EXPECT_EQ(cache.updates_remembered(), 0u);
}

TEST(Cache, HitsKeepTheBookkeepingFixed) {
    Received wire;
    Cache cache;
    cache.enable(0, 0);
    store(cache, "k", 1, "cn=a,dc=x", wire.answer(1, "cn=a,dc=x"));
    store(cache, "other", 2, "cn=b,dc=x", wire.answer(2, "cn=b,dc=x"));
    size_t bytes = cache.bytes();
    // 100,000 hits under new message ids, 100 to 100099. If each id were recorded for good, the
    // byte count would grow with them.
    for (int msgid = 100; msgid < 100100; ++msgid) cache.lookup("k", msgid);
    EXPECT_EQ(cache.bytes(), bytes);

    // The recent hits and the request that was answered still name their answer.
    cache.uncache_request(100099);
    EXPECT_TRUE(cache.lookup("k", 3).empty());
    EXPECT_FALSE(cache.lookup("other", 4).empty());
    cache.uncache_request(2);
    EXPECT_TRUE(cache.lookup("other", 5).empty());
}
