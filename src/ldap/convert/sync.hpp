// Watching changes: the requests of sync_iter (content synchronization) and
// persistent_search_iter, and the conversion of their answers, batch by batch, into the items the
// iterators pass (blocking and ldap.aio alike): ldap.SyncEvent tuples, and the cookie and
// present-phase marks that they apply as they pass them, so that no cookie is given out before
// every event it covers has been.
#pragma once

#include "common/pyref.hpp"
#include "convert/controls.hpp"
#include "convert/entries.hpp"
#include "module/state.hpp"
#include "api.hpp"

#include <sys/time.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ldapmodule {

// What the events are built from, looked up once per interpreter (at the first sync search).
enum SyncKind { kPresent, kAdd, kModify, kDelete, kModdn, kRefreshed, kReset, kKindCount };
struct SyncNames {
    PyTypeObject* event_type = nullptr;  // ldap.SyncEvent: a tuple subclass (owned)
    PyTypeObject* uuid_type = nullptr;   // uuid.UUID (owned)
    PyObject* uuid_unknown = nullptr;    // uuid.SafeUUID.unknown
    PyObject* int_name = nullptr;        // "int" and "is_safe": the UUID's two slots
    PyObject* is_safe_name = nullptr;
    PyObject* int_slot = nullptr;        // their descriptors, when they are plain slots (owned)
    PyObject* is_safe_slot = nullptr;
    PyObject* kinds[kKindCount] = {};
};
// The state's names, looked up when first needed: null with the exception set.
SyncNames* sync_names(ModuleState* state);
int visit_sync_names(ModuleState* state, visitproc visit, void* arg);
void clear_sync_names(ModuleState* state);

enum class WatchMode { kRefreshOnly, kRefreshAndPersist, kPersistentSearch };

// "O&" converter of cookie=: bytes or None (std::optional<std::string>); TypeError otherwise.
int cookie_converter(PyObject* obj, void* out);
// "O&" converter of changes=: a non-empty sequence of "add", "delete", "modify", "moddn" into the
// library's change bits (int); ValueError naming what is not one of them.
int changes_converter(PyObject* obj, void* out);

// One watching search as it is sent, kept whole (the caller's arguments copied) so that it can
// be sent again, from no cookie, after an e-syncRefreshRequired.
class WatchRequest {
public:
    // A sync search (cookie: where to resume from, or none) or a persistent search (change
    // bits); false with the exception set. `controls` are the caller's, sent beside ours.
    bool init(WatchMode mode, const char* base, int scope, const char* filter, char** attrs,
              ControlsArg&& controls, std::optional<std::string> cookie, int change_bits,
              bool changes_only, timeval* timeout);
    // Starts the search (its first request goes out): the cursor, set to end with Cancel when
    // closed before its end, or null with the session's error set.
    LDAPSearchCursor* start(LDAP* ld, bool with_timeout = true);
    bool has_cookie() const { return cookie_.has_value(); }
    // From now on the search asks for a refresh from nothing.
    bool drop_cookie();
    WatchMode mode() const { return mode_; }

private:
    bool encode_own_control();

    WatchMode mode_ = WatchMode::kRefreshOnly;
    std::string base_, filter_;
    int scope_ = 0;
    std::vector<std::string> attr_names_;
    std::vector<char*> attr_array_;
    bool has_attrs_ = false;
    ControlsArg controls_;
    std::optional<std::string> cookie_;
    int change_bits_ = 0;
    bool changes_only_ = true;
    std::string own_value_;  // the sync request or persistent search control's value
    std::optional<timeval> timeout_;
};

// The answer of one watching search as items, in the server's order. Used with the interpreter
// lock held, by one taker at a time.
class SyncConverter {
public:
    // `cookie`: the cookie the search resumes from (bytes), or None.
    SyncConverter(SyncNames* names, WatchMode mode, PyObject* cookie);
    SyncConverter(const SyncConverter&) = delete;
    SyncConverter& operator=(const SyncConverter&) = delete;

    // The items of one batch: events, cookies (bytes: the safe cookie from there on) and
    // present-phase flags (bool, just before each "refreshed" event). Consumes the chain. Null
    // with the exception set when memory runs out; a message that does not decode gives the
    // items before it, and broken() then says why the search must end.
    PyObject* convert(LDAP* ld, LDAPMessage* chain);
    // The items of the search's end in success, from its final result's controls. Null with the
    // exception set when memory runs out, or with none and broken() true when the done control
    // is missing or does not decode (the caller raises DECODING_ERROR with why()).
    PyObject* finish(const std::vector<LDAPControl>& controls);
    // After e-syncRefreshRequired: the "reset" event; what follows is a refresh from nothing.
    PyObject* reset();

    bool broken() const { return broken_; }
    const std::string& why() const { return why_; }

private:
    bool add_entry(LDAP* ld, LDAPMessage* entry, PyObject* items);
    bool add_sync_info(std::string_view value, PyObject* items);
    bool add_refreshed(PyObject* items, bool present_phase);
    bool set_cookie(std::string_view cookie);
    bool fail(std::string why);

    SyncNames* names_;
    WatchMode mode_;
    PyRef cookie_;  // the safe cookie at this point of the answer (bytes or None)
    bool present_seen_ = false;  // a refreshPresent came in this refresh
    bool refreshed_ = false;     // this refresh's "refreshed" is out
    bool broken_ = false;
    std::string why_;
    EntryConverter entries_;
    std::vector<LDAPControl> found_;  // one message's controls, kept for its capacity
};

// Where a taker of the items stands: the cookie and present phase of the items passed.
struct SyncPosition {
    PyRef cookie;  // None until a cookie is passed (or the one resumed from)
    bool present_phase = false;
    // Applies one item: a new reference to the event to hand over, or null (no exception) for
    // a mark.
    PyObject* pass(SyncNames* names, WatchMode mode, PyObject* item);
};

// An event built without running Python code: the tuple subclass allocated directly. Borrows
// its arguments (null: None).
PyObject* make_sync_event(SyncNames* names, PyObject* kind, PyObject* dn, PyObject* attrs,
                          PyObject* uuid, PyObject* cookie, PyObject* previous_dn);

}  // namespace ldapmodule
