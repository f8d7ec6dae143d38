/*
 * Exposes the connection's search calls to Python, along with the calls that collect or cancel a
 * started operation. An asynchronous search returns a message id, which the result methods later
 * wait on and the abandon method cancels. The synchronous searches block with the interpreter lock
 * released; the plain one also converts each batch while the rest is still arriving, through a
 * callback that shares a stack-held stream state with its caller. Message chains have one owner at
 * a time: the converters to Python lists consume them, so anything else needed from a chain is
 * read first.
 */
#include "common/guard.hpp"
#include "common/log.hpp"
#include "common/oplog.hpp"
#include "connection/connection.hpp"
#include "convert/attrlist.hpp"
#include "convert/controls.hpp"
#include "convert/entries.hpp"
#include "module/constants.hpp"
#include "module/errors.hpp"
#include "operations/operations.hpp"
#include "operations/response.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace ldapmodule {

// Texts shared by several rows; each row opens with its own signature for introspection. The two
// names of one function take the same arguments, the timeout included.
#define SEARCH_TEXT                                                                      \
    "search(base, scope, filter [,attrlist=None [,attrsonly=0]]) -> int\n"               \
    "search_s(base, scope, filter [,attrlist=None [,attrsonly=0]])\n"                    \
    "search_st(base, scope, filter [,attrlist=None [,attrsonly=0 [,timeout=-1]]])\n"     \
    "\n"                                                                                 \
    "Search the directory from base with scope SCOPE_BASE, SCOPE_ONELEVEL or\n"          \
    "SCOPE_SUBTREE for the entries that match filter. attrlist names the\n"              \
    "attributes to return (None: all); a non-zero attrsonly returns their names\n"       \
    "without values. search returns a message id for result(); search_s and\n"           \
    "search_st wait, for at most timeout seconds when it is not negative, and\n"         \
    "return a list of (dn, {attribute: [values]}) tuples, values as bytes."

#define URL_SEARCH_TEXT                                                                  \
    "url_search_s(url [,attrsonly=0])\n"                                                 \
    "url_search_st(url [,attrsonly=0 [,timeout=-1]])\n"                                  \
    "\n"                                                                                 \
    "Run the search that the LDAP URL describes,\n"                                      \
    "ldap://host[:port]/dn[?attributes[?scope[?filter]]], and return its entries\n"      \
    "as search_s does."

#define UFN_TEXT                                                                         \
    "ufn_setfilter(filtername) -> None\n"                                                \
    "ufn_setprefix(prefix) -> None\n"                                                    \
    "ufn_search_s(ufn, attrlist [,attrsonly=0])\n"                                       \
    "\n"                                                                                 \
    "Search for a user-friendly name such as \"Babs Jensen, Example, US\".\n"            \
    "ufn_setfilter loads the filter configuration file that UFN searches use;\n"         \
    "ufn_setprefix sets the components tried after the name when nothing is\n"           \
    "found for it alone."

// CPython splits a docstring that opens with "name(" at the "--\n\n" mark: what stands before it
// becomes __text_signature__, the rest __doc__. The mark must therefore follow the signature
// directly, with the shared text after it.
const char search_doc[] =
    "search($self, base, scope, filter, attrlist=None, attrsonly=0, /, *, controls=())\n--\n\n"
    SEARCH_TEXT;
// Kept apart from SEARCH_TEXT because search only starts the operation: it takes controls, but not
// entry, ranged or response, which act on the entries that come back.
#define ENTRY_TEXT                                                                       \
    "\n\n"                                                                               \
    "entry, a callable (dn, attrs) such as ldap.Entry, builds each item in place\n"        \
    "of the tuple; ranged=True reads the remaining ranges of ranged values\n"             \
    "(member;range=0-1499) and answers each such attribute whole under its name.\n"       \
    "controls are sent with the request; response=True answers an ldap.Result\n"          \
    "with the entries as its data, the response controls and the references\n"           \
    "not followed."
