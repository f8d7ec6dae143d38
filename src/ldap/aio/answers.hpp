// What ldap.aio's pump makes of the answers it collects for requests (jobs aside): a whole answer
// as the blocking call returns it (entries, a comparison's bool, None, or the failure's
// exception), a plain search's entries converted as they arrive and handed over with its end, a
// streamed search's batches, and the extended operations' answers through their readers, which
// the blocking methods share (convert/extended.hpp). Runs on the event loop's thread, with the
// interpreter lock.
#pragma once

#include "common/pyref.hpp"
#include "convert/entries.hpp"
#include "convert/extended.hpp"
#include "convert/sync.hpp"
#include "module/state.hpp"
#include "api.hpp"

#include <memory>
#include <optional>
#include <unordered_map>

namespace ldapmodule {

struct ModuleState;

class PumpAnswers {
public:
    PumpAnswers() = default;
    PumpAnswers(const PumpAnswers&) = delete;
    PumpAnswers& operator=(const PumpAnswers&) = delete;
    ~PumpAnswers() { clear(); }

    // How the answer of `msgid` is read, where its response type alone does not say.
    void expect(int msgid, AnswerReader reader) { expected_[msgid] = {reader, 0}; }
    // The answer of `msgid` is to be an ldap.Result (response=True), its reader kept.
    void respond(int msgid) { expected_[msgid].response = true; }
    // Forgets what the answer of `msgid` was to become (it was abandoned).
    void forget(int msgid);

    // Streamed searches, by a number of their own: a new one (the cursor is this object's now),
    // the message id its next entries come under (registered here; 0 at its end, -1 with the
    // library's error set), and its end (a search still running is abandoned).
    int add_cursor(LDAPSearchCursor* cursor);
    bool has_cursor(int id) const { return cursors_.count(id) != 0; }
    int cursor_due(int id);
    // The next page asked for now, while the taker still holds entries of the page before it
    // (registered here): its message id, 0 when none is in flight.
    int cursor_ahead(int id);
    void close_cursor(int id);
    // A streamed search's final controls, once it has ended (a list; null with the exception).
    PyObject* cursor_controls(int id);

    // Watching searches (sync_iter, persistent_search_iter) are streamed searches whose batches
    // are converted into the items of convert/sync; a message that does not decode ends a batch
    // with the DECODING_ERROR exception (an object) as its last item. A new one (the cursor is
    // this object's now, and so is the request kept to send it again): its number.
    int add_watch(LDAPSearchCursor* cursor, std::unique_ptr<WatchRequest> request,
                  SyncNames* names, PyObject* cookie);
    // The items of its end in success (null with the exception set).
    PyObject* watch_finish(ModuleState* state, int id);
    // After e-syncRefreshRequired: the search sent again from no cookie, and the items that
    // say so (the "reset" event); None when it had no cookie (the failure stands); null with the
    // exception set.
    PyObject* watch_restart(LDAP* ld, int id);

    // The value of one collected item of a request (it takes the item's chain): a new
    // reference, or null with the exception set. `hand_over` is false when there is nothing to
    // hand over for it (entries kept until their search ends, an answer nobody waits for); an
    // exception set then is one that must end the collect.
    PyObject* take(ModuleState* state, LDAP* ld, LDAPPumped& item, bool& hand_over);

    // Ends every cursor and forgets everything.
    void clear();

private:
    struct Expected {
        AnswerReader reader = nullptr;
        int cursor = 0;  // a streamed search's number, else 0
        bool response = false;  // answered as an ldap.Result
    };
    struct WatchSlot {
        std::unique_ptr<WatchRequest> request;
        std::optional<SyncConverter> converter;
        bool broken = false;  // a message did not decode: nothing more is converted
    };
    struct CursorSlot {
        LDAPSearchCursor* cursor = nullptr;
        EntryConverter converter;
        int msgid = 0;  // the request whose answer it waits for, or 0
        std::unique_ptr<WatchSlot> watch;  // a watching search's, else null
    };
    // A whole answer as the blocking call returns it (consumes the chain).
    PyObject* whole(ModuleState* state, LDAP* ld, int msgid, LDAPMessage* chain,
                    const Expected* expected);
    PyObject* value_of(ModuleState* state, LDAP* ld, int msgid, LDAPMessage* chain,
                       const Expected* expected);
    PyObject* cursor_batch(ModuleState* state, LDAP* ld, LDAPPumped& item, LDAPMessage* chain,
                           CursorSlot& slot);

    std::unordered_map<int, Expected> expected_;
    std::unordered_map<int, CursorSlot> cursors_;
    int next_cursor_ = 0;
    EntryConverter converter_;  // the entries of plain searches
    // The entries of plain searches whose answers are arriving in parts, converted so far.
    std::unordered_map<int, PyRef> partial_;
    // The references not followed in those parts, for the searches answered as ldap.Result.
    std::unordered_map<int, PyRef> partial_referrals_;
};

}  // namespace ldapmodule
