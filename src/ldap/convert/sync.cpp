/*
 * Runs the request and answer sides of a watched search, as a persistent search or as a sync
 * search that refreshes only or refreshes and persists. WatchRequest keeps copies of the search's
 * arguments and the encoded control that start() sends. SyncConverter turns each received chain
 * into a list of events through convert(), and the final message's controls through finish(); the
 * list also carries bare cookies and a bool for the phase, which SyncPosition::pass takes out
 * again while it hands the events on. sync_names must succeed first, because events and UUIDs are
 * built from the types it caches.
 */
#include "convert/sync.hpp"

#include "module/errors.hpp"

#include <cstring>
#include <memory>
#include <utility>

namespace ldapmodule {

namespace {

struct ChainFree {
    void operator()(LDAPMessage* chain) const { ldap_msgfree(chain); }
};

// Indexed by the kind constants through names->kinds, so the order here has to match theirs.
const char* const kKindNames[kKindCount] = {"present", "add",       "modify", "delete",
                                            "moddn",   "refreshed", "reset"};

PyObject* attr_of(const char* module_name, const char* name) {
    PyRef module(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), name);
}

const LDAPControl* find_control(const std::vector<LDAPControl>& controls, std::string_view oid) {
    for (const LDAPControl& control : controls)
        if (control.oid == oid) return &control;
    return nullptr;
}

PyObject* bytes_of(std::string_view value) {
    return PyBytes_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

// The 16 bytes of an entryUUID as the UUID's int, most significant first.
PyObject* uuid_int(std::string_view bytes) {
    // Read as unsigned in both branches, so a set top bit does not make the int negative; fourteen
    // zero bytes followed by 01 02 give 258.
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
#if PY_VERSION_HEX >= 0x030D0000
    return PyLong_FromUnsignedNativeBytes(data, bytes.size(),
                                          Py_ASNATIVEBYTES_BIG_ENDIAN |
                                              Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
#else
    return _PyLong_FromByteArray(data, bytes.size(), 0, 0);
#endif
}

// Sets one slot of a UUID past its __setattr__ (which refuses), as object.__setattr__ does:
// through the slot's own descriptor when it is one, found once, else the generic way.
int set_slot(PyObject* obj, PyObject* slot, PyObject* name, PyObject* value) {
    if (slot) return Py_TYPE(slot)->tp_descr_set(slot, obj, value);
    return PyObject_GenericSetAttr(obj, name, value);
}

// A uuid.UUID made as UUID.__init__ makes one, without running it.
PyObject* make_uuid(SyncNames* names, std::string_view bytes) {
    PyRef value(uuid_int(bytes));
    if (!value) return nullptr;
    // tp_alloc skips __init__ and leaves the slots unset, so both are filled before the object is
    // given out.
    PyRef made(names->uuid_type->tp_alloc(names->uuid_type, 0));
    if (!made || set_slot(made.get(), names->int_slot, names->int_name, value.get()) != 0 ||
        set_slot(made.get(), names->is_safe_slot, names->is_safe_name, names->uuid_unknown) != 0)
        return nullptr;
    return made.release();
}

// The member descriptor of a __slots__ entry of `type`, or null (nothing raised) when the name is
// something else there.
PyObject* member_slot(PyTypeObject* type, PyObject* name) {
    PyRef found(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name));
    if (!found) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyObject_TypeCheck(found.get(), &PyMemberDescr_Type) ||
        !Py_TYPE(found.get())->tp_descr_set)
        return nullptr;
    return found.release();
}

}  // namespace