const char search_s_doc[] =
    "search_s($self, base, scope, filter, attrlist=None, attrsonly=0, timeout=-1, /, *,\n"
    "         entry=None, ranged=False, controls=(), response=False)\n--\n\n" SEARCH_TEXT ENTRY_TEXT;
const char search_st_doc[] =
    "search_st($self, base, scope, filter, attrlist=None, attrsonly=0, timeout=-1, /, *,\n"
    "          entry=None, ranged=False, controls=(), response=False)\n--\n\n" SEARCH_TEXT ENTRY_TEXT;
#undef ENTRY_TEXT
const char url_search_s_doc[] =
    "url_search_s($self, url, attrsonly=0, timeout=-1, /)\n--\n\n" URL_SEARCH_TEXT;
const char url_search_st_doc[] =
    "url_search_st($self, url, attrsonly=0, timeout=-1, /)\n--\n\n" URL_SEARCH_TEXT;
const char ufn_search_s_doc[] =
    "ufn_search_s($self, ufn, attrlist, attrsonly=0, /)\n--\n\n" UFN_TEXT;
const char ufn_setfilter_doc[] = "ufn_setfilter($self, filtername, /)\n--\n\n" UFN_TEXT;
const char ufn_setprefix_doc[] = "ufn_setprefix($self, prefix, /)\n--\n\n" UFN_TEXT;

#undef SEARCH_TEXT
#undef URL_SEARCH_TEXT
#undef UFN_TEXT

const char result_ext_doc[] =
    "result_ext($self, msgid=-1, all=1, timeout=-1, /)\n--\n\n"
    "result_ext([msgid=RES_ANY [,all=1 [,timeout=-1]]]) -> ldap.Result\n"
    "\n"
    "As result(), with all the answer carried: ldap.Result(type, data, msgid,\n"
    "controls, referrals), the controls of its final message and the search\n"
    "continuation references not followed (ldap.Referral). An intermediate\n"
    "response comes as type 'RES_INTERMEDIATE' with data (name, value). A final\n"
    "result with an error code raises it, as the _s methods do.";

const char result_doc[] =
    "result($self, msgid=-1, all=1, timeout=-1, /)\n--\n\n"
    "result([msgid=RES_ANY [,all=1 [,timeout=-1]]]) -> (result_type, result_data)\n"
    "\n"
    "Wait for a message of the operation msgid (RES_ANY: of any operation) and\n"
    "return its type name (for example 'RES_SEARCH_RESULT') and its entries.\n"
    "With all=0 a search's entries come one message at a time. A timeout of 0\n"
    "polls; when the time runs out the result is (None, None).";

const char abandon_doc[] =
    "abandon($self, msgid, /)\n--\n\n"
    "abandon(msgid) -> None\n"
    "\n"
    "Cancel the outstanding operation msgid.";

namespace {

// What a synchronous search hands back: None for no chain, else its entries.
PyObject* search_outcome(LDAPObject* self, int rc, LDAPMessage* chain) {
    // This function owns the chain on every path. A failed search can still come with messages,
    // which are freed here because no converter will take them.
    if (rc != LDAP_SUCCESS) {
        if (chain) ldap_msgfree(chain);
        return LDAPerror(self->ldap);
    }
    if (!chain) Py_RETURN_NONE;
    // message_to_list consumes the chain, so nothing is left to free here, whether it succeeds or
    // fails.
    return message_to_list(self->ldap, chain);
}

// A synchronous search converts its entries while the rest of the answer is still arriving: the
// library hands each batch over on the blocked thread, which takes the interpreter lock back for
// the conversion only, as the rebind callback does, and frees the batch at once.
struct SearchStream {
    LDAPObject* self;
    PyRef entries;
    // One converter serves all the batches of a search, so the attribute-name keys it has built
    // are reused from one batch to the next.
    EntryConverter converter;
    bool delivered = false;  // a batch arrived, so the answer is a list even if it is empty
    bool failed = false;     // a Python exception is pending: the search was abandoned for it
    // entry= applied batch by batch, while the rest of the answer arrives (null: none, or
    // applied at the end, after ranged values have been read whole).
    PyObject* entry = nullptr;
    // response=True: the references not followed, gathered batch by batch (null otherwise), and
    // the final message's controls, read before its entries are taken.
    PyRef referrals;
    // Stays null when no final message was read; method_search_s then substitutes an empty list.
    PyRef controls;
    int msgid = 0;

