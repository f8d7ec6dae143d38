// The client-side cache of search and compare answers, keyed by the encoded request without its
// message id. Cached messages share the received bytes (the chunks they arrived in), so caching
// copies no message.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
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
    void flush();

    // Copies of the answer cached under `key` (not expired), given message id `msgid`; empty on a
    // miss. Records msgid as made from this entry, for uncache_request.
    std::vector<MessagePtr> lookup(const std::string& key, int msgid);

    // Whether an answer with this final result code is cached under the current options.
    bool wants(int type, int code) const;
    // Stores an answer (copies of its entries and references, then of the final result) made for
    // `msgid` for a request aimed at `target_dn`.
    void store(const std::string& key, int msgid, std::string_view target_dn,
               std::vector<MessagePtr> answer);

    // Drops every cached answer aimed at `dn` or holding an entry named `dn`.
    void uncache_entry(std::string_view dn);
    // Drops the cached answer made under, or answered under, `msgid`.
    void uncache_request(int msgid);

private:
    struct Item {
        std::string key;
        std::string target_dn;               // normalised
        std::vector<std::string> entry_dns;  // normalised
        std::vector<MessagePtr> messages;
        std::vector<int> msgids;
        size_t bytes = 0;
        Clock::time_point stored;
    };
    using Items = std::list<Item>;  // oldest first

    void erase(Items::iterator it);
    void expire();
    void evict_to_fit();

    bool enabled_ = false;
    long timeout_ = 0;
    size_t maxmem_ = 0;
    unsigned long options_ = 0;
    size_t bytes_ = 0;
    Items items_;
    std::unordered_map<std::string, Items::iterator> by_key_;
};

// A copy of one message that shares its bytes.
MessagePtr clone_message(const LDAPMessage& m);

}  // namespace ldapc
