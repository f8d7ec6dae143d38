/*
 * Carries LDAP controls between Python and the library in both directions. Going out,
 * control_value encodes a control's value to bytes, and controls_converter turns a sequence of
 * Control objects into views that borrow their text from objects held in the same ControlsArg.
 * Coming back, controls_to_list builds Python controls from parsed ones, decode_control unpacks
 * their values by OID, and final_result and LDAPerror_final put them on a result or on the pending
 * exception. Functions that return PyObject* give a new reference, or null with an exception set.
 */
#include "convert/controls.hpp"

#include "module/constants.hpp"
#include "convert/values.hpp"
#include "module/errors.hpp"

#include <climits>
#include <optional>
#include <string>
#include <string_view>

namespace ldapmodule {

namespace {

// An attribute of ldap.controls (Control, Result, Referral, _from_wire): a new reference. The
// package is imported by then (ldap/__init__.py imports it), so this is a lookup.
PyObject* controls_attr(const char* name) {
    PyRef module(PyImport_ImportModule("ldap.controls"));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), name);
}

std::string_view view_of(const char* data, Py_ssize_t size) {
    return std::string_view(data, static_cast<size_t>(size));
}

PyObject* bytes_of(std::string_view value) {
    return PyBytes_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

PyObject* str_or_none(const std::optional<std::string>& text) {
    if (!text) Py_RETURN_NONE;
    return text_to_str(text->data(), static_cast<Py_ssize_t>(text->size()));
}

// Negative stands for an absent field, so 0 stays a real value: -1 gives None and 0 gives 0.
PyObject* int_or_none(int value) {
    if (value < 0) Py_RETURN_NONE;
    return PyLong_FromLong(value);
}

// A library encoder's failure: ValueError with its reason.
PyObject* encode_failed(const char* kind, const std::string& why) {
    // Returns null so that a caller can set the error and leave in one statement.
    PyErr_Format(PyExc_ValueError, "cannot encode the %s control: %s", kind,
                 why.empty() ? "bad value" : why.c_str());
    return nullptr;
}

// A library decoder's failure: DECODING_ERROR with its reason, in this module's classes.
PyObject* decode_failed(PyObject* module, const std::string& why) {
    return LDAPerror_code(module_state(module), LDAP_DECODING_ERROR,
                          why.empty() ? "the control's value does not decode" : why);
}

// The text of a str argument, or null with TypeError naming `what`.
const char* text_arg(PyObject* obj, const char* what, Py_ssize_t* size, PyRef* holder) {
    // The returned pointer may lie in the str or in *holder, so the caller keeps both until it has
    // finished with the text.
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return utf8_of(obj, size, holder);
}

bool int_arg(PyObject* obj, const char* what, int* out) {
    long value = PyLong_AsLong(obj);
    // -1 is also a legal result of PyLong_AsLong, so only a pending exception tells a failure from
    // the number. A real -1 goes on to the range test and gets the ValueError.
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0 || value > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "%s must be from 0 to %d", what, INT_MAX);
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

PyObject* value_bytes_result(const std::string& out) {
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

}  // namespace

// An "O&" converter: 1 for success, 0 with an exception set. None and an empty sequence leave the
// ControlsArg untouched. The views stored here own nothing; they are good only as long as the
// `held` list beside them, so the two must live and die together.
int controls_converter(PyObject* obj, void* out) {
    auto* arg = static_cast<ControlsArg*>(out);
    if (obj == Py_None) return 1;
    PyRef items(PySequence_Fast(obj, "controls must be a sequence of ldap.controls.Control"));
    if (!items) return 0;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    if (count == 0) return 1;
    // Looked up after the empty test, so a call without controls does no import lookup.
    PyRef control_type(controls_attr("Control"));
    if (!control_type) return 0;
    arg->views.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        int is_control = PyObject_IsInstance(item, control_type.get());
        if (is_control < 0) return 0;
        if (!is_control) {
            PyErr_Format(PyExc_TypeError,
                         "controls[%zd] is %.100s, not an ldap.controls.Control", i,
                         Py_TYPE(item)->tp_name);
            return 0;
        }
        PyRef oid(PyObject_GetAttrString(item, "oid"));
        // Each lookup runs only if the one before it worked, so no Python code runs with an
        // exception pending, and testing `critical` alone covers all three.
        PyRef value(oid ? PyObject_GetAttrString(item, "value") : nullptr);
        PyRef critical(value ? PyObject_GetAttrString(item, "critical") : nullptr);
        if (!critical) return 0;
        if (!PyUnicode_Check(oid.get())) {
            PyErr_Format(PyExc_TypeError, "controls[%zd]: the OID must be str, not %.100s", i,
                         Py_TYPE(oid.get())->tp_name);
            return 0;
        }
        if (value.get() != Py_None && !PyBytes_Check(value.get())) {
            PyErr_Format(PyExc_TypeError,
                         "controls[%zd]: the value must be bytes or None, not %.100s", i,
                         Py_TYPE(value.get())->tp_name);
            return 0;
        }
        // Truth testing can run Python code and raise, hence three outcomes: -1 for an error, 0 or
        // 1 for the flag.
        int is_critical = PyObject_IsTrue(critical.get());
        if (is_critical < 0) return 0;
        PyRef holder;
        Py_ssize_t oid_size = 0;
        const char* oid_text = utf8_of(oid.get(), &oid_size, &holder);
        if (!oid_text) return 0;
        if (oid_size == 0) {
            PyErr_Format(PyExc_ValueError, "controls[%zd]: the OID is empty", i);
            return 0;
        }
        LDAPControl view;
        view.oid = view_of(oid_text, oid_size);
        view.critical = is_critical != 0;
        // None leaves the value unset, while b"" sets an empty view: a control without a value and
        // one with an empty value are different on the wire.
        if (value.get() != Py_None)
            view.value = view_of(PyBytes_AS_STRING(value.get()), PyBytes_GET_SIZE(value.get()));
        arg->views.push_back(view);
        // The owners follow their view into the argument. The bytes do not move with the
        // references, so the view's pointers still hold. `holder` is kept only when utf8_of filled
        // it; otherwise the text belongs to the OID object.
        arg->held.push_back(std::move(oid));
        arg->held.push_back(std::move(value));
        if (holder) arg->held.push_back(std::move(holder));
    }
    return 1;
}

