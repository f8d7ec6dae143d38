/*
 * Keeps answers in a list ordered by the time they were stored, with a hash map from request key
 * to list position and a running byte total; the three must change together, which is why single
 * removals go through erase. A lookup first drops expired answers, then hands out clones stamped
 * with the caller's message id. Storing replaces the answer under the same key, then evicts from
 * the old end until the total fits. Nothing here takes a lock.
 */
#include "features/cache.hpp"

#include <algorithm>
#include <cctype>

#include "syntax/dn.hpp"

namespace ldapc {

namespace {

// A DN in a form where equal names compare equal: RDNs trimmed and joined by ",", lower case.
std::string normalise_dn(std::string_view dn) {
    std::vector<std::string> rdns;
    std::string out;
    // A DN that can't be split is still compared, as its raw text in lower case.
    if (explode_dn(dn, false, rdns)) {
        for (size_t i = 0; i < rdns.size(); ++i) {
            if (i) out += ',';
            out += rdns[i];
        }
    } else {
        out.assign(dn);
    }
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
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
    // When error points into the message's own note, the copy must point into its own note
    // instead, or it would dangle once the original is gone.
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
    // A lowered limit takes effect at once on answers already held.
    evict_to_fit();
}

void Cache::flush() {
    items_.clear();
    by_key_.clear();
    bytes_ = 0;
}

void Cache::erase(Items::iterator it) {
    bytes_ -= it->bytes;
    // The key lives inside the list item, so the map entry has to go before the item does.
    by_key_.erase(it->key);
    items_.erase(it);
}

void Cache::expire() {
    if (timeout_ == 0) return;
    // The list is in storage order, so the scan stops at the first answer young enough. With a
    // timeout of 30, one stored at second 100 goes from second 130 on; lookups don't renew it.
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
    for (const MessagePtr& m : item.messages) {
        MessagePtr copy = clone_message(*m);
        copy->msgid = msgid;
        out.push_back(std::move(copy));
    }
    item.msgids.push_back(msgid);
    return out;
}

bool Cache::wants(int type, int code) const {
    if (!enabled_) return false;
    // This option wins if both are set. With neither, a size-limited answer is kept as well as the
    // successful ones.
    if (options_ & LDAP_CACHE_OPT_CACHEALLERRS) return true;
    bool answered = code == LDAP_SUCCESS ||
                    (type == LDAP_RES_COMPARE && (code == LDAP_COMPARE_TRUE || code == LDAP_COMPARE_FALSE));
    if (options_ & LDAP_CACHE_OPT_CACHENOERRS) return answered;
    return answered || code == LDAP_SIZELIMIT_EXCEEDED;
}

void Cache::store(const std::string& key, int msgid, std::string_view target_dn,
                  std::vector<MessagePtr> answer) {
    if (!enabled_ || answer.empty()) return;
    if (auto old = by_key_.find(key); old != by_key_.end()) erase(old->second);
    Item item;
    item.key = key;
    item.target_dn = normalise_dn(target_dn);
    item.msgids.push_back(msgid);
    item.stored = Clock::now();
    item.bytes = key.size() + sizeof(Item);
    for (const MessagePtr& m : answer) {
        if (m->type == LDAP_RES_SEARCH_ENTRY) item.entry_dns.push_back(normalise_dn(m->dn));
        item.bytes += m->size + sizeof(LDAPMessage);
    }
    item.messages = std::move(answer);
    // The previous answer under this key is already gone by now, so an oversized replacement
    // leaves the key uncached.
    if (maxmem_ && item.bytes > maxmem_) return;  // would never fit
    bytes_ += item.bytes;
    items_.push_back(std::move(item));
    // List iterators stay valid while other items come and go, so the map can hold them.
    by_key_[key] = std::prev(items_.end());
    evict_to_fit();
}

void Cache::uncache_entry(std::string_view dn) {
    std::string wanted = normalise_dn(dn);
    for (auto it = items_.begin(); it != items_.end();) {
        // Taken first, because erase invalidates it.
        auto next = std::next(it);
        if (it->target_dn == wanted ||
            std::find(it->entry_dns.begin(), it->entry_dns.end(), wanted) != it->entry_dns.end()) {
            erase(it);
        }
        it = next;
    }
}

void Cache::uncache_request(int msgid) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (std::find(it->msgids.begin(), it->msgids.end(), msgid) != it->msgids.end()) {
            erase(it);
            return;
        }
    }
}

}  // namespace ldapc