    // Reads what response=True answers of the final chain, before the chain is consumed (the
    // interpreter lock held).
    bool read_final(LDAPMessage* final) {
        // referrals doubles as the response=True flag: when it is null there is nothing to gather,
        // and that counts as success.
        if (!referrals) return true;
        // The result message closes the chain, after any entries that arrived with it, so the
        // message id and the controls are taken from the last message and not from the first.
        const LDAPMessage* last = ldap_last_message(final);
        msgid = ldap_msgid(last);
        controls.reset(message_controls(self->ldap, last));
        return controls && add_referrals(final);
    }
    bool add_referrals(LDAPMessage* chain) {
        PyRef found(chain_referrals(self->state, self->ldap, chain));
        // A slice that starts and ends at PY_SSIZE_T_MAX is clipped to the end of the list, so
        // this extends it in place: two references gathered earlier and one found now make three.
        return found && PyList_SetSlice(referrals.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX,
                                        found.get()) == 0;
    }
};

// Called by the library for each batch, and owns the batch it is given. A return of 0 lets the
// search go on, anything else ends it. The outcome also travels through the stream: failed tells
// method_search_s that a Python exception is already set and must win over the library's code.
int deliver_batch(void* context, LDAPMessage* batch) {
    auto* stream = static_cast<SearchStream*>(context);
    LDAPObject* self = stream->self;
    ResumedCall resumed(self);
    if (!resumed) {  // not on the blocked thread: nothing here may touch the interpreter
        // The batch is still owned here and has to be freed. failed stays false, since no Python
        // exception was set, and the error code alone reports the problem.
        ldap_msgfree(batch);
        return LDAP_LOCAL_ERROR;
    }
    stream->delivered = true;
    bool ok;
    try {
        // A pending Ctrl-C ends a long search between two batches.
        Py_ssize_t before = PyList_GET_SIZE(stream->entries.get());
        // The references have to be read before append, which consumes the batch. That is also why
        // this failure path frees the batch itself while the one below does not.
        if (stream->referrals && !stream->add_referrals(batch)) {
            ldap_msgfree(batch);
            stream->failed = true;
            return LDAP_USER_CANCELLED;
        }
        // The three steps run in order and stop at the first failure. before marks where this
        // batch begins, so that entry is applied once to each item: with 3 items already in the
        // list and 2 in the batch, before is 3 and only items 3 and 4 are shaped.
        ok = stream->converter.append(self->ldap, batch, stream->entries.get()) &&
             shape_tail(stream->entries.get(), before, stream->entry) &&
             PyErr_CheckSignals() == 0;
    } catch (...) {
        // A C++ exception must not unwind through the library's own frames, so it is turned into a
        // pending Python exception and reported as a cancelled search.
        set_cpp_error();
        ok = false;
    }
    if (!ok) stream->failed = true;
    return ok ? 0 : LDAP_USER_CANCELLED;
}

// The URLs of a search continuation reference, as a list of str (consumes the chain).
PyObject* reference_urls(LDAP* ld, LDAPMessage* chain) {
    // Takes ownership at once, so that every return below, early or not, frees the chain.
    std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> owned(chain, ldap_msgfree);
    log_unfollowed_references(ld, chain);
    std::vector<std::string> urls;
    // Only the first reference in the chain is parsed. The null argument declines the controls of
    // that message.
    if (ldap_parse_reference(ld, ldap_first_reference(ld, chain), &urls, nullptr) != LDAP_SUCCESS)
        return LDAPerror(ld);
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const std::string& url : urls) {
        PyRef text(text_to_str(url.data(), static_cast<Py_ssize_t>(url.size())));
        // PyList_Append takes a reference of its own, so text can drop its reference at the end of
        // each turn.
        if (!text || PyList_Append(list.get(), text.get()) != 0) return nullptr;
    }
    return list.release();
}

}  // namespace

