// The answer cache: lookups, stores, expiry and uncaching (the contract is in cache.hpp).
#include "session/cache.hpp"

#include <algorithm>
#include <cstring>

#include "session/settings.hpp"  // the cache options
#include "syntax/dn.hpp"

namespace ldapc {

namespace {

// `view`, which lies inside `from` (size bytes), at the same offset inside `to`.
std::string_view rebase(std::string_view view, const uint8_t* from, size_t size, const uint8_t* to) {
    auto at = reinterpret_cast<const uint8_t*>(view.data());
    // A text that does not lie within the old message, such as one kept in its note, gives an
    // empty view; compact takes that as its cue to copy the text instead. A view 12 bytes into the
    // old message comes back 12 bytes into the new one.
    if (view.empty() || at < from || at + view.size() > from + size) return {};
    return {reinterpret_cast<const char*>(to + (at - from)), view.size()};
}

// One copy of the answer in a buffer of exactly its size, each message decoded again over it, with
// what the library set on a result itself (code, texts) carried over. Empty if a message does not
// decode again, which cannot happen for messages that decoded once.
std::vector<MessagePtr> compact(const std::vector<MessagePtr>& answer) {
    size_t total = 0;
    for (const MessagePtr& m : answer) total += m->size;
    // Allocated once at the full size, because every decoded message points into it and it must
    // not move while the rest are added.
    auto buffer = std::make_shared<Chunk>(total);
    std::vector<MessagePtr> out;
    out.reserve(answer.size());
    uint8_t* at = buffer->data();
    for (const MessagePtr& m : answer) {
        std::memcpy(at, m->bytes, m->size);
        MessagePtr copy = decode_message(buffer, at, m->size);
        // One message that does not decode discards the whole answer, and store then keeps nothing
        // rather than an answer with a gap.
        if (!copy) return {};
        copy->msgid = m->msgid;
        copy->code = m->code;
        copy->matched = rebase(m->matched, m->bytes, m->size, at);
        copy->error = rebase(m->error, m->bytes, m->size, at);
        if (copy->error.empty() && !m->error.empty()) {
            copy->note.assign(m->error);
            copy->error = copy->note;
        }
        at += m->size;
        out.push_back(std::move(copy));
    }
    return out;
}

// What one stored answer costs: its buffer and messages, and the item's own bookkeeping.
template <typename Item>
size_t item_bytes(const Item& item) {
    // A template because Cache::Item is private and cannot be named here; the type is deduced from
    // the call.
    size_t bytes = sizeof(Item) + item.key.size() + item.target_dn.size() + sizeof(Chunk) +
                   item.entry_dns.capacity() * sizeof(std::string);
    for (const std::string& dn : item.entry_dns) bytes += dn.size();
    for (const MessagePtr& m : item.messages) {
        bytes += sizeof(LDAPMessage) + m->size + m->note.size() +
                 m->referrals.capacity() * sizeof(std::string_view);
    }
    return bytes;
}

}  // namespace

MessagePtr clone_message(const LDAPMessage& m) {
    auto copy = std::make_unique<LDAPMessage>();
    copy->msgid = m.msgid;
    copy->type = m.type;
    copy->storage = m.storage;
    copy->bytes = m.bytes;
    copy->size = m.size;
    copy->op = m.op;
    copy->code = m.code;
    copy->matched = m.matched;
    copy->error = m.error;
    // An error text held in the message's own note needs a view of the copy's note, or it would
    // dangle once the original is gone.
    if (!m.note.empty() && m.error.data() == m.note.data()) {
        copy->note = m.note;
        copy->error = copy->note;
    }
    copy->referrals = m.referrals;
    copy->dn = m.dn;
    copy->attributes = m.attributes;
    return copy;
}

void Cache::enable(long timeout, long maxmem) {
    enabled_ = true;
    timeout_ = timeout > 0 ? timeout : 0;
    maxmem_ = maxmem > 0 ? static_cast<size_t>(maxmem) : 0;
    // A lower limit takes effect at once, whereas a shorter timeout is applied by the next lookup.
    evict_to_fit();
}

void Cache::flush() {
    items_.clear();
    by_key_.clear();
    bytes_ = 0;
    // The answers still to come were asked for before the flush: they go the same way.
    updates_.clear();
    last_update_.clear();
    update_bytes_ = 0;
    // The flush takes an update number of its own. With update_seq_ at 7, outstanding tickets hold
    // 8 at most; the flush sets forgotten_ to 8, so store refuses them, while a ticket taken
    // afterwards holds 9 and passes.
    forgotten_ = ++update_seq_;
}

void Cache::erase(Items::iterator it) {
    bytes_ -= it->bytes;
    // The map's key is a view of it->key, so its entry must go before the item that owns the
    // string.
    by_key_.erase(it->key);
    items_.erase(it);
}

void Cache::expire() {
    if (timeout_ == 0) return;
    // Items are appended with a steady clock's time, so the list is in order of age and the sweep
    // can stop at the first one young enough. An item exactly timeout_ old is dropped.
    auto oldest_kept = Clock::now() - std::chrono::seconds(timeout_);
    while (!items_.empty() && items_.front().stored <= oldest_kept) erase(items_.begin());
}

void Cache::evict_to_fit() {
    if (maxmem_ == 0) return;
    while (!items_.empty() && bytes_ > maxmem_) erase(items_.begin());
}

std::vector<MessagePtr> Cache::lookup(const std::string& key, int msgid) {
    std::vector<MessagePtr> out;
    if (!enabled_) return out;
    expire();
    auto found = by_key_.find(key);
    if (found == by_key_.end()) return out;
    Item& item = *found->second;
    out.reserve(item.messages.size());
    for (const MessagePtr& m : item.messages) {
        MessagePtr copy = clone_message(*m);
        copy->msgid = msgid;
        out.push_back(std::move(copy));
    }
    // The ring overwrites its oldest id: after 16 hits, the 17th takes slot 0 again. A hit does
    // not move the item in the list, so eviction goes by time of storing and not by use.
    item.hits[item.next_hit] = msgid;
    item.next_hit = (item.next_hit + 1) % kHitsKept;
    return out;
}

bool Cache::wants(int type, int code) const {
    if (!enabled_) return false;
    // This option is tested first, so it wins when both are set. With neither, a search cut off by
    // the size limit is kept as well as the plain answers.
    if (options_ & LDAP_CACHE_OPT_CACHEALLERRS) return true;
    bool answered = code == LDAP_SUCCESS ||
                    (type == LDAP_RES_COMPARE && (code == LDAP_COMPARE_TRUE || code == LDAP_COMPARE_FALSE));
    if (options_ & LDAP_CACHE_OPT_CACHENOERRS) return answered;
    return answered || code == LDAP_SIZELIMIT_EXCEEDED;
}

uint64_t Cache::begin_request() {
    uint64_t ticket = ++last_ticket_;
    // Tickets only rise, so the end is the right hint. With 5 updates numbered so far, the request
    // may miss number 6 and later ones.
    outstanding_.emplace_hint(outstanding_.end(), ticket, update_seq_ + 1);
    return ticket;
}

void Cache::end_request(uint64_t ticket) {
    if (outstanding_.erase(ticket)) trim_updates();
}

bool Cache::touched_since(uint64_t first_unseen, const std::string& dn) const {
    auto found = last_update_.find(dn);
    return found != last_update_.end() && found->second >= first_unseen;
}

void Cache::forget_oldest_update() {
    Update& oldest = updates_.front();
    auto last = last_update_.find(oldest.dn);
    // The DN's entry goes only if this update is its newest. If updates 3 and 5 touched the same
    // DN, forgetting 3 leaves the entry at 5.
    if (last != last_update_.end() && last->second == oldest.seq) last_update_.erase(last);
    forgotten_ = oldest.seq;
    update_bytes_ -= oldest.dn.size();
    updates_.pop_front();
}

void Cache::trim_updates() {
    // With no ticket outstanding nothing can be refused, so the whole memory is dropped. The next
    // ticket holds update_seq_ + 1, just above forgotten_, and so starts out storable.
    if (outstanding_.empty()) {
        if (!updates_.empty()) {  // give the memory back, not just the elements
            updates_ = {};
            last_update_ = {};
        }
        update_bytes_ = 0;
        forgotten_ = update_seq_;
        return;
    }
    // Updates that every outstanding request has seen concern none of them.
    uint64_t first_unseen = outstanding_.begin()->second;
    while (!updates_.empty() && updates_.front().seq < first_unseen) forget_oldest_update();
    while (updates_.size() > kUpdatesKept || update_bytes_ > kUpdateBytesKept) forget_oldest_update();
}

void Cache::store(const std::string& key, uint64_t ticket, int msgid, std::string_view target_dn,
                  std::vector<MessagePtr> answer) {
    auto held = outstanding_.find(ticket);
    // An ended ticket, or one whose unseen updates were partly forgotten, cannot be checked
    // against them, so its answer counts as stale.
    bool stale = held == outstanding_.end() || forgotten_ >= held->second;
    Item item;
    if (!stale) {
        uint64_t first_unseen = held->second;
        item.target_dn = fold_dn(target_dn);
        stale = touched_since(first_unseen, item.target_dn);
        for (const MessagePtr& m : answer) {
            if (stale) break;
            if (m->type != LDAP_RES_SEARCH_ENTRY) continue;
            item.entry_dns.push_back(fold_dn(m->dn));
            stale = touched_since(first_unseen, item.entry_dns.back());
        }
    }
    // Ended only after the checks, since this may trim the very updates they read, and before the
    // early returns, so that no path leaves the ticket outstanding.
    end_request(ticket);
    if (stale || !enabled_ || answer.empty()) return;

    // The earlier answer goes even if the new one then proves too large to keep.
    if (auto old = by_key_.find(key); old != by_key_.end()) erase(old->second);
    item.key = key;
    item.msgid = msgid;
    item.hits.fill(-1);
    item.stored = Clock::now();
    item.messages = std::move(answer);
    // A first estimate, made before compact so that an answer over the limit is not copied for
    // nothing.
    size_t bytes = item_bytes(item);
    if (maxmem_ && bytes > maxmem_) return;  // would never fit
    item.messages = compact(item.messages);
    if (item.messages.empty()) return;
    // Counted again because compacting can change the notes and capacities; erase later subtracts
    // exactly this figure.
    item.bytes = item_bytes(item);
    bytes_ += item.bytes;
    items_.push_back(std::move(item));
    auto stored = std::prev(items_.end());
    // The key must view the string inside the list node, not the caller's. List nodes do not move,
    // so the view and the iterator hold until erase.
    by_key_[stored->key] = stored;
    evict_to_fit();
}

void Cache::uncache_entry(std::string_view dn) {
    std::string wanted = fold_dn(dn);
    for (auto it = items_.begin(); it != items_.end();) {
        // Taken before erase invalidates `it`. The walk goes on after a match, as several answers
        // may hold the same entry.
        auto next = std::next(it);
        if (it->target_dn == wanted ||
            std::find(it->entry_dns.begin(), it->entry_dns.end(), wanted) != it->entry_dns.end()) {
            erase(it);
        }
        it = next;
    }
    if (outstanding_.empty()) return;
    uint64_t seq = ++update_seq_;
    // The size and the map's copy are taken before the string is moved into the queue.
    update_bytes_ += wanted.size();
    last_update_[wanted] = seq;
    updates_.push_back({seq, std::move(wanted)});
    trim_updates();
}

void Cache::uncache_request(int msgid) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->msgid == msgid || std::find(it->hits.begin(), it->hits.end(), msgid) != it->hits.end()) {
            // Returning at once also means that the erased iterator is not advanced.
            erase(it);
            return;
        }
    }
}

}  // namespace ldapc