// Builds the names on first use and keeps them in the module state, which owns them; callers
// borrow. state->sync is set only at the very end, so after a failure the next call starts afresh.
SyncNames* sync_names(ModuleState* state) {
    if (state->sync) return state->sync;
    auto names = std::make_unique<SyncNames>();
    PyRef event(attr_of("ldap.sync", "SyncEvent"));
    // Each lookup runs only if the one before succeeded, so testing the last one covers all and
    // keeps the first exception.
    PyRef uuid_type(event ? attr_of("uuid", "UUID") : nullptr);
    PyRef safe(uuid_type ? attr_of("uuid", "SafeUUID") : nullptr);
    PyRef unknown(safe ? PyObject_GetAttrString(safe.get(), "unknown") : nullptr);
    if (!unknown) return nullptr;
    // make_sync_event writes tuple slots directly and make_uuid allocates from the type, so
    // neither would survive an object of another kind.
    if (!PyType_Check(event.get()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(event.get()), &PyTuple_Type) ||
        !PyType_Check(uuid_type.get())) {
        PyErr_SetString(PyExc_TypeError, "ldap.sync.SyncEvent or uuid.UUID is not what it was");
        return nullptr;
    }
    names->int_name = PyUnicode_InternFromString("int");
    names->is_safe_name = PyUnicode_InternFromString("is_safe");
    if (!names->int_name || !names->is_safe_name) return nullptr;
    for (int i = 0; i < kKindCount; ++i) {
        names->kinds[i] = PyUnicode_InternFromString(kKindNames[i]);
        if (!names->kinds[i]) {
            for (PyObject*& kind : names->kinds) Py_CLEAR(kind);
            Py_CLEAR(names->int_name);
            Py_CLEAR(names->is_safe_name);
            return nullptr;
        }
    }
    names->int_slot = member_slot(reinterpret_cast<PyTypeObject*>(uuid_type.get()),
                                  names->int_name);
    names->is_safe_slot = member_slot(reinterpret_cast<PyTypeObject*>(uuid_type.get()),
                                      names->is_safe_name);
    names->event_type = reinterpret_cast<PyTypeObject*>(event.release());
    names->uuid_type = reinterpret_cast<PyTypeObject*>(uuid_type.release());
    names->uuid_unknown = unknown.release();
    state->sync = names.release();
    return state->sync;
}

int visit_sync_names(ModuleState* state, visitproc visit, void* arg) {
    SyncNames* names = state->sync;
    if (!names) return 0;
    // The names and kinds are str objects, which cannot be part of a reference cycle and so are
    // not visited.
    Py_VISIT(names->event_type);
    Py_VISIT(names->uuid_type);
    Py_VISIT(names->uuid_unknown);
    Py_VISIT(names->int_slot);
    Py_VISIT(names->is_safe_slot);
    return 0;
}

void clear_sync_names(ModuleState* state) {
    // Detached from the state before any release, since dropping a reference can run other code; a
    // repeated call finds null and returns.
    SyncNames* names = std::exchange(state->sync, nullptr);
    if (!names) return;
    Py_CLEAR(names->event_type);
    Py_CLEAR(names->uuid_type);
    Py_CLEAR(names->uuid_unknown);
    Py_CLEAR(names->int_name);
    Py_CLEAR(names->is_safe_name);
    Py_CLEAR(names->int_slot);
    Py_CLEAR(names->is_safe_slot);
    for (PyObject*& kind : names->kinds) Py_CLEAR(kind);
    delete names;
}

int cookie_converter(PyObject* obj, void* out) {
    auto* cookie = static_cast<std::optional<std::string>*>(out);
    if (obj == Py_None) {
        cookie->reset();
        return 1;
    }
    if (!PyBytes_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "cookie must be bytes or None, not %.100s",
                     Py_TYPE(obj)->tp_name);
        return 0;
    }
    // Empty bytes make a cookie that is present but empty, unlike None, which clears it.
    cookie->emplace(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return 1;
}