PyObject* method_search(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    TextArg base("base"), filter("filter");
    int scope, attrsonly = 0;
    PyObject* attrlist = Py_None;
    ControlsArg controls;
    if (!PyArg_ParseTuple(args, "O&iO&|Oi:search", text_converter, &base, &scope, text_converter,
                          &filter, &attrlist, &attrsonly))
        return nullptr;
    // The format above covers only the positional arguments; keywords are read separately here,
    // and controls is the one that search passes on to the request.
    if (!parse_control_keywords(kwargs, "search", &controls, nullptr)) return nullptr;
    if (not_valid(self)) return nullptr;
    AttrList attrs;
    if (!attrlist_to_array(attrlist, attrs)) return nullptr;
    LoggedStart log(self, "search", base.text, scope, filter.text);
    int msgid;
    {
        // The scope covers just the sending of the request. The second argument tells whether the
        // filter is large, and a filter of exactly kLargeRequest bytes counts as large.
        UnlockedStart unlocked(self, static_cast<size_t>(filter.size) >= kLargeRequest);
        msgid = ldap_search(self->ldap, base.text, scope, filter.text, attrs.array(), attrsonly,
                             controls.get());
    }
    // -1 is the library's failure mark. Any other value is the id to hand to result(),
    // result_ext() or abandon().
    if (msgid == -1) return LDAPerror(self->ldap);
    return PyLong_FromLong(msgid);
}

