/*
 * Turns the message chains the pump collects into Python values or exceptions. take() is the way
 * in: it looks up what was registered for the message id in expected_, then sends the item to a
 * cursor's batch, to a failure, to the entries kept so far, or to whole() for a finished answer.
 * expected_ and the two partial maps go by message id; cursors_ goes by numbers of its own, tied
 * to expected_ through the id of the request in flight. The chain's ownership moves down with the
 * call that consumes it.
 */
#include "aio/answers.hpp"

#include <utility>

#include "common/oplog.hpp"
#include "connection/connection.hpp"
#include "convert/controls.hpp"
#include "module/errors.hpp"

#include <memory>
#include <vector>

namespace ldapmodule {

// Erasing an absent key does nothing, so an id that was never registered or is already answered
// may be passed.
void PumpAnswers::forget(int msgid) {
    expected_.erase(msgid);
    partial_.erase(msgid);
    partial_referrals_.erase(msgid);
}

// Numbers start at 1, because 0 in Expected::cursor means "not a streamed search". clear() does
// not reset the count, so a stale number cannot name a later cursor.
int PumpAnswers::add_cursor(LDAPSearchCursor* cursor) {
    int id = ++next_cursor_;
    cursors_[id].cursor = cursor;
    return id;
}

int PumpAnswers::cursor_due(int id) {
    auto it = cursors_.find(id);
    if (it == cursors_.end()) return 0;
    int msgid = ldap_cursor_due(it->second.cursor);
    if (msgid > 0) {
        it->second.msgid = msgid;
        // Replaces the whole entry. The id is also kept in the slot, so that close_cursor() can
        // find this registration again.
        expected_[msgid] = {nullptr, id};
    }
    return msgid;
}

int PumpAnswers::cursor_ahead(int id) {
    auto it = cursors_.find(id);
    if (it == cursors_.end()) return 0;
    int msgid = ldap_cursor_ahead(it->second.cursor);
    if (msgid > 0) {
        it->second.msgid = msgid;
        expected_[msgid] = {nullptr, id};
    }
    return msgid;
}

// An unknown number is ignored, so closing twice is harmless. The pointer is copied out first, as
// erasing the slot invalidates `it`.
void PumpAnswers::close_cursor(int id) {
    auto it = cursors_.find(id);
    if (it == cursors_.end()) return;
    if (it->second.msgid) expected_.erase(it->second.msgid);
    LDAPSearchCursor* cursor = it->second.cursor;
    cursors_.erase(it);
    ldap_cursor_close(cursor);  // a search still running is abandoned at once
}

int PumpAnswers::add_watch(LDAPSearchCursor* cursor, std::unique_ptr<WatchRequest> request,
                           SyncNames* names, PyObject* cookie) {
    int id = add_cursor(cursor);
    auto watch = std::make_unique<WatchSlot>();
    // The mode is read here, before the request is moved into the slot on the next line.
    watch->converter.emplace(names, request->mode(), cookie);
    watch->request = std::move(request);
    cursors_[id].watch = std::move(watch);
    return id;
}

PyObject* PumpAnswers::watch_finish(ModuleState* state, int id) {
    auto it = cursors_.find(id);
    // Empty also for a broken watch: its exception has already gone out as the last item of a
    // batch.
    if (it == cursors_.end() || !it->second.watch || it->second.watch->broken)
        return PyList_New(0);
    std::vector<LDAPControl> found;
    if (ldap_cursor_controls(it->second.cursor, &found) != LDAP_SUCCESS) found.clear();
    SyncConverter& converter = *it->second.watch->converter;
    PyObject* items = converter.finish(found);
    // Null without an exception means that something did not decode; the converter's reason
    // becomes the message.
    if (!items && !PyErr_Occurred())
        LDAPerror_code(state, LDAP_DECODING_ERROR, converter.why());
    return items;
}

PyObject* PumpAnswers::watch_restart(LDAP* ld, int id) {
    auto it = cursors_.find(id);
    if (it == cursors_.end() || !it->second.watch || !it->second.watch->request->has_cookie())
        Py_RETURN_NONE;
    CursorSlot& slot = it->second;
    WatchSlot& watch = *slot.watch;
    if (!watch.request->drop_cookie()) return nullptr;
    PyRef items(watch.converter->reset());
    if (!items) return nullptr;
    // The new search is started before the old cursor is touched: if it cannot start, the slot
    // still holds a cursor that clear() can close.
    LDAPSearchCursor* fresh = watch.request->start(ld, false);
    if (!fresh) return LDAPerror(ld);
    // Only the old id is dropped here; the new search's id is registered by the next cursor_due().
    if (slot.msgid) expected_.erase(slot.msgid);
    slot.msgid = 0;
    ldap_cursor_close(std::exchange(slot.cursor, fresh));  // ended already: nothing is sent
    return items.release();
}

PyObject* PumpAnswers::cursor_controls(int id) {
    auto it = cursors_.find(id);
    std::vector<LDAPControl> found;
    if (it != cursors_.end() && ldap_cursor_controls(it->second.cursor, &found) != LDAP_SUCCESS)
        found.clear();
    return controls_to_list(found);
}

// The partial maps hold Python references, so this needs the interpreter lock, also when the
// destructor calls it.
void PumpAnswers::clear() {
    for (auto& [id, slot] : cursors_) ldap_cursor_close(slot.cursor);
    cursors_.clear();
    expected_.clear();
    partial_.clear();
    partial_referrals_.clear();
}

// The whole answer: its value, or the ldap.Result around it when the caller asked for one.
PyObject* PumpAnswers::whole(ModuleState* state, LDAP* ld, int msgid, LDAPMessage* chain,
                             const Expected* expected) {
    if (!expected || !expected->response) return value_of(state, ld, msgid, chain, expected);
    // Read before the value is made: making it releases the chain.
    LDAPMessage* final = ldap_last_message(chain);
    // Taken from the last message, since a search's chain may begin with entries: two entries and
    // a result give the result's type.
    int type = ldap_msgtype(final);
    PyRef controls(message_controls(ld, final));
    PyRef referrals(controls ? chain_referrals(state, ld, chain) : nullptr);
    auto earlier = partial_referrals_.find(msgid);
    if (earlier != partial_referrals_.end()) {
        // Taken out of the map before the splice, so nothing stays behind if that fails.
        // References a, b from earlier parts and c from this one become [a, b, c].
        PyRef before = std::move(earlier->second);
        partial_referrals_.erase(earlier);
        if (referrals && PyList_SetSlice(referrals.get(), 0, 0, before.get()) != 0)
            referrals.reset();
    }
    // Reached when the controls, the references or the splice failed. The chain is still owned
    // here, as value_of() has not consumed it yet.
    if (!referrals) {
        ldap_msgfree(chain);
        return nullptr;
    }
    PyRef value(value_of(state, ld, msgid, chain, expected));
    if (!value) return nullptr;
    return make_result(state, type, value.get(), msgid, controls.get(), referrals.get());
}

// The library has checked that the final result is of the request's own response type.
PyObject* PumpAnswers::value_of(ModuleState* state, LDAP* ld, int msgid, LDAPMessage* chain,
                                const Expected* expected) {
    int type = ldap_msgtype(chain);
    if (type == LDAP_RES_EXTENDED || (expected && expected->reader)) {
        PyObject* value = (expected && expected->reader ? expected->reader : read_extop)(ld, chain);
        // Only the module's own error, or a subclass, is raised again; a MemoryError, say, stays
        // as it is.
        if (!value && PyErr_ExceptionMatches(state->error)) {
            // A failure whose final message carried controls: raised again with them.
            LDAPMessage* final = ldap_last_message(chain);
            std::vector<LDAPControl> found;
            if (ldap_get_controls(ld, final, &found) == LDAP_SUCCESS && !found.empty()) {
                PyErr_Clear();
                LDAPerror_final(ld, final);
            }
        }
        ldap_msgfree(chain);
        return value;
    }
    int code = ldap_result2error(nullptr, chain, 0);  // the final result's code, nothing set
    bool search = type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_REFERENCE ||
                  type == LDAP_RES_SEARCH_RESULT;
    if (search) {
        auto part = partial_.find(msgid);
        PyRef entries;
        // Taken out before the code is looked at, so that a search that fails drops its earlier
        // entries too.
        if (part != partial_.end()) {
            entries = std::move(part->second);
            partial_.erase(part);
        }
        if (code == LDAP_SUCCESS) {
            if (!entries) return converter_.to_list(ld, chain);
            if (!converter_.append(ld, chain, entries.get())) return nullptr;
            return entries.release();
        }
    }
    // Both outcomes of a comparison are nonzero result codes, so they must be caught before the
    // test for failure below.
    if (type == LDAP_RES_COMPARE && (code == LDAP_COMPARE_TRUE || code == LDAP_COMPARE_FALSE)) {
        ldap_msgfree(chain);
        return PyBool_FromLong(code == LDAP_COMPARE_TRUE);
    }
    if (code != LDAP_SUCCESS) {
        ldap_result2error(ld, chain, 0);  // now as this thread's failure, for the exception
        std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> owned(chain, ldap_msgfree);
        return LDAPerror_final(ld, ldap_last_message(chain));
    }
    ldap_msgfree(chain);
    Py_RETURN_NONE;
}

PyObject* PumpAnswers::cursor_batch(ModuleState* state, LDAP* ld, LDAPPumped& item,
                                    LDAPMessage* chain, CursorSlot& slot) {
    LDAPMessage* batch = nullptr;
    int rc = ldap_cursor_feed(slot.cursor, chain, item.failure, &batch);
    // The request is over; a next page gets its own id through cursor_due() or cursor_ahead().
    if (item.done) slot.msgid = 0;
    if (rc == 1 && slot.watch) {
        WatchSlot& watch = *slot.watch;
        if (watch.broken) {
            ldap_msgfree(batch);
            return PyList_New(0);
        }
        PyRef items(watch.converter->convert(ld, batch));
        if (!items || !watch.converter->broken()) return items.release();
        // What did not decode ends the search once the items before it are taken.
        watch.broken = true;
        LDAPerror_code(state, LDAP_DECODING_ERROR, watch.converter->why());
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        // Normalized so that `value` is an exception instance, fit to be a list item. The fetch
        // cleared the indicator, so two good items and a bad message come back as [a, b,
        // exception] with nothing raised.
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback && value) PyException_SetTraceback(value, traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        PyRef failure(value);
        if (!failure || PyList_Append(items.get(), failure.get()) != 0) return nullptr;
        return items.release();
    }
    if (rc == 1) return slot.converter.to_list(ld, batch);
    if (rc == 0) return PyList_New(0);
    return LDAPerror(ld);
}

PyObject* PumpAnswers::take(ModuleState* state, LDAP* ld, LDAPPumped& item, bool& hand_over) {
    hand_over = true;
    auto exp = expected_.find(item.msgid);
    // Points into expected_, and `exp` is used for the erase at the end, so nothing called in
    // between may add to the map: a rehash would invalidate the iterator.
    const Expected* expected = exp == expected_.end() ? nullptr : &exp->second;
    // Leaves null in the item, so that pump_collect()'s cleanup after an error does not release
    // the chain a second time.
    LDAPMessage* chain = std::exchange(item.chain, nullptr);
    PyObject* value = nullptr;
    // An operation started with DEBUG records on ends in the log as its answer is handed over.
    auto* owner = static_cast<LDAPObject*>(ldap_get_user_data(ld));
    bool streamed = expected && expected->cursor;
    if (owner && owner->oplog && !owner->oplog->pending.empty() && !streamed) {
        int code = item.failure;
        if (!code && chain && item.done) code = ldap_result2error(nullptr, chain, 0);
        log_answer(owner, item.msgid, item.done, code, chain ? ldap_count_entries(ld, chain) : 0);
    }
    if (expected && expected->cursor) {
        auto cs = cursors_.find(expected->cursor);
        // The cursor was closed while this answer was on its way: the chain is dropped and nobody
        // is told.
        if (cs == cursors_.end()) {
            ldap_msgfree(chain);
            expected_.erase(exp);
            hand_over = false;
            return nullptr;
        }
        value = cursor_batch(state, ld, item, chain, cs->second);
    } else if (item.failure) {
        ldap_msgfree(chain);
        partial_.erase(item.msgid);
        partial_referrals_.erase(item.msgid);
        LDAPerror_code(state, item.failure, item.why ? item.why : "");
    } else if (!item.done) {
        // A plain search's entries so far: converted now, handed over with the rest.
        hand_over = false;
        if (expected && expected->response) {
            // The references of this part are gone once its entries are converted: kept now.
            PyRef found(chain_referrals(state, ld, chain));
            bool ok = static_cast<bool>(found);
            if (ok) {
                PyRef& kept = partial_referrals_[item.msgid];
                if (!kept)
                    kept = std::move(found);
                else
                    ok = PyList_SetSlice(kept.get(), PyList_GET_SIZE(kept.get()),
                                         PyList_GET_SIZE(kept.get()), found.get()) == 0;
            }
            if (!ok) {  // out of memory: the error ends the collect
                ldap_msgfree(chain);
                partial_.erase(item.msgid);
                partial_referrals_.erase(item.msgid);
                return nullptr;
            }
        }
        PyRef& entries = partial_[item.msgid];
        if (!entries) entries.reset(PyList_New(0));
        if (!entries) {
            ldap_msgfree(chain);
            partial_.erase(item.msgid);  // out of memory: the error ends the collect
        } else if (!converter_.append(ld, chain, entries.get())) {
            partial_.erase(item.msgid);
        }
        return nullptr;
    } else {
        value = whole(state, ld, item.msgid, chain, expected);
    }
    // The registration lasts until the final item, since several parts may come under one message
    // id.
    if (item.done && exp != expected_.end()) expected_.erase(exp);
    return value;
}

}  // namespace ldapmodule