int changes_converter(PyObject* obj, void* out) {
    static const struct {
        const char* name;
        int bit;
    } kChanges[] = {{"add", LDAP_CHANGE_ADD},
                    {"delete", LDAP_CHANGE_DELETE},
                    {"modify", LDAP_CHANGE_MODIFY},
                    {"moddn", LDAP_CHANGE_MODDN}};
    // A str is itself a sequence, so 'add' would otherwise be read as the items 'a', 'd', 'd'.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj)) {
        PyErr_Format(PyExc_TypeError,
                     "changes must be a sequence of change types ('add', 'delete', 'modify', "
                     "'moddn'), not %.100s",
                     Py_TYPE(obj)->tp_name);
        return 0;
    }
    PyRef items(PySequence_Fast(obj, "changes must be a sequence of change types ('add', "
                                     "'delete', 'modify', 'moddn')"));
    if (!items) return 0;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    if (count == 0) {
        PyErr_SetString(PyExc_ValueError,
                        "changes cannot be empty: name at least one of 'add', 'delete', "
                        "'modify', 'moddn'");
        return 0;
    }
    int bits = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        // Zero marks an unknown name or an item that is not a str. Accepted bits are or-ed
        // together, so ['add', 'modify', 'add'] gives the same result as ['add', 'modify'].
        int bit = 0;
        if (PyUnicode_Check(item)) {
            const char* text = PyUnicode_AsUTF8(item);
            if (!text) return 0;
            for (const auto& change : kChanges)
                if (std::strcmp(text, change.name) == 0) bit = change.bit;
        }
        if (!bit) {
            PyErr_Format(PyExc_ValueError,
                         "unknown change type %R: changes takes 'add', 'delete', 'modify', "
                         "'moddn'",
                         item);
            return 0;
        }
        bits |= bit;
    }
    *static_cast<int*>(out) = bits;
    return 1;
}

// ---- the request ----------------------------------------------------------------------------

bool WatchRequest::init(WatchMode mode, const char* base, int scope, const char* filter,
                        char** attrs, ControlsArg&& controls, std::optional<std::string> cookie,
                        int change_bits, bool changes_only, timeval* timeout) {
    mode_ = mode;
    base_ = base ? base : "";
    filter_ = filter ? filter : "(objectClass=*)";
    scope_ = scope;
    has_attrs_ = attrs != nullptr;
    if (attrs)
        for (char** name = attrs; *name; ++name) attr_names_.emplace_back(*name);
    // A separate loop, because growing attr_names_ can move the strings and leave earlier data()
    // pointers stale. For cn and sn the array ends up with three pointers, the last null.
    for (std::string& name : attr_names_) attr_array_.push_back(name.data());
    attr_array_.push_back(nullptr);
    controls_ = std::move(controls);
    cookie_ = std::move(cookie);
    change_bits_ = change_bits;
    changes_only_ = changes_only;
    if (timeout) timeout_ = *timeout;
    return encode_own_control();
}

// Encodes the control for the current mode into own_value_, a member because start() passes only a
// view of it. Has to run again whenever cookie_ changes. An encoding failure becomes a ValueError
// with the library's reason, if it gives one.
bool WatchRequest::encode_own_control() {
    std::string why;
    int rc;
    if (mode_ == WatchMode::kPersistentSearch) {
        rc = ldap_encode_persistent_search(change_bits_, changes_only_, true, &own_value_, &why);
    } else {
        std::optional<std::string_view> cookie;
        if (cookie_) cookie = std::string_view(*cookie_);
        int mode = mode_ == WatchMode::kRefreshAndPersist ? LDAP_SYNC_REFRESH_AND_PERSIST
                                                          : LDAP_SYNC_REFRESH_ONLY;
        rc = ldap_encode_sync_request(mode, cookie, false, &own_value_, &why);
    }
    if (rc != LDAP_SUCCESS) {
        PyErr_SetString(PyExc_ValueError, why.empty() ? "the request cannot be encoded"
                                                      : why.c_str());
        return false;
    }
    return true;
}

// Re-encodes at once, as in the sync modes own_value_ still contains the old cookie; the next
// start() then asks without one.
bool WatchRequest::drop_cookie() {
    cookie_.reset();
    return encode_own_control();
}

LDAPSearchCursor* WatchRequest::start(LDAP* ld, bool with_timeout) {
    std::vector<LDAPControl> all;
    all.reserve(controls_.views.size() + 1);
    // The request's own control goes first, then the caller's. The vector holds views, so
    // own_value_ and controls_ have to outlive the call below.
    all.push_back({mode_ == WatchMode::kPersistentSearch ? LDAP_CONTROL_PERSISTENT_SEARCH
                                                         : LDAP_CONTROL_SYNC,
                   true, std::string_view(own_value_)});
    all.insert(all.end(), controls_.views.begin(), controls_.views.end());
    timeval limit{};
    timeval* limit_arg = nullptr;
    if (with_timeout && timeout_) {
        limit = *timeout_;
        limit_arg = &limit;
    }
    LDAPSearchCursor* cursor =
        ldap_search_cursor(ld, base_.c_str(), scope_, filter_.c_str(),
                           has_attrs_ ? attr_array_.data() : nullptr, 0, 0, limit_arg,
                           LDAPControls(all.data(), all.size()));
    if (cursor) ldap_cursor_end_with_cancel(cursor);
    return cursor;
}