PyObject* method_search_s(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    LDAPObject* self = as_connection(self_obj);
    // The described arguments stay positional only; entry and ranged are keywords only.
    static const char* const keywords[] = {"", "", "", "", "", "", "entry", "ranged",
                                           "controls", "response", nullptr};
    TextArg base("base"), filter("filter");
    int scope, attrsonly = 0, ranged = 0, response = 0;
    PyObject* attrlist = Py_None;
    PyObject* entry = Py_None;
    double timeout = -1.0;
    ControlsArg controls;
    // The format and keywords must stay in step: six units before the $ match the six empty names,
    // and the four after it match entry, ranged, controls and response. Adding an argument means
    // changing both, in the same position.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&iO&|Oid$OpO&p:search_s",
                                     const_cast<char**>(keywords), text_converter, &base, &scope,
                                     text_converter, &filter, &attrlist, &attrsonly, &timeout,
                                     &entry, &ranged, controls_converter, &controls, &response))
        return nullptr;
    // Checked before anything is sent, so a wrong entry costs no request and does not surface
    // halfway through the answer.
    if (entry != Py_None && !PyCallable_Check(entry)) {
        PyErr_SetString(PyExc_TypeError, "entry must be a callable (dn, attrs) or None");
        return nullptr;
    }
    if (not_valid(self)) return nullptr;
    // limit_arg may point at limit, so limit has to stay in scope until the search has returned.
    timeval limit;
    timeval* limit_arg = timeout_arg(timeout, &limit);
    AttrList attrs;
    if (!attrlist_to_array(attrlist, attrs)) return nullptr;
    LoggedCall log(self, "search", base.text, scope, filter.text);
    // Lives on this stack frame and is passed to deliver_batch as its context. That works because
    // the library calls back only while ldap_search_stream is running, before this function can
    // return.
    SearchStream stream{self, PyRef(PyList_New(0))};
    if (!stream.entries) return nullptr;
    // With ranged set, entry is held back: the ranges still to be read are merged into the plain
    // (dn, attrs) tuples first, and shape_list applies entry at the end.
    if (!ranged && entry != Py_None) stream.entry = entry;
    if (response) {
        stream.referrals.reset(PyList_New(0));
        if (!stream.referrals) return nullptr;
    }
    // With controls sent, a failure's own controls go into its exception.
    const bool final_controls = controls.given() || response;
    LDAPMessage* final = nullptr;
    int rc;
    {
        // The interpreter lock is released until the end of this scope, so Python objects may be
        // touched here only under a ResumedCall. A refused call has already set its exception.
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_search_stream(self->ldap, base.text, scope, filter.text, attrs.array(),
                                attrsonly, limit_arg, deliver_batch, &stream, &final,
                                controls.get());
        // entry= meets the entries of the result message still inside the search, as it met
        // those of every batch, so that what it may do does not depend on where an entry came.
        if (final && stream.entry && !stream.failed && rc == LDAP_SUCCESS) {
            // If the lock cannot be taken back here, final is left as it is and the block after
            // the scope converts it instead.
            ResumedCall resumed(self);
            if (resumed) {
                stream.delivered = true;
                Py_ssize_t before = PyList_GET_SIZE(stream.entries.get());
                try {
                    // read_final must come first, because append consumes the chain. The exchange
                    // sets final to null in the same step, so the logging, the owner and the
                    // conversion further down do not touch a chain that is gone.
                    if (!stream.read_final(final) ||
                        !stream.converter.append(self->ldap, std::exchange(final, nullptr),
                                                 stream.entries.get()) ||
                        !shape_tail(stream.entries.get(), before, stream.entry))
                        stream.failed = true;
                } catch (...) {
                    // Caught here so that the exception is held as a Python one until the blocking
                    // scope has closed; the failed check below then returns it.
                    set_cpp_error();
                    stream.failed = true;
                }
            }
        }
    }
    // Logged before final is converted or freed, as the log may still read it. When final was
    // consumed above, it is null here and its entries are already in the list.
    log.end(rc, stream.entries.get(), final);
    MessagePtr owned_final(final, ldap_msgfree);
    // Tested before rc, because a callback that failed also makes the search end with an error
    // code, and raising that one would hide the real Python exception.
    if (stream.failed) return nullptr;
    // A failed search returns none of the entries that came before the failure.
    if (rc != LDAP_SUCCESS)
        return final_controls ? LDAPerror_final(self->ldap, ldap_last_message(final))
                              : LDAPerror(self->ldap);
    // Reached when there is no entry, when ranged postponed it, or when the lock was not taken
    // back above. Say two batches brought 4 entries and the result message 1 more: before is 4,
    // and only the last item is shaped.
    if (final) {  // the result message, after the entries that arrived with it
        stream.delivered = true;
        Py_ssize_t before = PyList_GET_SIZE(stream.entries.get());
        if (!stream.read_final(final) ||
            !stream.converter.append(self->ldap, owned_final.release(), stream.entries.get()) ||
            !shape_tail(stream.entries.get(), before, stream.entry))
            return nullptr;
    }
    // No batch and no final message means there was no answer, which is None and not an empty
    // list. With response=True the caller still gets a Result, with empty data.
    if (!stream.delivered && !response) Py_RETURN_NONE;
    // Runs after the blocking scope has closed, as it is given the connection to read the
    // remaining ranges with and works on Python objects.
    if (ranged && !shape_list(self_obj, stream.entries.get(), entry, true, timeout))
        return nullptr;
    if (!response) return stream.entries.release();
    if (!stream.controls) {  // no final message came with the answer
        stream.controls.reset(PyList_New(0));
        if (!stream.controls) return nullptr;
    }
    // The type is fixed, since a search that got this far has succeeded. msgid is 0 when no final
    // message was read.
    return make_result(self->state, LDAP_RES_SEARCH_RESULT, stream.entries.get(), stream.msgid,
                       stream.controls.get(), stream.referrals.get());
}

