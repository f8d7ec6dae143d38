// The session fields shown as connection attributes, and the printed form.
#include "connection/connection.hpp"

#include "common/guard.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace ldapmodule {

namespace {

// The session keeps lberoptions in one byte, read back as a signed value.
int read_lberoptions(LDAP* ld) {
    // The cast chain makes the sign explicit: a stored 200 reads back as -56, and 255 as -1.
    return static_cast<signed char>(
        static_cast<unsigned char>(ldap_get_field(ld, LdapField::lberoptions)));
}

PyObject* optional_text(const std::optional<std::string>& text) {
    if (!text) Py_RETURN_NONE;
    return text_to_str(text->data(), static_cast<Py_ssize_t>(text->size()));
}

// One attribute that takes an integer, with both bounds inclusive.
struct Settable {
    const char* name;
    LdapField field;
    long low;
    long high;
};

// "version" is not in this table because it accepts two separate values and not a range;
// connection_setattro handles it on its own. For deref the range is wider than the named
// constants, and deref_name prints any other number as "*illegal*".
constexpr Settable kSettable[] = {
    {"lberoptions", LdapField::lberoptions, 0, 255},
    {"deref", LdapField::deref, 0, INT_MAX},
    {"timelimit", LdapField::timelimit, 0, INT_MAX},
    {"sizelimit", LdapField::sizelimit, 0, INT_MAX},
    {"refhoplimit", LdapField::refhoplimit, 0, INT_MAX},
    {"options", LdapField::options, 0, 4},
};

// Tested before the value is looked at, so assigning to one of these, or deleting it, raises
// AttributeError whatever the value is.
constexpr const char* kReadOnly[] = {"errno", "error", "valid", "matched"};

const char* deref_name(int deref) {
    switch (deref) {
        case LDAP_DEREF_NEVER: return "DEREF_NEVER";
        case LDAP_DEREF_SEARCHING: return "DEREF_SEARCHING";
        case LDAP_DEREF_FINDING: return "DEREF_FINDING";
        case LDAP_DEREF_ALWAYS: return "DEREF_ALWAYS";
        default: return "*illegal*";
    }
}

// The printed form never exceeds this many bytes, its terminator included.
constexpr size_t kReprLimit = 4096;
constexpr std::string_view kEllipsis = "...";

// Cuts text to at most `limit` bytes, ending with "..." when cut; never inside a UTF-8 sequence.
std::string cut_text(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    // Room for the dots is set aside first: a limit of 10 keeps at most 7 bytes. If the first byte
    // to be dropped, text[7], is a continuation byte, the cut moves back to the start of that
    // character, which is then left out whole.
    size_t keep = limit > kEllipsis.size() ? limit - kEllipsis.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    std::string cut = text.substr(0, keep);
    cut += kEllipsis;
    return cut;
}

}  // namespace

PyObject* connection_getattro(PyObject* self_obj, PyObject* name_obj) {
    LDAPObject* self = as_connection(self_obj);
    const char* name = PyUnicode_Check(name_obj) ? PyUnicode_AsUTF8(name_obj) : nullptr;
    if (!name) {
        // A name that is not a str, or has no UTF-8 form, cannot match below. The error is cleared
        // and the generic lookup gives its own answer.
        PyErr_Clear();
        return PyObject_GenericGetAttr(self_obj, name_obj);
    }
    LDAP* ld = self->ldap;
    auto field = [ld](LdapField f) { return PyLong_FromLong(ldap_get_field(ld, f)); };
    if (std::strcmp(name, "lberoptions") == 0) return PyLong_FromLong(read_lberoptions(ld));
    if (std::strcmp(name, "deref") == 0) return field(LdapField::deref);
    if (std::strcmp(name, "timelimit") == 0) return field(LdapField::timelimit);
    if (std::strcmp(name, "sizelimit") == 0) return field(LdapField::sizelimit);
    if (std::strcmp(name, "errno") == 0) return PyLong_FromLong(ldap_get_error_state(ld).code);
    if (std::strcmp(name, "error") == 0) return optional_text(ldap_get_error_state(ld).error);
    if (std::strcmp(name, "matched") == 0) return optional_text(ldap_get_error_state(ld).matched);
    if (std::strcmp(name, "refhoplimit") == 0) return field(LdapField::refhoplimit);
    if (std::strcmp(name, "options") == 0) return field(LdapField::options);
    // Comes from the connection object, unlike the other fields here, which are read from the
    // session.
    if (std::strcmp(name, "valid") == 0) return PyLong_FromLong(self->valid);
    if (std::strcmp(name, "version") == 0) return field(LdapField::version);
    // Methods and unknown names end here. Each name in connection_attributes must be answered
    // above: the generic lookup would find its descriptor, which calls this function again, and so
    // on without end.
    return PyObject_GenericGetAttr(self_obj, name_obj);
}