// ---- the answer -----------------------------------------------------------------------------

PyObject* make_sync_event(SyncNames* names, PyObject* kind, PyObject* dn, PyObject* attrs,
                          PyObject* uuid, PyObject* cookie, PyObject* previous_dn) {
    // Allocates the tuple subclass directly and fills its six slots; a null field becomes None.
    // SyncPosition::pass reads the cookie at index 4, so the order of fields matters.
    PyTypeObject* type = names->event_type;
    PyObject* event = type->tp_alloc(type, 6);
    if (!event) return nullptr;
    PyObject* fields[6] = {kind, dn, attrs, uuid, cookie, previous_dn};
    for (Py_ssize_t i = 0; i < 6; ++i) {
        PyObject* field = fields[i] ? fields[i] : Py_None;
        Py_INCREF(field);
        PyTuple_SET_ITEM(event, i, field);
    }
    return event;
}

// The starting cookie, or None, is what sync events carry until the server sends another.
SyncConverter::SyncConverter(SyncNames* names, WatchMode mode, PyObject* cookie)
    : names_(names), mode_(mode), cookie_(PyRef::borrowed(cookie ? cookie : Py_None)) {}

// Records a protocol failure without raising a Python exception. It returns true so that convert()
// does not take it for an exception: the loop there ends on broken_ and the items made so far are
// still delivered.
bool SyncConverter::fail(std::string why) {
    broken_ = true;
    why_ = std::move(why);
    return true;
}

bool SyncConverter::set_cookie(std::string_view cookie) {
    PyRef made(bytes_of(cookie));
    if (!made) return false;
    cookie_ = std::move(made);
    return true;
}

bool SyncConverter::add_entry(LDAP* ld, LDAPMessage* entry, PyObject* items) {
    found_.clear();
    // Unreadable controls count as none: a persistent search then reports the entry as present, a
    // sync search fails for want of the state control.
    if (ldap_get_controls(ld, entry, &found_) != LDAP_SUCCESS) found_.clear();
    PyRef dn, attrs, uuid;
    PyRef previous_dn;
    int kind;
    if (mode_ == WatchMode::kPersistentSearch) {
        const LDAPControl* change = find_control(found_, LDAP_CONTROL_ENTRY_CHANGE);
        kind = kPresent;
        if (change) {
            LDAPEntryChange decoded;
            std::string why;
            if (!change->value ||
                ldap_decode_entry_change(*change->value, &decoded, &why) != LDAP_SUCCESS)
                return fail("the entry change notification control does not decode" +
                            (why.empty() ? std::string() : ": " + why));
            switch (decoded.change_type) {
                case LDAP_CHANGE_ADD: kind = kAdd; break;
                case LDAP_CHANGE_DELETE: kind = kDelete; break;
                case LDAP_CHANGE_MODIFY: kind = kModify; break;
                default: kind = kModdn; break;
            }
            if (decoded.previous_dn) {
                previous_dn.reset(text_to_str(decoded.previous_dn->data(),
                                              static_cast<Py_ssize_t>(decoded.previous_dn->size())));
                if (!previous_dn) return false;
            }
        }
        if (!entries_.convert_entry(ld, entry, dn, &attrs)) return false;
    } else {
        const LDAPControl* state = find_control(found_, LDAP_CONTROL_SYNC_STATE);
        if (!state) return fail("an entry of the sync search came without its state control");
        LDAPSyncState decoded;
        std::string why;
        if (!state->value || ldap_decode_sync_state(*state->value, &decoded, &why) != LDAP_SUCCESS)
            return fail("the sync state control does not decode" +
                        (why.empty() ? std::string() : ": " + why));
        switch (decoded.state) {
            case LDAP_SYNC_ADD: kind = kAdd; break;
            case LDAP_SYNC_MODIFY: kind = kModify; break;
            case LDAP_SYNC_DELETE: kind = kDelete; break;
            default: kind = kPresent; break;
        }
        // Only add and modify convert the attributes; delete and present get the DN with an empty
        // dictionary.
        bool with_attrs = kind == kAdd || kind == kModify;
        if (!entries_.convert_entry(ld, entry, dn, with_attrs ? &attrs : nullptr)) return false;
        if (!with_attrs) attrs.reset(PyDict_New());
        uuid.reset(make_uuid(names_, decoded.uuid));
        if (!attrs || !uuid) return false;
        // Set before the event is made, so that this event already carries the new cookie.
        if (decoded.cookie && !set_cookie(*decoded.cookie)) return false;
    }
    PyRef event(make_sync_event(names_, names_->kinds[kind], dn.get(), attrs.get(), uuid.get(),
                                mode_ == WatchMode::kPersistentSearch ? nullptr : cookie_.get(),
                                previous_dn.get()));
    return event && PyList_Append(items, event.get()) == 0;
}