// Reads the keywords of a function that takes its kwargs dict directly. A null `response` means
// the function has no such keyword, and it is then refused like an unknown one. Outputs whose
// keyword is absent keep the values the caller gave them, so the caller sets the defaults first.
bool parse_control_keywords(PyObject* kwargs, const char* name, ControlsArg* controls,
                            bool* response) {
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return true;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next lends its key and value, so neither is released here. Keys in a dict are unique,
    // so the converter fills `controls` at most once.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "controls") == 0) {
            if (!controls_converter(value, controls)) return false;
        } else if (response && PyUnicode_Check(key) &&
                   PyUnicode_CompareWithASCIIString(key, "response") == 0) {
            int flag = PyObject_IsTrue(value);
            if (flag < 0) return false;
            *response = flag != 0;
        } else {
            PyErr_Format(PyExc_TypeError, "%R is an invalid keyword argument for %s()", key,
                         name);
            return false;
        }
    }
    return true;
}

PyObject* controls_to_list(const std::vector<LDAPControl>& found) {
    PyRef list(PyList_New(0));
    // With nothing found this returns the empty list without looking up _from_wire; if the list
    // could not be made, release() passes on the null.
    if (!list || found.empty()) return list.release();
    PyRef from_wire(controls_attr("_from_wire"));
    if (!from_wire) return nullptr;
    for (const LDAPControl& control : found) {
        PyRef oid(text_to_str(control.oid.data(), static_cast<Py_ssize_t>(control.oid.size())));
        if (!oid) return nullptr;
        PyRef value;
        // The reverse of the rule in controls_converter: an absent value becomes None and an empty
        // one becomes b"".
        if (control.value)
            value.reset(bytes_of(*control.value));
        else
            value = PyRef::borrowed(Py_None);
        if (!value) return nullptr;
        PyRef item(PyObject_CallFunctionObjArgs(from_wire.get(), oid.get(),
                                                control.critical ? Py_True : Py_False,
                                                value.get(), nullptr));
        // PyList_Append takes its own reference, so `item` drops its one at the end of each round.
        // An exception from _from_wire ends the whole conversion, and the partial list is freed.
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}

PyObject* message_controls(LDAP* ld, const LDAPMessage* msg) {
    // A null message parses nothing and gives an empty list rather than None, so attach_controls
    // can read the list's size directly.
    std::vector<LDAPControl> found;
    if (msg && ldap_get_controls(ld, msg, &found) != LDAP_SUCCESS) found.clear();
    return controls_to_list(found);
}

// Makes one Referral for each search reference in the chain, from a list of its URLs and either
// None or an exception object. The chain is only read here; it is not freed. A null chain, or one
// without references, gives an empty list.
PyObject* chain_referrals(ModuleState* state, LDAP* ld, LDAPMessage* chain) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    LDAPMessage* reference = chain ? ldap_first_reference(ld, chain) : nullptr;
    if (!reference) return list.release();
    PyRef referral_type(controls_attr("Referral"));
    if (!referral_type) return nullptr;
    for (; reference; reference = ldap_next_reference(ld, reference)) {
        std::vector<std::string> urls;
        std::string reason;
        int failure = 0;
        if (ldap_parse_reference(ld, reference, &urls, &reason, &failure) != LDAP_SUCCESS)
            return LDAPerror(ld);
        PyRef url_list(PyList_New(0));
        if (!url_list) return nullptr;
        for (const std::string& url : urls) {
            PyRef text(text_to_str(url.data(), static_cast<Py_ssize_t>(url.size())));
            if (!text || PyList_Append(url_list.get(), text.get()) != 0) return nullptr;
        }
        PyRef error;
        if (failure != 0) {
            // The exception object is made by raising it and taking it straight back. The fetch
            // must come before other Python calls, which must not run with an exception pending,
            // and normalizing turns the fetched pieces into an instance. That instance is stored
            // in the Referral, not raised.
            LDAPerror_code(state, failure, reason);
            PyObject *type, *exc, *traceback;
            PyErr_Fetch(&type, &exc, &traceback);
            PyErr_NormalizeException(&type, &exc, &traceback);
            Py_XDECREF(type);
            Py_XDECREF(traceback);
            if (!exc) return nullptr;
            // PyErr_Fetch handed over ownership of all three objects: two were released above, and
            // this one passes to `error`.
            error.reset(exc);
        } else {
            error = PyRef::borrowed(Py_None);
        }
        PyRef item(PyObject_CallFunctionObjArgs(referral_type.get(), url_list.get(), error.get(),
                                                nullptr));
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}

// Calls Result(type, data, msgid, controls, referrals). The object arguments stay the caller's.
// `data` and `controls` must not be null, because a null pointer ends the argument list of the
// call and Result would get too few arguments. Null `referrals` is allowed and means an empty
// list.
PyObject* make_result(ModuleState* state, int type, PyObject* data, int msgid,
                      PyObject* controls, PyObject* referrals) {
    PyRef result_type(controls_attr("Result"));
    if (!result_type) return nullptr;
    // result() keeps its described names; these answers name the two version 3 types too.
    PyRef type_name(type == LDAP_RES_EXTENDED      ? PyUnicode_InternFromString("RES_EXTENDED")
                    : type == LDAP_RES_INTERMEDIATE ? PyUnicode_InternFromString("RES_INTERMEDIATE")
                                                    : result_type_object(state, type));
    PyRef id(PyLong_FromLong(msgid));
    PyRef empty;
    if (!referrals) {
        empty.reset(PyList_New(0));
        referrals = empty.get();
    }
    // If the empty list could not be made, `referrals` is null again here, so this one test covers
    // that failure too.
    if (!type_name || !id || !referrals) return nullptr;
    return PyObject_CallFunctionObjArgs(result_type.get(), type_name.get(), data, id.get(),
                                        controls, referrals, nullptr);
}

PyObject* final_result(ModuleState* state, LDAP* ld, LDAPMessage* final, PyObject* data,
                       int msgid) {
    // The controls are read from the same message whose type names the result, so `final` must not
    // be null. It is not freed here.
    PyRef controls(message_controls(ld, final));
    if (!controls) return nullptr;
    return make_result(state, ldap_msgtype(final), data, msgid, controls.get(), nullptr);
}

PyObject* LDAPerror_final(LDAP* ld, const LDAPMessage* final) {
    // The list is built before LDAPerror sets the exception, since building it calls Python code,
    // which must not run with one pending.
    PyRef controls(message_controls(ld, final));
    if (!controls) return nullptr;  // DECODING_ERROR: the answer cannot be read whole
    LDAPerror(ld);
    return attach_controls(controls.get());
}

// Adds a non-empty controls list to the exception already pending and returns null in every case,
// so callers can return its result directly. With an empty list the exception is not touched, and
// its dictionary has no "controls" key.
PyObject* attach_controls(PyObject* controls) {
    if (PyList_GET_SIZE(controls) == 0) return nullptr;
    // The value dictionary is the instance's first argument: the controls join it there.
    PyObject *type, *exc, *traceback;
    // Fetching clears the error indicator so that the attribute lookup below can run, and
    // normalizing makes sure there is an instance with `args` to look at.
    PyErr_Fetch(&type, &exc, &traceback);
    PyErr_NormalizeException(&type, &exc, &traceback);
    if (exc) {
        PyObject* args = PyObject_GetAttrString(exc, "args");
        if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 &&
            PyDict_Check(PyTuple_GET_ITEM(args, 0))) {
            // A failure to add the controls is dropped, so the caller still sees the first error.
            // An exception whose first argument is not a dictionary goes back without controls.
            if (PyDict_SetItemString(PyTuple_GET_ITEM(args, 0), "controls", controls) != 0)
                PyErr_Clear();
        } else if (!args) {
            PyErr_Clear();
        }
        Py_XDECREF(args);
    }
    // PyErr_Restore takes over the three references, so they are not released here.
    PyErr_Restore(type, exc, traceback);
    return nullptr;
}

