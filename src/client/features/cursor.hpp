// Streamed and paged searches: a search whose answer is taken batch by batch as it arrives, the
// socket read no faster than that, and, with a page size, read page by page with the paged results
// control (RFC 2696), the next page asked for as soon as the previous one has ended (its cookie in
// hand) while its entries are still being taken: one page ahead at most.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api.hpp"
#include "net/transport.hpp"
#include "wire/ber.hpp"
#include "wire/protocol.hpp"

struct LDAP;
struct LDAPMessage;

// The application's handle (api.hpp): one search. Threads that share it take turns (`steps`);
// ldap_cursor_close may come from any thread, even while another is inside a call on it.
struct LDAPSearchCursor {
    LDAP* ld = nullptr;                 // retained for the cursor's life
    std::vector<uint8_t> request;       // the encoded SearchRequest, sent again for each page
    std::vector<uint8_t> controls;      // the caller's Control elements, sent with each page
    int page_size = 0;                  // 0: one answer, no paging
    std::optional<timeval> timeout;     // bounds each wait; none: no limit
    int msgid = 0;                      // the search or page in flight; 0 when none is
    std::string cookie;                 // the server's cookie for the next page
    bool more_pages = false;            // a page ended with a cookie: the next one is due
    int pages = 0;
    bool pending_failure = false;       // a failure to report once the entries before it are taken
    LDAPErrorState pending;
    bool finished = false;
    // The last final result that ended a page or the search in success, for its controls.
    std::unique_ptr<LDAPMessage, decltype(&ldapc::free_chain)> final_result{nullptr,
                                                                           ldapc::free_chain};
    // A paged search's entries taken from the session ahead of the caller, up to the end of their
    // page, so that the page's end is seen (and the next page asked for) as soon as it has come;
    // handed out a batch at a time. `held_page_ended`: the end of their page has been fed.
    LDAPMessage* held = nullptr;
    bool held_page_ended = false;
    // A blocking close ends a search still running with Cancel rather than an abandon, so that
    // it has ended on the server when the close returns (ldap_cursor_end_with_cancel).
    std::atomic<bool> end_with_cancel{false};

    // One thread at a time moves the search on; held across its waits.
    std::mutex steps;
    // The cursor's life, apart from `steps` so that a close never waits for a step: the handle
    // counts as one user, each thread inside a call as another, and the last to leave frees it.
    std::mutex life;
    int users = 1;
    bool closed = false;   // closed by its owner: what is inside wakes, what comes after is refused
    int waiting = 0;       // the message id a thread inside waits for, or 0

    LDAPSearchCursor() = default;
    LDAPSearchCursor(const LDAPSearchCursor&) = delete;
    LDAPSearchCursor& operator=(const LDAPSearchCursor&) = delete;
    ~LDAPSearchCursor();
};

namespace ldapc {

// Pages of one paged search beyond which the server's cookie is taken for a loop.
inline constexpr int kMaxPages = 10000;

// Starts the cursor's first request. False with the session's error set.
bool start_cursor(LDAPSearchCursor& cursor);
// The next batch: 1 with *batch, 0 at the end, -1 with the session's error set.
int cursor_next(LDAPSearchCursor& cursor, LDAPMessage** batch);
// The same, for a caller that collects the answers itself (an event loop), in two
// steps. cursor_due: the message id of the request whose answer comes next, the next page asked
// for when one is due; 0 at the end, -1 with the session's error set. cursor_feed takes what
// arrived for it (the chain is the cursor's): 1 with *batch, 0 when there is nothing to hand over
// yet (ask cursor_due again), -1 with the session's error set.
int cursor_due(LDAPSearchCursor& cursor);
int cursor_feed(LDAPSearchCursor& cursor, LDAPMessage* chain, LDAPMessage** batch);
// Asks for the next page now, when the last one ended with a cookie and nothing is in flight or
// failed: the message id in flight after it, 0 when none is. A failure to send is kept for
// cursor_due to report, after the entries that came before it. cursor_next calls it after each
// feed; an event loop calls it when its taker is no more than a page behind.
int cursor_ask_ahead(LDAPSearchCursor& cursor);
// Ends what is still running on the wire.
void cursor_close(LDAPSearchCursor& cursor);

// A thread's stay inside a call on the cursor: leave_cursor by the last to leave a closed cursor
// ends it on the wire and frees it (the session released).
void enter_cursor(LDAPSearchCursor& cursor);
bool cursor_closed(LDAPSearchCursor& cursor);
void leave_cursor(LDAPSearchCursor* cursor);
// Marks it closed and wakes the thread waiting inside, which returns USER_CANCELLED. Any thread.
void cancel_cursor(LDAPSearchCursor& cursor);
// cancel_cursor, then the handle's own leave.
void close_handle(LDAPSearchCursor* cursor);

}  // namespace ldapc
