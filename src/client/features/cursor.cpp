#include "features/cursor.hpp"

#include <memory>

#include "features/extop/cancel.hpp"
#include "session/session.hpp"
#include "wire/protocol.hpp"

namespace ldapc {

namespace {

// Sends the cursor's search: with the paged results control when it pages (`size` entries a page,
// 0 to end the search), as a request nobody collects when `discard`.
int send_search(LDAPSearchCursor& c, int size, bool discard) {
    LDAP* ld = c.ld;
    ber::Encoder op;
    op.raw(c.request.data(), c.request.size());
    // The caller's own controls alone go with it to a referred server: the paged results
    // cookie is this server's.
    ber::Encoder own, controls;
    if (!c.controls.empty()) wrap_controls(own, c.controls);
    if (c.page_size > 0) {
        std::vector<uint8_t> value = encode_paged_value(size, c.cookie);
        std::string_view value_text(reinterpret_cast<const char*>(value.data()), value.size());
        ber::Encoder list;
        std::string ignored;
        Control paged{kPagedResultsOid, false, value_text};
        encode_control_list(list, {&paged, 1}, ignored);
        list.raw(c.controls.data(), c.controls.size());
        wrap_controls(controls, list.bytes());
    }
    const ber::Encoder& sent = c.page_size > 0 ? controls : own;
    int msgid = new_msgid(ld);
    return send_on(ld, first_connection(ld), msgid, kSearchRequest, op, [&](Request& req) {
        req.streamed = !discard;
        req.discard = discard;
        if (!discard && (ld->options.load() & LDAP_OPT_REFERRALS)) {
            req.op_bytes = KeptBytes(c.request, false);
            if (own.size()) req.op_controls = KeptBytes(own.bytes(), false);
        }
    }, sent.size() ? &sent.bytes() : nullptr);
}

int fail(LDAPSearchCursor& c, int code, const char* why) {
    c.finished = true;
    set_error(c.ld, code, std::string(why));
    return -1;
}

// A page's final result: what it says of the next page. 0 to go on, else the code to fail with.
int read_page_control(LDAPSearchCursor& c, const LDAPMessage& final, const char*& why) {
    bool critical = false;
    std::string_view value;
    if (!find_control(final, kPagedResultsOid, critical, value)) {
        why = "the server answered a paged search without the paged results control";
        return LDAP_PROTOCOL_ERROR;
    }
    int size = 0;
    std::string_view cookie;
    if (!decode_paged_value(value, size, cookie)) {
        why = "the server's paged results control is malformed";
        return LDAP_DECODING_ERROR;
    }
    c.cookie.assign(cookie);
    c.more_pages = !cookie.empty();
    if (c.more_pages && ++c.pages >= kMaxPages) {
        why = "the paged search went on past its page limit";
        send_search(c, 0, true);  // the server is told it ends, nobody waits for that
        c.more_pages = false;
        return LDAP_LOOP_DETECT;
    }
    return 0;
}

}  // namespace

bool start_cursor(LDAPSearchCursor& c) {
    c.msgid = send_search(c, c.page_size, false);
    return c.msgid > 0;
}

int cursor_due(LDAPSearchCursor& c) {
    LDAP* ld = c.ld;
    if (c.pending_failure) {
        c.pending_failure = false;
        c.finished = true;
        set_error(ld, c.pending.code, c.pending.error, c.pending.matched);
        return -1;
    }
    if (c.finished) return 0;
    if (c.msgid == 0) {
        if (!c.more_pages) {
            c.finished = true;
            set_error(ld, LDAP_SUCCESS);
            return 0;
        }
        c.more_pages = false;  // not asked for ahead: asked for now that it is due
        c.msgid = send_search(c, c.page_size, false);
        if (c.msgid < 0) {
            c.msgid = 0;
            c.finished = true;
            return -1;
        }
    }
    return c.msgid;
}

int cursor_feed(LDAPSearchCursor& c, LDAPMessage* chain, LDAPMessage** batch) {
    *batch = nullptr;
    if (!chain) return 0;
    LDAP* ld = c.ld;
    // The final result, when it came, ends the chain: the entries before it are the batch.
    LDAPMessage* before = nullptr;
    LDAPMessage* last = last_message(chain, &before);
    if (!last->is_result()) {
        *batch = chain;
        return 1;
    }
    std::unique_ptr<LDAPMessage, decltype(&free_chain)> final(last, free_chain);
    if (before) before->next = nullptr;
    LDAPMessage* entries = before ? chain : nullptr;
    c.msgid = 0;
    const char* why = nullptr;
    int code = 0;
    if (last->type != LDAP_RES_SEARCH_RESULT) {
        code = LDAP_DECODING_ERROR;
        why = kOtherOperationAnswer;
    } else if (last->code != LDAP_SUCCESS) {
        code = last->code;
    } else if (c.page_size > 0) {
        code = read_page_control(c, *last, why);
    }
    if (code) {
        if (why)
            set_error(ld, code, std::string(why));
        else
            set_result_error(ld, *last);
        if (entries) {
            // The entries that came before the failure are taken first.
            c.pending_failure = true;
            c.pending = thread_error_state(ld);
            *batch = entries;
            return 1;
        }
        c.finished = true;
        return -1;
    }
    c.final_result = std::move(final);
    if (entries) {
        *batch = entries;
        return 1;
    }
    return 0;
}

int cursor_ask_ahead(LDAPSearchCursor& c) {
    if (c.msgid > 0) return c.msgid;
    if (c.finished || c.pending_failure || !c.more_pages) return 0;
    c.more_pages = false;
    int msgid = send_search(c, c.page_size, false);
    if (msgid < 0) {
        c.pending_failure = true;
        c.pending = thread_error_state(c.ld);
        return 0;
    }
    c.msgid = msgid;
    return msgid;
}

namespace {

// A batch handed out of a page taken ahead: small, so that the caller converts little at a time and
// the page's end is looked for often (at every call) until it has come.
constexpr size_t kBatchBytes = size_t{64} << 10;

void hold(LDAPSearchCursor& c, LDAPMessage* chain) {
    if (!chain) return;
    if (!c.held)
        c.held = chain;
    else
        last_message(c.held)->next = chain;
}

// The first batch of what is held.
LDAPMessage* take_held(LDAPSearchCursor& c) {
    LDAPMessage* first = c.held;
    if (c.page_size == 0) {
        c.held = nullptr;  // nothing is read ahead: what one wait brought goes as it came
        c.held_page_ended = false;
        return first;
    }
    size_t bytes = 0;
    LDAPMessage* m = first;
    for (; m->next; m = m->next) {
        bytes += m->size;
        if (bytes >= kBatchBytes) break;
    }
    c.held = m->next;
    m->next = nullptr;
    if (!c.held) c.held_page_ended = false;
    return first;
}

// What arrived for the request in flight: held, its final result fed. True once the page (or the
// search) has ended; -1 in `rc` for a failure with nothing held before it.
bool absorb(LDAPSearchCursor& c, LDAPMessage* chain, int& rc) {
    rc = 0;
    if (!last_message(chain)->is_result()) {
        hold(c, chain);
        return false;
    }
    LDAPMessage* entries = nullptr;
    int fed = cursor_feed(c, chain, &entries);
    hold(c, entries);
    if (fed < 0) {
        if (c.held) {
            // The entries that came before the failure are taken first.
            c.finished = false;
            c.pending_failure = true;
            c.pending = thread_error_state(c.ld);
        } else {
            rc = -1;
        }
    }
    // The next page is asked for at once: the server works on it while what is held is taken,
    // and it is read only once that has been.
    cursor_ask_ahead(c);
    if (c.held) c.held_page_ended = true;
    return true;
}

// Takes, without waiting, what the server has sent of the page in flight, up to its end.
void read_ahead(LDAPSearchCursor& c) {
    while (c.msgid > 0 && !c.held_page_ended && !c.finished && !c.pending_failure) {
        LDAPMessage* more = nullptr;
        int type = poll_result(c.ld, c.msgid, kReceived, &more);
        if (type == 0) return;  // nothing more yet
        if (type < 0) {
            // Reported once what is held has been taken.
            c.msgid = 0;
            c.pending_failure = true;
            c.pending = thread_error_state(c.ld);
            return;
        }
        int rc;
        if (absorb(c, more, rc)) return;
    }
}

}  // namespace

int cursor_next(LDAPSearchCursor& c, LDAPMessage** batch) {
    *batch = nullptr;
    LDAP* ld = c.ld;
    for (;;) {
        if (c.held) {
            if (c.page_size > 0) read_ahead(c);
            *batch = take_held(c);
            return 1;
        }
        int msgid = cursor_due(c);
        if (msgid <= 0) return msgid;
        Deadline deadline = deadline_after(c.timeout ? &*c.timeout : nullptr);
        {
            // Published for a close from another thread, which abandons it to wake us.
            std::lock_guard<std::mutex> lk(c.life);
            if (c.closed) return fail(c, LDAP_USER_CANCELLED, "the search was closed");
            c.waiting = msgid;
        }
        LDAPMessage* chain = nullptr;
        Awaited what;
        what.all = kReceived;  // the final result's type is checked as the batch is fed
        int code = await_answer(ld, msgid, what, deadline, &chain);
        bool closed;
        {
            std::lock_guard<std::mutex> lk(c.life);
            c.waiting = 0;
            closed = c.closed;
        }
        if (closed) {
            // What arrived as the close came is not handed out: the close wins.
            free_chain(chain);
            abandon_if_outstanding(ld, msgid);
            c.msgid = 0;
            return fail(c, LDAP_USER_CANCELLED, "the search was closed");
        }
        if (code) {
            c.msgid = 0;
            c.finished = true;
            return -1;
        }
        int rc;
        absorb(c, chain, rc);
        if (rc) return rc;
    }
}

namespace {

// How long a close waits for the page in flight when the cursor has no timeout of its own.
constexpr timeval kDrainBound{5, 0};

// The page in flight (asked for ahead, or begun and not yet ended) runs to its end, its entries
// dropped, and its cookie is kept for the end of the search. Abandoned instead, it could still be
// running on the server when the next paged search of the connection starts there, and a server
// that keeps one paged state per connection may then refuse that search's cookie as invalid.
// Past the bound it is abandoned.
void drain_page(LDAPSearchCursor& c) {
    timeval bound = c.timeout ? *c.timeout : kDrainBound;
    Deadline deadline = deadline_after(&bound);
    Awaited what;
    what.all = kReceived;
    for (;;) {
        LDAPMessage* chain = nullptr;
        if (await_answer(c.ld, c.msgid, what, deadline, &chain)) break;  // abandoned, or gone
        std::unique_ptr<LDAPMessage, decltype(&free_chain)> owned(chain, free_chain);
        const LDAPMessage* last = last_message(chain);
        if (!last->is_result()) continue;
        c.msgid = 0;
        const char* why = nullptr;
        if (last->type == LDAP_RES_SEARCH_RESULT && last->code == LDAP_SUCCESS)
            read_page_control(c, *last, why);
        return;
    }
    c.msgid = 0;
    c.more_pages = false;
}

// Ends the running search with Cancel (RFC 3909) and waits, within the bound, for the Cancel's
// answer and then for the search's own end, dropping what is left of it: true once the search has
// ended (or was given up on past the bound, which abandons it), false when the server refused the
// Cancel or did not answer it in time, and the search is to be abandoned. A server that has no
// Cancel answers with an error such as PROTOCOL_ERROR.
bool cancel_search(LDAPSearchCursor& c) {
    LDAP* ld = c.ld;
    timeval bound = c.timeout ? *c.timeout : kDrainBound;
    Deadline deadline = deadline_after(&bound);
    int cancel = start_extended(ld, CancelOperation(c.msgid));
    if (cancel < 0) return false;
    Awaited answer;
    answer.expected = LDAP_RES_EXTENDED;
    LDAPMessage* chain = nullptr;
    if (await_answer(ld, cancel, answer, deadline, &chain)) return false;
    int code = last_message(chain)->code;
    free_chain(chain);
    // TOO_LATE and NO_SUCH_OPERATION: it has ended, or is ending, by itself.
    if (code != LDAP_SUCCESS && code != LDAP_TOO_LATE && code != LDAP_NO_SUCH_OPERATION)
        return false;
    Awaited rest;
    rest.all = kReceived;
    for (;;) {
        // Past the deadline await_answer abandons it; a failure of the connection ends it too.
        if (await_answer(ld, c.msgid, rest, deadline, &chain)) break;
        bool ended = last_message(chain)->is_result();
        free_chain(chain);
        if (ended) break;
    }
    c.msgid = 0;
    return true;
}

}  // namespace

void cursor_close(LDAPSearchCursor& c) {
    free_chain(std::exchange(c.held, nullptr));
    c.held_page_ended = false;
    // What waits for answers never runs where an event loop collects them: there nobody else
    // would, and the loop's thread must not block.
    bool loop_collects;
    {
        MutexLock lk(c.ld->mu);
        loop_collects = c.ld->requests.collecting();
    }
    if (c.msgid > 0 && c.page_size > 0 && !c.finished && !loop_collects) drain_page(c);
    if (c.msgid > 0) {
        bool cancel = c.end_with_cancel.load() && !c.finished && !loop_collects;
        if (!cancel || !cancel_search(c)) abandon_if_outstanding(c.ld, c.msgid);
    } else if (c.more_pages && !c.finished) {
        // Between pages: the server is told the search ends (RFC 2696). A blocking caller waits,
        // within the bound, for that answer, as for a page in flight: a server that runs a
        // connection's requests side by side and keeps one paged state per connection could
        // otherwise end the state of the connection's next paged search with this one.
        if (loop_collects) {
            send_search(c, 0, true);
        } else if (int msgid = send_search(c, 0, false); msgid > 0) {
            timeval bound = c.timeout ? *c.timeout : kDrainBound;
            LDAPMessage* chain = nullptr;
            if (await_answer(c.ld, msgid, Awaited{}, deadline_after(&bound), &chain) == 0)
                free_chain(chain);
        }
    }
    c.msgid = 0;
    c.more_pages = false;
    c.finished = true;
}

void enter_cursor(LDAPSearchCursor& c) {
    std::lock_guard<std::mutex> lk(c.life);
    ++c.users;
}

bool cursor_closed(LDAPSearchCursor& c) {
    std::lock_guard<std::mutex> lk(c.life);
    return c.closed;
}

void leave_cursor(LDAPSearchCursor* c) {
    {
        std::lock_guard<std::mutex> lk(c->life);
        if (--c->users > 0) return;
    }
    // Nobody else can reach it now. Ending it on the wire must not replace what the calling
    // thread's own call has just reported.
    std::unique_ptr<LDAPSearchCursor> owned(c);
    LDAP* ld = c->ld;
    try {
        LDAPErrorState reported = thread_error_state(ld);
        cursor_close(*c);
        set_error(ld, reported.code, std::move(reported.error), std::move(reported.matched));
    } catch (...) {
        // Out of memory on the way out: the server learns of the end when the session ends.
    }
    owned.reset();
    ldap_session_release(ld);
}

void cancel_cursor(LDAPSearchCursor& c) {
    int waiting;
    {
        std::lock_guard<std::mutex> lk(c.life);
        c.closed = true;
        waiting = c.waiting;
    }
    if (waiting) abandon_if_outstanding(c.ld, waiting);
}

void close_handle(LDAPSearchCursor* c) {
    try {
        cancel_cursor(*c);
    } catch (...) {
        // The abandon could not be sent: the waiter's own bound (or the session's end) wakes it.
    }
    leave_cursor(c);
}

}  // namespace ldapc

LDAPSearchCursor::~LDAPSearchCursor() { ldapc::free_chain(held); }