// The bool goes into the list ahead of the event, so a reader that takes items in order knows the
// phase before it sees refreshed. Setting refreshed_ keeps add_sync_info and finish() from adding
// a second such event.
bool SyncConverter::add_refreshed(PyObject* items, bool present_phase) {
    refreshed_ = true;
    PyRef attrs(PyDict_New());
    if (!attrs || PyList_Append(items, present_phase ? Py_True : Py_False) != 0) return false;
    PyRef event(make_sync_event(names_, names_->kinds[kRefreshed], nullptr, attrs.get(), nullptr,
                                cookie_.get(), nullptr));
    return event && PyList_Append(items, event.get()) == 0;
}

bool SyncConverter::add_sync_info(std::string_view value, PyObject* items) {
    LDAPSyncInfo info;
    std::string why;
    if (ldap_decode_sync_info(value, &info, &why) != LDAP_SUCCESS)
        return fail("the syncInfo message does not decode" +
                    (why.empty() ? std::string() : ": " + why));
    if (info.kind == LDAPSyncInfoKind::kIdSet) {
        // An id set gives one event per UUID, without DN or attributes. With three UUIDs and a
        // cookie, the first two events carry the previous cookie and the third the new one.
        int kind = info.refresh_deletes ? kDelete : kPresent;
        const size_t count = info.uuids.size();
        for (size_t i = 0; i < count; ++i) {
            // The set's cookie covers the whole set: it comes with its last event only.
            if (i + 1 == count && info.cookie && !set_cookie(*info.cookie)) return false;
            PyRef attrs(PyDict_New());
            PyRef uuid(attrs ? make_uuid(names_, info.uuids[i]) : nullptr);
            if (!uuid) return false;
            PyRef event(make_sync_event(names_, names_->kinds[kind], nullptr, attrs.get(),
                                        uuid.get(), cookie_.get(), nullptr));
            if (!event || PyList_Append(items, event.get()) != 0) return false;
        }
        // With no event to carry it, the cookie goes into the list as bare bytes.
        if (count == 0 && info.cookie) {
            if (!set_cookie(*info.cookie)) return false;
            return PyList_Append(items, cookie_.get()) == 0;
        }
        return true;
    }
    if (info.cookie) {
        if (!set_cookie(*info.cookie) || PyList_Append(items, cookie_.get()) != 0) return false;
    }
    // Remembered until reset(), because the end of the refresh may come in a later message and its
    // bool depends on this.
    if (info.kind == LDAPSyncInfoKind::kRefreshPresent) present_seen_ = true;
    // Only refresh-and-persist finishes its refresh here, and only once; in refresh-only mode
    // finish() adds the refreshed event from the done control.
    if (info.kind != LDAPSyncInfoKind::kNewCookie && info.refresh_done &&
        mode_ == WatchMode::kRefreshAndPersist && !refreshed_)
        return add_refreshed(items, present_seen_);
    return true;
}