int connection_setattro(PyObject* self_obj, PyObject* name_obj, PyObject* value) {
    LDAPObject* self = as_connection(self_obj);
    const char* name = PyUnicode_Check(name_obj) ? PyUnicode_AsUTF8(name_obj) : nullptr;
    if (!name) {
        // PyUnicode_AsUTF8 sets its own exception for a str it cannot encode, and that one is
        // kept.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "attribute name must be a string");
        return -1;
    }
    for (const char* read_only : kReadOnly) {
        if (std::strcmp(name, read_only) == 0) {
            PyErr_SetString(PyExc_AttributeError, "read-only attribute");
            return -1;
        }
    }
    // The value is converted before the name is known to be settable, so any other name answers
    // a non-integer with this TypeError.
    if (!value || !PyIndex_Check(value)) {
        // Deleting an attribute arrives as a null value and gets this error too.
        PyErr_SetString(PyExc_TypeError, "expected integer");
        return -1;
    }
    // An integer too big for a long sets `overflow` and raises nothing, so 2**70 passes the check
    // for exceptions below and ends as ValueError, not TypeError.
    int overflow = 0;
    long number;
    {
        PyRef index(PyNumber_Index(value));
        // -1 is also a valid number, so failure is told by PyErr_Occurred and not by the value.
        number = index ? PyLong_AsLongAndOverflow(index.get(), &overflow) : -1;
        if (PyErr_Occurred()) {
            // Whatever __index__ raised is replaced, so a failed conversion looks the same as a
            // value of the wrong type.
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "expected integer");
            return -1;
        }
    }
    // An integer beyond the fields' 32-bit range is out of range for every one of them.
    bool fits = overflow == 0 && number >= INT_MIN && number <= INT_MAX;

    for (const Settable& row : kSettable) {
        if (std::strcmp(name, row.name) != 0) continue;
        if (!fits || number < row.low || number > row.high) {
            PyErr_SetString(PyExc_ValueError, "value out of range");
            return -1;
        }
        // The cast loses nothing, since `fits` has confirmed the int range.
        ldap_set_field(self->ldap, row.field, static_cast<int>(number));
        return 0;
    }
    if (std::strcmp(name, "version") == 0) {
        if (!fits || (number != LDAP_VERSION2 && number != LDAP_VERSION3)) {
            PyErr_SetString(PyExc_ValueError, "value out of range");
            return -1;
        }
        ldap_set_field(self->ldap, LdapField::version, static_cast<int>(number));
        return 0;
    }
    // Any other name is refused, so an instance cannot be given attributes of its own.
    PyErr_SetString(PyExc_NameError, "cannot set that field");
    return -1;
}