PyObject* method_ufn_search_s(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    TextArg ufn("ufn");
    PyObject* attrlist;
    int attrsonly = 0;
    if (!PyArg_ParseTuple(args, "O&O|i:ufn_search_s", text_converter, &ufn, &attrlist, &attrsonly))
        return nullptr;
    if (not_valid(self)) return nullptr;
    AttrList attrs;
    if (!attrlist_to_array(attrlist, attrs)) return nullptr;
    LDAPMessage* chain = nullptr;
    int rc;
    LoggedCall log(self, "ufn_search", ufn.text);
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_ufn_search_s(self->ldap, ufn.text, attrs.array(), attrsonly, &chain);
    }
    // Must precede search_outcome, which consumes or frees the chain. The entries argument is null
    // because nothing has been converted yet.
    log.end(rc, nullptr, chain);
    return search_outcome(self, rc, chain);
}

PyObject* method_url_search_s(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    TextArg url("url");
    int attrsonly = 0;
    double timeout = -1.0;
    // One format serves both documented names, so url_search_s accepts the timeout as well.
    if (!PyArg_ParseTuple(args, "O&|id:url_search_s", text_converter, &url, &attrsonly, &timeout))
        return nullptr;
    if (not_valid(self)) return nullptr;
    timeval limit;
    timeval* limit_arg = timeout_arg(timeout, &limit);
    LDAPMessage* chain = nullptr;
    int rc;
    LoggedCall log(self, "url_search", url.text);
    {
        BlockingCall blocking(self);
        if (!blocking) return nullptr;
        rc = ldap_url_search_st(self->ldap, url.text, attrsonly, limit_arg, &chain);
    }
    log.end(rc, nullptr, chain);
    return search_outcome(self, rc, chain);
}

namespace {

// What result() and result_ext() share: their arguments (msgid=RES_ANY, all=1, timeout=-1), and
// the wait. The type ldap_result answered (-1: the library's error is set), with the chain in
// *chain; kRaised with a Python exception set.
constexpr int kRaised = -2;
int await_result(LDAPObject* self, PyObject* args, const char* format, int* msgid,
                 LDAPMessage** chain) {
    int all = 1;
    double timeout = -1.0;
    *msgid = LDAP_RES_ANY;
    *chain = nullptr;
    // The defaults are stored before parsing, so an omitted msgid means any operation, and chain
    // is null on every early return. The format comes from the caller so that argument errors name
    // the right method.
    if (!PyArg_ParseTuple(args, format, msgid, &all, &timeout)) return kRaised;
    if (not_valid(self)) return kRaised;
    timeval limit;
    timeval* limit_arg = timeout_arg(timeout, &limit);
    int type;
    {
        BlockingCall blocking(self);
        if (!blocking) return kRaised;
        // Returns 0 with no chain when the time runs out, and -1 on failure; both callers tell
        // these cases apart from kRaised, which means that a Python exception is already set.
        type = ldap_result(self->ldap, *msgid, all, limit_arg, chain);
    }
    log_result_chain(self, type, *chain);
    return type;
}

}  // namespace

PyObject* method_result(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    int msgid;
    LDAPMessage* chain;
    int type = await_result(self, args, "|iid:result", &msgid, &chain);
    if (type == kRaised) return nullptr;
    if (type == -1) {
        // An error return may still leave a chain, and this method holds it as a bare pointer, so
        // it is freed by hand before raising.
        if (chain) ldap_msgfree(chain);
        return LDAPerror(self->ldap);
    }
    // The final result's code and texts stay in errno, error and matched, so a failed answer
    // can be told from an empty one.
    if (chain && type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE &&
        type != LDAP_RES_INTERMEDIATE)
        ldap_result2error(self->ldap, chain, 0);
    PyRef data;
    if (chain && type == LDAP_RES_SEARCH_REFERENCE) {
        // Both conversions consume the chain, which is why the error return after each has nothing
        // to free.
        data.reset(reference_urls(self->ldap, chain));
        if (!data) return nullptr;
    } else if (chain) {
        data.reset(message_to_list(self->ldap, chain));
        if (!data) return nullptr;
    } else {
        data = PyRef::borrowed(Py_None);
    }
    // On a timeout type is 0, which pairs with the None data above to give (None, None).
    PyRef result_type(result_type_object(self->state, type));
    if (!result_type) return nullptr;
    return PyTuple_Pack(2, result_type.get(), data.get());
}