// Takes ownership of the chain. Null means a Python exception; after fail() the result is the list
// so far, so the caller has to look at the broken state as well.
PyObject* SyncConverter::convert(LDAP* ld, LDAPMessage* chain_ptr) {
    std::unique_ptr<LDAPMessage, ChainFree> chain(chain_ptr);
    CollectorPause pause;
    PyRef items(PyList_New(0));
    if (!items) return nullptr;
    for (LDAPMessage* msg = ldap_first_message(ld, chain.get()); msg && !broken_;
         msg = ldap_next_message(ld, msg)) {
        int type = ldap_msgtype(msg);
        if (type == LDAP_RES_SEARCH_ENTRY) {
            if (!add_entry(ld, msg, items.get())) return nullptr;
        } else if (type == LDAP_RES_INTERMEDIATE && mode_ != WatchMode::kPersistentSearch) {
            std::optional<std::string_view> name, value;
            // Intermediate messages that do not parse or have another name are passed over rather
            // than treated as failures.
            if (ldap_parse_intermediate(ld, msg, &name, &value) != LDAP_SUCCESS) continue;
            if (!name || *name != LDAP_SYNC_INFO) continue;
            if (!value) {
                fail("a syncInfo message came without its value");
                break;
            }
            if (!add_sync_info(*value, items.get())) return nullptr;
        }
        // References are not part of the content: skipped.
    }
    return items.release();
}

// Handles the controls of the final message. Null has two meanings here: a Python exception, or
// fail() with none set, which only the broken state tells apart.
PyObject* SyncConverter::finish(const std::vector<LDAPControl>& controls) {
    PyRef items(PyList_New(0));
    if (!items || mode_ == WatchMode::kPersistentSearch) return items.release();
    const LDAPControl* done = find_control(controls, LDAP_CONTROL_SYNC_DONE);
    if (!done) {
        // A persisting search may end without the control and then adds nothing; a refresh-only
        // one depends on it to complete.
        if (mode_ == WatchMode::kRefreshAndPersist) return items.release();
        fail("the sync search ended without its done control");
        return nullptr;
    }
    LDAPSyncDone decoded;
    std::string why;
    if (!done->value || ldap_decode_sync_done(*done->value, &decoded, &why) != LDAP_SUCCESS) {
        fail("the sync done control does not decode" + (why.empty() ? std::string() : ": " + why));
        return nullptr;
    }
    if (decoded.cookie && !set_cookie(*decoded.cookie)) return nullptr;
    // The refreshed event went out earlier, so only a new cookie remains to be passed on.
    if (refreshed_) {
        if (decoded.cookie && PyList_Append(items.get(), cookie_.get()) != 0) return nullptr;
        return items.release();
    }
    // The bool is false only when no refreshPresent message was seen and the done control has
    // refresh_deletes set.
    if (!add_refreshed(items.get(), present_seen_ || !decoded.refresh_deletes)) return nullptr;
    return items.release();
}

// Starts the content over: later events carry no cookie until a new one comes, and a refreshed
// event can be given again. The one item returned is a reset event whose fields, apart from kind
// and an empty attrs, are None.
PyObject* SyncConverter::reset() {
    cookie_ = PyRef::borrowed(Py_None);
    present_seen_ = false;
    refreshed_ = false;
    PyRef attrs(PyDict_New());
    PyRef event(attrs ? make_sync_event(names_, names_->kinds[kReset], nullptr, attrs.get(),
                                        nullptr, nullptr, nullptr)
                      : nullptr);
    PyObject* items = event ? PyList_New(1) : nullptr;
    if (items) PyList_SET_ITEM(items, 0, event.release());
    return items;
}

// Follows the stream item by item: an event comes back as a new reference, while a bare cookie or
// phase bool is stored and null returned with no exception set. Given [cookie, True, refreshed
// event], two calls return null and the third the event.
PyObject* SyncPosition::pass(SyncNames* names, WatchMode mode, PyObject* item) {
    if (Py_TYPE(item) == names->event_type) {
        if (mode != WatchMode::kPersistentSearch)
            cookie = PyRef::borrowed(PyTuple_GET_ITEM(item, 4));
        Py_INCREF(item);
        return item;
    }
    if (PyBytes_CheckExact(item)) {
        cookie = PyRef::borrowed(item);
    } else if (PyBool_Check(item)) {
        present_phase = item == Py_True;
    }
    return nullptr;
}

}  // namespace ldapmodule