// The text before "--" is the signature that Python splits off for inspect and help(); the marker
// and the blank line after it must stay as they are. The same goes for decode_control_doc.
const char control_value_doc[] =
    "_control_value($module, kind, /, *args)\n--\n\n"
    "The value of a request control of `kind`, as the library encodes it (bytes). For\n"
    "ldap.controls; a value that cannot be encoded is a ValueError.";

const char decode_control_doc[] =
    "_decode_control($module, oid, value, /)\n--\n\n"
    "The fields of a response control's value, as the library decodes it, or None for an OID\n"
    "it has no decoder for. For ldap.controls; a value that does not decode is a\n"
    "DECODING_ERROR.";

// The first argument picks a branch, and each branch parses the remaining arguments with its own
// format. The views given to the encoders borrow from `args` or from local holders, so those must
// stay alive until the encoder returns.
PyObject* control_value(PyObject* module, PyObject* args) {
    (void)module;
    if (PyTuple_GET_SIZE(args) < 1 || !PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
        PyErr_SetString(PyExc_TypeError, "_control_value() needs the kind of control, a str");
        return nullptr;
    }
    // The text is cached inside the str object, which `args` keeps alive, so `kind` and `name`
    // need no holder.
    const char* kind = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 0));
    if (!kind) return nullptr;
    PyRef rest(PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
    if (!rest) return nullptr;
    std::string out, why;
    std::string_view name(kind);
    // Both kinds take a single filter str and differ only in the encoder and the name used in the
    // error.
    if (name == "assertion" || name == "matched_values") {
        PyObject* filter;
        if (!PyArg_ParseTuple(rest.get(), "U:_control_value", &filter)) return nullptr;
        Py_ssize_t size = 0;
        PyRef holder;
        const char* text = utf8_of(filter, &size, &holder);
        if (!text) return nullptr;
        int rc = name == "assertion"
                     ? ldap_encode_assertion(view_of(text, size), &out, &why)
                     : ldap_encode_matched_values(view_of(text, size), &out, &why);
        if (rc != LDAP_SUCCESS)
            return encode_failed(name == "assertion" ? "Assertion" : "MatchedValues", why);
        return value_bytes_result(out);
    }
    if (name == "attribute_selection") {
        PyObject* attrs;
        if (!PyArg_ParseTuple(rest.get(), "O:_control_value", &attrs)) return nullptr;
        PyRef items(PySequence_Fast(attrs, "attrlist must be a sequence of str"));
        if (!items) return nullptr;
        // Declared outside the loop because `names` points into these until the encoder has run; a
        // holder local to one round would free its text too early.
        std::vector<PyRef> holders;
        std::vector<std::string_view> names;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
            Py_ssize_t size = 0;
            PyRef holder;
            const char* text = text_arg(PySequence_Fast_GET_ITEM(items.get(), i),
                                        "an attribute name", &size, &holder);
            if (!text) return nullptr;
            names.push_back(view_of(text, size));
            holders.push_back(std::move(holder));
        }
        // This encoder reports no reason, so `why` is still empty and the error reads "cannot
        // encode the read-entry control: bad value". The paged and extended_dn branches work the
        // same way.
        if (ldap_encode_attribute_selection(names, &out) != LDAP_SUCCESS)
            return encode_failed("read-entry", why);
        return value_bytes_result(out);
    }
    if (name == "sort") {
        PyObject* keys;
        if (!PyArg_ParseTuple(rest.get(), "O:_control_value", &keys)) return nullptr;
        PyRef items(PySequence_Fast(keys, "the sort keys must be a sequence"));
        if (!items) return nullptr;
        std::vector<PyRef> holders;
        std::vector<LDAPSortKey> parsed;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
            PyObject *attribute, *rule;
            int reverse = 0;
            // A key is a tuple of attribute, rule and reverse flag, such as ("cn", "", True). The
            // rule must be a str, so None is refused; the flag may be any object with a truth
            // value.
            if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "UUp:sort key",
                                  &attribute, &rule, &reverse))
                return nullptr;
            Py_ssize_t attr_size = 0, rule_size = 0;
            PyRef attr_holder, rule_holder;
            const char* attr_text = utf8_of(attribute, &attr_size, &attr_holder);
            // The rule is read only if the attribute was, so one null test serves both.
            const char* rule_text = attr_text ? utf8_of(rule, &rule_size, &rule_holder) : nullptr;
            if (!rule_text) return nullptr;
            parsed.push_back({view_of(attr_text, attr_size), view_of(rule_text, rule_size),
                              reverse != 0});
            holders.push_back(std::move(attr_holder));
            holders.push_back(std::move(rule_holder));
        }
        if (ldap_encode_sort_request(parsed, &out, &why) != LDAP_SUCCESS)
            return encode_failed("Sort", why);
        return value_bytes_result(out);
    }
    if (name == "vlv") {
        int before, after, offset, count;
        PyObject *assertion, *context;
        if (!PyArg_ParseTuple(rest.get(), "iiiiOO:_control_value", &before, &after, &offset,
                              &count, &assertion, &context))
            return nullptr;
        LDAPVlvRequest request;
        request.before = before;
        request.after = after;
        request.offset = offset;
        request.count = count;
        // None for the assertion selects the target by offset; bytes select it by value. The
        // offset and count are copied in both cases.
        request.by_offset = assertion == Py_None;
        if (assertion != Py_None) {
            if (!PyBytes_Check(assertion)) {
                PyErr_SetString(PyExc_TypeError, "the assertion value must be bytes");
                return nullptr;
            }
            request.assertion = view_of(PyBytes_AS_STRING(assertion), PyBytes_GET_SIZE(assertion));
        }
        // None leaves the context as the request was constructed, while b"" sets an empty one.
        if (context != Py_None) {
            if (!PyBytes_Check(context)) {
                PyErr_SetString(PyExc_TypeError, "context must be bytes or None");
                return nullptr;
            }
            request.context = view_of(PyBytes_AS_STRING(context), PyBytes_GET_SIZE(context));
        }
        if (ldap_encode_vlv_request(request, &out, &why) != LDAP_SUCCESS)
            return encode_failed("VirtualListView", why);
        return value_bytes_result(out);
    }
    if (name == "paged") {
        PyObject* size_obj;
        const char* cookie;
        Py_ssize_t cookie_size;
        // The cookie comes with its length, so null bytes in it survive. The size is taken as an
        // object so that int_arg can check it: -5 gives "the page size must be from 0 to
        // 2147483647".
        if (!PyArg_ParseTuple(rest.get(), "Oy#:_control_value", &size_obj, &cookie, &cookie_size))
            return nullptr;
        int size;
        if (!int_arg(size_obj, "the page size", &size)) return nullptr;
        if (ldap_encode_paged_request(size, view_of(cookie, cookie_size), &out) != LDAP_SUCCESS)
            return encode_failed("PagedResults", why);
        return value_bytes_result(out);
    }
    if (name == "extended_dn") {
        PyObject* format_obj;
        if (!PyArg_ParseTuple(rest.get(), "O:_control_value", &format_obj)) return nullptr;
        int format;
        // Only the range is checked here; which formats are valid is left to the encoder.
        if (!int_arg(format_obj, "format", &format)) return nullptr;
        if (ldap_encode_extended_dn(format, &out) != LDAP_SUCCESS)
            return encode_failed("ExtendedDN", why);
        return value_bytes_result(out);
    }
    // A new kind needs its own branch above, or it ends up here as a ValueError.
    PyErr_Format(PyExc_ValueError, "no control of kind %s", kind);
    return nullptr;
}

