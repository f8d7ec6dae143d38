// Streamed and paged searches: a search whose answer is taken batch by batch as it arrives, the
// socket read no faster than that, and, with a page size, read page by page with the paged results
// control (RFC 2696), the next page asked for once the previous one has been taken.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api.hpp"
#include "net/transport.hpp"
#include "wire/ber.hpp"

struct LDAP;
struct LDAPMessage;

// The application's handle (api.hpp): one search, used by one thread at a time.
struct LDAPSearchCursor {
    LDAP* ld = nullptr;                 // retained for the cursor's life
    std::vector<uint8_t> request;       // the encoded SearchRequest, sent again for each page
    int page_size = 0;                  // 0: one answer, no paging
    std::optional<timeval> timeout;     // bounds each wait; none: no limit
    int msgid = 0;                      // the search or page in flight; 0 when none is
    std::string cookie;                 // the server's cookie for the next page
    bool more_pages = false;            // a page ended with a cookie: the next one is due
    int pages = 0;
    bool pending_failure = false;       // a failure to report once the entries before it are taken
    LDAPErrorState pending;
    bool finished = false;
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
// Ends what is still running on the wire.
void cursor_close(LDAPSearchCursor& cursor);

}  // namespace ldapc