PyObject* method_result_ext(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    int msgid;
    LDAPMessage* chain;
    int type = await_result(self, args, "|iid:result_ext", &msgid, &chain);
    if (type == kRaised) return nullptr;
    // Owns the chain from here on, so the many early returns below need no cleanup. The branches
    // that pass the chain to a consuming converter release it first.
    MessagePtr owned(chain, ldap_msgfree);
    if (type == -1) return LDAPerror(self->ldap);
    if (!chain) {  // the time ran out
        PyRef none_list(PyList_New(0));
        if (!none_list) return nullptr;
        // A timeout gives a Result as well: type 0, data None, the msgid that was asked for, and
        // an empty control list.
        return make_result(self->state, 0, Py_None, msgid, none_list.get(), nullptr);
    }
    LDAPMessage* final = ldap_last_message(chain);
    // Taken from the message and not from the argument, which may be the wildcard: waiting with -1
    // for an answer to operation 7 reports 7.
    int answered = ldap_msgid(final);
    if (type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE &&
        type != LDAP_RES_INTERMEDIATE) {
        // The last argument, 0, leaves the chain unfreed, since controls, referrals and data are
        // still to be read from it.
        int code = ldap_result2error(self->ldap, chain, 0);
        // A compare answers through its result code, so true and false are both valid outcomes
        // although neither equals LDAP_SUCCESS. The same codes on another type of result raise.
        bool answer = code == LDAP_SUCCESS ||
                      (type == LDAP_RES_COMPARE &&
                       (code == LDAP_COMPARE_TRUE || code == LDAP_COMPARE_FALSE));
        if (!answer) return LDAPerror_final(self->ldap, final);
    }
    // Controls and referrals are read before the data, because the reference and entry branches
    // below give the chain away.
    PyRef controls(message_controls(self->ldap, final));
    if (!controls) return nullptr;
    PyRef referrals(chain_referrals(self->state, self->ldap, chain));
    if (!referrals) return nullptr;
    PyRef data;
    if (type == LDAP_RES_INTERMEDIATE) {
        // Both parts of an intermediate response are optional, and a missing one becomes None,
        // distinct from an empty one. The name is returned as str and the value as bytes. The
        // chain stays with owned here, as the parse does not consume it.
        std::optional<std::string_view> name, value;
        if (ldap_parse_intermediate(self->ldap, chain, &name, &value) != LDAP_SUCCESS)
            return LDAPerror(self->ldap);
        PyRef name_obj, value_obj;
        if (name)
            name_obj.reset(text_to_str(name->data(), static_cast<Py_ssize_t>(name->size())));
        else
            name_obj = PyRef::borrowed(Py_None);
        if (value)
            value_obj.reset(PyBytes_FromStringAndSize(value->data(),
                                                      static_cast<Py_ssize_t>(value->size())));
        else
            value_obj = PyRef::borrowed(Py_None);
        if (!name_obj || !value_obj) return nullptr;
        data.reset(PyTuple_Pack(2, name_obj.get(), value_obj.get()));
    } else if (type == LDAP_RES_SEARCH_REFERENCE) {
        // release() passes ownership to the converter, which frees the chain; keeping it in owned
        // as well would free it twice.
        data.reset(reference_urls(self->ldap, owned.release()));
    } else {
        data.reset(message_to_list(self->ldap, owned.release()));
    }
    if (!data) return nullptr;
    return make_result(self->state, type, data.get(), answered, controls.get(), referrals.get());
}

PyObject* method_abandon(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    int msgid;
    if (!PyArg_ParseTuple(args, "i:abandon", &msgid)) return nullptr;
    if (not_valid(self)) return nullptr;
    // The local record of the operation is dropped before the library is asked to abandon it, so
    // it is gone even when ldap_abandon then fails and raises.
    forget_started(self, msgid);
    if (ldap_abandon(self->ldap, msgid) == -1) return LDAPerror(self->ldap);
    Py_RETURN_NONE;
}

}  // namespace ldapmodule