// Picks the decoder by OID and returns a plain tuple whose shape depends on that OID. A value the
// library rejects goes through decode_failed.
PyObject* decode_control(PyObject* module, PyObject* args) {
    const char* oid;
    const char* data;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "sy#:_decode_control", &oid, &data, &size)) return nullptr;
    std::string_view name(oid);
    std::string_view value = view_of(data, size);
    std::string why;
    if (name == "1.2.840.113556.1.4.474") {  // sort response
        LDAPSortResult result;
        if (ldap_decode_sort_response(value, &result, &why) != LDAP_SUCCESS)
            return decode_failed(module, why);
        PyRef attribute(str_or_none(result.attribute));
        if (!attribute) return nullptr;
        // "O" takes a new reference of its own, so `attribute` can release its one on return. A
        // code of 0 with no attribute gives (0, None).
        return Py_BuildValue("(iO)", result.result, attribute.get());
    }
    if (name == "2.16.840.1.113730.3.4.10") {  // virtual list view response
        LDAPVlvResponse response;
        if (ldap_decode_vlv_response(value, &response, &why) != LDAP_SUCCESS)
            return decode_failed(module, why);
        PyRef context(bytes_or_none(response.context));
        if (!context) return nullptr;
        // The result code comes third here, after target and count, whereas the sort tuple has it
        // first.
        return Py_BuildValue("(iiiO)", response.target, response.count, response.result,
                             context.get());
    }
    // Both OIDs carry an entry of the same layout, so the result does not say which one it was;
    // the caller knows from the OID it passed.
    if (name == "1.3.6.1.1.13.1" || name == "1.3.6.1.1.13.2") {  // pre-read, post-read
        LDAPReadEntry entry;
        if (ldap_decode_read_entry(value, &entry, &why) != LDAP_SUCCESS)
            return decode_failed(module, why);
        PyRef dn(text_to_str(entry.dn.data(), static_cast<Py_ssize_t>(entry.dn.size())));
        PyRef attrs(PyDict_New());
        if (!dn || !attrs) return nullptr;
        for (const auto& [attr, values] : entry.attrs) {
            PyRef key(text_to_str(attr.data(), static_cast<Py_ssize_t>(attr.size())));
            PyRef list(PyList_New(0));
            if (!key || !list) return nullptr;
            // Attribute names become str but values stay bytes, since they may be binary. An
            // attribute without values keeps its key, with an empty list.
            for (const std::string& one : values) {
                PyRef item(bytes_of(one));
                if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
            }
            // Setting a key again replaces its list, so if a name came twice the later values
            // would stand.
            if (PyDict_SetItem(attrs.get(), key.get(), list.get()) != 0) return nullptr;
        }
        return PyTuple_Pack(2, dn.get(), attrs.get());
    }
    if (name == "1.2.840.113556.1.4.319") {  // paged results
        int estimate = 0;
        std::string cookie;
        if (ldap_decode_paged_response(value, &estimate, &cookie, &why) != LDAP_SUCCESS)
            return decode_failed(module, why);
        // The cookie is bytes that can go back through the "paged" kind of control_value to ask
        // for the next page. An empty one gives b"", not None, and marks the last page.
        PyRef cookie_obj(bytes_of(cookie));
        if (!cookie_obj) return nullptr;
        return Py_BuildValue("(iO)", estimate, cookie_obj.get());
    }
    if (name == "1.3.6.1.4.1.42.2.27.8.5.1") {  // password policy
        LDAPPasswordPolicy policy;
        if (ldap_decode_password_policy(value, &policy, &why) != LDAP_SUCCESS)
            return decode_failed(module, why);
        // With expires_in 3600 and the other two at -1 the result is (3600, None, None). A grace
        // count of 0 stays 0, which differs from no count at all.
        PyRef expires(int_or_none(policy.expires_in)), grace(int_or_none(policy.grace_remaining)),
            error(int_or_none(policy.error));
        if (!expires || !grace || !error) return nullptr;
        return PyTuple_Pack(3, expires.get(), grace.get(), error.get());
    }
    // An unknown OID is not an error, unlike an unknown kind in control_value, because a server
    // may send controls that have no decoder here.
    Py_RETURN_NONE;
}

}  // namespace ldapmodule
