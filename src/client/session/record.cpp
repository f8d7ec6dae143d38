// One outstanding request's record: the queue of the messages received for it.
#include "session/record.hpp"

#include <utility>

namespace ldapc {

void MessageQueue::push(MessagePtr m) {
    LDAPMessage* raw = m.release();
    raw->next = nullptr;
    if (tail_)
        tail_->next = raw;
    else
        head_ = raw;
    tail_ = raw;
}

LDAPMessage* MessageQueue::take_all() {
    tail_ = nullptr;
    return std::exchange(head_, nullptr);
}

LDAPMessage* MessageQueue::take_front() {
    LDAPMessage* m = head_;
    if (!m) return nullptr;
    head_ = m->next;
    if (!head_) tail_ = nullptr;
    m->next = nullptr;
    return m;
}

}  // namespace ldapc