PyObject* connection_repr(PyObject* self_obj) {
    LDAP* ld = as_connection(self_obj)->ldap;
    const int lberoptions = read_lberoptions(ld);
    const int deref = ldap_get_field(ld, LdapField::deref);
    const int timelimit = ldap_get_field(ld, LdapField::timelimit);
    const int sizelimit = ldap_get_field(ld, LdapField::sizelimit);
    const int refhoplimit = ldap_get_field(ld, LdapField::refhoplimit);
    const int options = ldap_get_field(ld, LdapField::options);
    const LDAPErrorState state = ldap_get_error_state(ld);

    // An absent text and an empty one stay apart in the output: absent prints as (null) without
    // quotes, empty as ''.
    std::string error = state.error.value_or("");
    std::string matched = state.matched.value_or("");
    const char* error_quote = state.error ? "'" : "";
    const char* matched_quote = state.matched ? "'" : "";

    static constexpr char kFormat[] =
        "<LDAP {lberoptions:%d, deref:%s, timelimit:%d%s, sizelimit:%d%s, errno:%d, "
        "error:%s%s%s, matched:%s%s%s, refhoplimit:%d, options:< %s%s%s>}>";
    // One function both measures and writes, so the two passes cannot disagree on the fixed part.
    // With a null buffer of size 0, snprintf only returns the length it would need.
    auto format = [&](char* buf, size_t size, const char* error_text, const char* matched_text) {
        return std::snprintf(buf, size, kFormat, lberoptions, deref_name(deref), timelimit,
                             timelimit == LDAP_NO_LIMIT ? " (NO_LIMIT)" : "", sizelimit,
                             sizelimit == LDAP_NO_LIMIT ? " (NO_LIMIT)" : "", state.code,
                             error_quote, error_text, error_quote, matched_quote, matched_text,
                             matched_quote, refhoplimit, "",
                             (options & LDAP_OPT_REFERRALS) ? "OPT_REFERRALS " : "",
                             (options & LDAP_OPT_RESTART) ? "OPT_RESTART " : "");
    };

    // Everything but the two server texts is short; the texts share what is left of the limit.
    const int fixed = format(nullptr, 0, state.error ? "" : "(null)", state.matched ? "" : "(null)");
    if (fixed < 0) return PyErr_Format(PyExc_ValueError, "cannot format the connection");
    // The 1 is for the terminator: a fixed part of 200 bytes leaves 4096 - 1 - 200 = 3895 for both
    // texts. The quotes and any "(null)" are already counted in `fixed`.
    const size_t budget = kReprLimit - 1 - static_cast<size_t>(fixed);
    if (error.size() + matched.size() > budget) {
        // A text shorter than its half gives the rest to the other. With a budget of 3895, an
        // error of 100 bytes and a matched DN of 5000 get 100 and 3795; if both have 5000, they
        // get 1947 and 1948.
        const size_t half = budget / 2;
        size_t error_room = half, matched_room = budget - half;
        if (error.size() <= half) {
            error_room = error.size();
            matched_room = budget - error_room;
        } else if (matched.size() <= budget - half) {
            matched_room = matched.size();
            error_room = budget - matched_room;
        }
        error = cut_text(error, error_room);
        matched = cut_text(matched, matched_room);
    }

    char buf[kReprLimit];
    const int length = format(buf, sizeof buf, state.error ? error.c_str() : "(null)",
                              state.matched ? matched.c_str() : "(null)");
    if (length < 0) return PyErr_Format(PyExc_ValueError, "cannot format the connection");
    // snprintf returns the length it wanted, which may exceed what it wrote. The clamp keeps the
    // read inside the buffer.
    const size_t written = std::min(static_cast<size_t>(length), sizeof buf - 1);
    return text_to_str(buf, static_cast<Py_ssize_t>(written));
}

namespace {

// The attributes also appear on the type, as descriptors, so that dir(), help() and type checkers
// see them. Reads and writes through an instance never reach these: the attribute slots above
// come first, and the descriptors only pass what reaches them on to those slots.
PyObject* descriptor_get(PyObject* self, void* name) {
    // `name` is the closure pointer from the table below, the attribute's own name.
    PyRef name_obj(PyUnicode_FromString(static_cast<const char*>(name)));
    return name_obj ? connection_getattro(self, name_obj.get()) : nullptr;
}

int descriptor_set(PyObject* self, PyObject* value, void* name) {
    PyRef name_obj(PyUnicode_FromString(static_cast<const char*>(name)));
    // A deletion passes on its null value, which connection_setattro refuses.
    return name_obj ? connection_setattro(self, name_obj.get(), value) : -1;
}

// The # operator takes its argument unexpanded. This matters for errno, which the C library may
// define as a macro: passing the name through a second macro first would change the text. The same
// text is the descriptor's name and the closure that the attribute slots compare.
#define ATTRIBUTE(name, doc) \
    {#name, guarded<descriptor_get>, guarded<descriptor_set>, doc, const_cast<char*>(#name)}

}  // namespace

// Read-only names have a setter as well, so that the refusal and its message come from
// connection_setattro. The row of nulls ends the table.
PyGetSetDef connection_attributes[] = {
    ATTRIBUTE(lberoptions, "The session's encoding options (one byte)."),
    ATTRIBUTE(deref, "When aliases are dereferenced: DEREF_NEVER, _SEARCHING, _FINDING, _ALWAYS."),
    ATTRIBUTE(timelimit, "The time limit of searches, in seconds (NO_LIMIT: none)."),
    ATTRIBUTE(sizelimit, "The size limit of searches, in entries (NO_LIMIT: none)."),
    ATTRIBUTE(errno, "The result code of the last failure (read-only)."),
    ATTRIBUTE(error, "The server's text for the last failure, or None (read-only)."),
    ATTRIBUTE(matched, "The matched DN the server reported with the last failure, or None "
                       "(read-only)."),
    ATTRIBUTE(refhoplimit, "The most referral hops followed for one request."),
    ATTRIBUTE(options, "Option bits: OPT_REFERRALS, OPT_RESTART."),
    ATTRIBUTE(valid, "1 until unbind, 0 after it (read-only)."),
    ATTRIBUTE(version, "The protocol version, 3 (the default) or 2."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef ATTRIBUTE

}  // namespace ldapmodule
