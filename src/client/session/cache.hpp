// The client-side cache of search and compare answers, keyed by the encoded request without its
// message id. A stored answer is copied once into a buffer of its own, so that it holds on to no
// receive buffer and what `maxmem` counts is what it keeps; a hit hands out messages that share
// that buffer.
//
// An answer is stored only if no update touched its entries while its request was outstanding:
// each cacheable request takes a ticket when it is sent, and the cache remembers the DNs that
// updates touch for as long as a ticket is outstanding.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wire/protocol.hpp"

namespace ldapc {

class Cache {
public:
    using Clock = std::chrono::steady_clock;

    // timeout in seconds and maxmem in bytes; 0 is no limit for each.
    void enable(long timeout, long maxmem);
    void disable() { enabled_ = false; }
    bool enabled() const { return enabled_; }
    void set_options(unsigned long options) { options_ = options; }
    // Drops every answer, and refuses those of the requests still outstanding.
    void flush();

    // Copies of the answer cached under `key` (not expired), given message id `msgid`; empty on a
    // miss. Records msgid as made from this answer, for uncache_request.
    std::vector<MessagePtr> lookup(const std::string& key, int msgid);

    // Whether an answer with this final result code is cached under the current options.
    bool wants(int type, int code) const;

    // A cacheable request is about to be sent: its ticket, never 0, unique within the cache.
    uint64_t begin_request();
    // The request of `ticket` ended with no answer to store. A ticket that is not outstanding
    // (0, or one already ended) is ignored.
    void end_request(uint64_t ticket);
    // Stores the answer (entries and references, then the final result) to the request of
    // `ticket`, made under `msgid` and aimed at `target_dn`, unless an update touched the target
    // or one of its entries since the ticket was taken. Ends the ticket either way.
    void store(const std::string& key, uint64_t ticket, int msgid, std::string_view target_dn,
               std::vector<MessagePtr> answer);

    // Drops every cached answer aimed at `dn` or holding an entry named `dn`, and keeps the answers
    // of requests outstanding now from being stored if they do.
    void uncache_entry(std::string_view dn);
    // Drops the cached answer made under `msgid`, or handed out under it by one of the last
    // kHitsKept hits on that answer.
    void uncache_request(int msgid);

    // Hits remembered per answer for uncache_request: a program drops an answer with the id it
    // has just been handed, so a few suffice, and each answer's bookkeeping stays fixed.
    static constexpr size_t kHitsKept = 16;
    // Bounds on the updates remembered for outstanding tickets; past them the oldest are forgotten
    // and the tickets older than those are refused.
    static constexpr size_t kUpdatesKept = 1024;
    static constexpr size_t kUpdateBytesKept = size_t{256} << 10;

    // What the cache holds, as counted against maxmem, and how many updates it remembers.
    size_t bytes() const { return bytes_; }
    size_t size() const { return items_.size(); }
    size_t updates_remembered() const { return updates_.size(); }

private:
    struct Item {
        std::string key;
        std::string target_dn;               // normalised
        std::vector<std::string> entry_dns;  // normalised
        std::vector<MessagePtr> messages;    // all over one buffer of their own
        int msgid = 0;                       // the request that was answered
        std::array<int, kHitsKept> hits;     // recent hits, a ring; -1 is unused
        size_t next_hit = 0;
        size_t bytes = 0;
        Clock::time_point stored;
    };
    using Items = std::list<Item>;  // oldest first

    struct Update {
        uint64_t seq;
        std::string dn;  // normalised
    };

    void erase(Items::iterator it);
    void expire();
    void evict_to_fit();
    // Whether an update numbered `first_unseen` or later touched `dn` (normalised).
    bool touched_since(uint64_t first_unseen, const std::string& dn) const;
    void forget_oldest_update();
    void trim_updates();

    bool enabled_ = false;
    long timeout_ = 0;
    size_t maxmem_ = 0;
    unsigned long options_ = 0;
    size_t bytes_ = 0;
    Items items_;
    std::unordered_map<std::string_view, Items::iterator> by_key_;  // views of Item::key

    // Updates since the oldest outstanding ticket, oldest first, numbered from 1; those numbered
    // up to forgotten_ are no longer remembered.
    uint64_t update_seq_ = 0;
    uint64_t forgotten_ = 0;
    std::deque<Update> updates_;
    size_t update_bytes_ = 0;
    std::unordered_map<std::string, uint64_t> last_update_;  // dn -> its newest remembered update
    // ticket -> the first update its request may not have seen; tickets rise, and so do these.
    std::map<uint64_t, uint64_t> outstanding_;
    uint64_t last_ticket_ = 0;
};

// A copy of one message that shares its bytes.
MessagePtr clone_message(const LDAPMessage& m);

}  // namespace ldapc
