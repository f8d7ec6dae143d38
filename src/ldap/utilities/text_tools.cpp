/*
 * Gives Python the library's escaping, parsing and building of DNs and search filters. Each
 * function checks its argument count, views its str or bytes arguments as UTF-8 text without
 * copying bytes objects, calls the syntax library and turns the output into Python objects. The
 * views own nothing, so the Python objects and holders behind them must live until the library
 * call is done. Failures leave as Python exceptions, with offsets recounted in characters so that
 * they fit the str shown in the message.
 */
#include "utilities/text_tools.hpp"

#include "common/guard.hpp"
#include "syntax/dn.hpp"
#include "syntax/filter.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ldapmodule {
namespace {

// Offsets in messages count characters of the str the caller passed, not UTF-8 bytes.
Py_ssize_t char_offset(std::string_view text, size_t byte_offset) {
    // An offset beyond the end is clamped, so the decoder below does not read past the text.
    if (byte_offset > text.size()) byte_offset = text.size();
    // Decoding the part before the offset and taking its length gives the count. In "é=x" the "="
    // is at byte 2, but the decoded prefix is "é", so the result is 1.
    PyRef prefix(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(byte_offset),
                                      "surrogateescape"));
    // The caller is about to raise its own error, so one from the decoder is cleared and the byte
    // offset serves instead.
    if (!prefix) {
        PyErr_Clear();
        return static_cast<Py_ssize_t>(byte_offset);
    }
    return PyUnicode_GET_LENGTH(prefix.get());
}

// METH_FASTCALL functions get a bare array and a count, so each must run this before it reads
// args. On a mismatch the TypeError is already set and the caller just returns nullptr.
bool check_arity(const char* name, Py_ssize_t nargs, Py_ssize_t wanted) {
    if (nargs == wanted) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd argument(s) (%zd given)", name, wanted,
                 nargs);
    return false;
}

// A str (any subclass) as UTF-8, lone surrogates back to their bytes.
bool text_of(PyObject* obj, const char* what, std::string_view& out, PyRef& holder) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(obj)->tp_name);
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = utf8_of(obj, &size, &holder);
    if (!text) return false;
    // The view copies nothing. The caller must keep both obj and holder alive for as long as it
    // uses out.
    out = std::string_view(text, static_cast<size_t>(size));
    return true;
}

// A value: bytes as they are, str as UTF-8. `binary` says which it was.
bool value_of(PyObject* obj, const char* what, std::string_view& out, PyRef& holder,
              bool* binary = nullptr) {
    // For bytes the view points into the object itself and holder is not used, so obj alone must
    // outlive it.
    if (PyBytes_Check(obj)) {
        out = std::string_view(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
        if (binary) *binary = true;
        return true;
    }
    if (binary) *binary = false;
    if (PyUnicode_Check(obj)) return text_of(obj, what, out, holder);
    PyErr_Format(PyExc_TypeError, "%s must be str or bytes, not %.100s", what,
                 Py_TYPE(obj)->tp_name);
    return false;
}

// ASCII, the common case, skips the UTF-8 decoder.
PyObject* str_of(std::string_view text) {
    for (char c : text) {
        // The cast is needed where char is signed: the byte 0xC3 would be negative there and pass
        // as ASCII. One such byte sends the whole text through the decoder.
        if (static_cast<unsigned char>(c) >= 0x80)
            return text_to_str(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
    // Below 0x80 each byte is one character, so the text can be copied as a one-byte string
    // unchanged.
    return PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, text.data(),
                                     static_cast<Py_ssize_t>(text.size()));
}

PyObject* filter_escape(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_arity("escape", nargs, 1)) return nullptr;
    std::string_view value;
    PyRef holder;
    if (!value_of(args[0], "value", value, holder)) return nullptr;
    std::string out;
    ldapc::escape_filter_value(value, out);
    return str_of(out);
}

PyObject* filter_build(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_arity("build", nargs, 2)) return nullptr;
    std::string_view template_text;
    PyRef template_holder;
    if (!text_of(args[0], "template", template_text, template_holder)) return nullptr;
    // A tuple cannot change its items, so the borrowed references read below stay alive while
    // their text is in use.
    if (!PyTuple_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "values must be a tuple");
        return nullptr;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(args[1]);
    std::vector<std::string_view> values(static_cast<size_t>(count));
    // One holder for each view, kept in step by index. Both vectors have their full size from the
    // start and last until build_filter has returned.
    std::vector<PyRef> holders(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!value_of(PyTuple_GET_ITEM(args[1], i), "a filter value", values[i], holders[i]))
            return nullptr;
    }
    std::string out;
    ldapc::FilterError error;
    switch (ldapc::build_filter(template_text, values, out, error)) {
    case ldapc::FilterBuildStatus::kOk:
        return str_of(out);
    case ldapc::FilterBuildStatus::kBadTemplate:
        // Here the fault lies in the template, so the offset is counted in the template text and
        // the message shows the caller's own object.
        PyErr_Format(PyExc_ValueError, "bad filter template: %s at offset %zd of %R",
                     error.what.c_str(), char_offset(template_text, error.offset), args[0]);
        return nullptr;
    case ldapc::FilterBuildStatus::kBadFilter: {
        // This offset refers to the filter after the values were put in, so the message must show
        // that text and not the template. If the str cannot be made, that error is raised instead.
        PyRef built(str_of(out));
        if (!built) return nullptr;
        PyErr_Format(PyExc_ValueError,
                     "the template gives no valid filter: %s at offset %zd of the built %R",
                     error.what.c_str(), char_offset(out, error.offset), built.get());
        return nullptr;
    }
    }
    return nullptr;
}

// Sets the exception for a failed DN call. For kNoMemory the details in error are not read. The
// result is false on both paths; dn_parse and dn_normalize ignore it and return nullptr
// themselves.
bool dn_failure(ldapc::DnStatus status, const ldapc::DnError& error, std::string_view dn,
                PyObject* dn_obj) {
    if (status == ldapc::DnStatus::kNoMemory) {
        PyErr_NoMemory();
    } else {
        PyErr_Format(PyExc_ValueError, "bad DN: %s at offset %zd of %R", error.what,
                     char_offset(dn, error.offset), dn_obj);
    }
    return false;
}

PyObject* dn_escape(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_arity("escape", nargs, 1)) return nullptr;
    std::string_view value;
    PyRef holder;
    if (!value_of(args[0], "value", value, holder)) return nullptr;
    std::string out;
    ldapc::escape_dn_value(value, out);
    return str_of(out);
}

// Returns a list of RDNs, each a list of (type, value) tuples, so that RDNs with several pairs
// keep their grouping: "cn=a+sn=b,c=US" gives [[("cn", "a"), ("sn", "b")], [("c", "US")]].
PyObject* dn_parse(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_arity("parse", nargs, 1)) return nullptr;
    std::string_view dn;
    PyRef holder;
    if (!text_of(args[0], "dn", dn, holder)) return nullptr;
    std::vector<ldapc::DnRdn> rdns;
    ldapc::DnError error;
    const ldapc::DnStatus status = ldapc::parse_dn(dn, rdns, error);
    if (status != ldapc::DnStatus::kOk) {
        dn_failure(status, error, dn, args[0]);
        return nullptr;
    }
    PyRef result(PyList_New(static_cast<Py_ssize_t>(rdns.size())));
    if (!result) return nullptr;
    // One buffer serves all values. This works because the Python object made from it holds a copy
    // before the next value is unescaped.
    std::string value;
    for (size_t i = 0; i < rdns.size(); ++i) {
        PyRef rdn(PyList_New(static_cast<Py_ssize_t>(rdns[i].size())));
        if (!rdn) return nullptr;
        for (size_t k = 0; k < rdns[i].size(); ++k) {
            const ldapc::DnAva& ava = rdns[i][k];
            PyRef type(str_of(ava.type));
            if (!type) return nullptr;
            // A value in binary form becomes bytes and others become str. dn_join makes the same
            // distinction, so a parsed list can be passed to it with the form of each value kept.
            const bool binary = ldapc::unescape_dn_value(ava.value, value) == ldapc::DnValueForm::kBinary;
            PyRef py_value(binary ? PyBytes_FromStringAndSize(value.data(),
                                                              static_cast<Py_ssize_t>(value.size()))
                                  : str_of(value));
            if (!py_value) return nullptr;
            // No holder is needed for pair: nothing between here and PyList_SET_ITEM can fail, and
            // the list then owns it.
            PyObject* pair = PyTuple_New(2);
            if (!pair) return nullptr;
            PyTuple_SET_ITEM(pair, 0, type.release());
            PyTuple_SET_ITEM(pair, 1, py_value.release());
            PyList_SET_ITEM(rdn.get(), static_cast<Py_ssize_t>(k), pair);
        }
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), rdn.release());
    }
    return result.release();
}

// A sequence, but not a text: a str handed where RDNs are expected is a slip, not a list of
// one-character RDNs.
PyObject* fast_sequence(PyObject* obj, const char* what) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a list, not %.100s", what, Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    // A list or tuple comes back as itself with a new reference, another iterable as a new list,
    // so the caller owns the result in both cases.
    return PySequence_Fast(obj, what);
}

// Builds the DN text from the shape that dn_parse returns. An empty outer list gives an empty
// string.
PyObject* dn_join(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_arity("join", nargs, 1)) return nullptr;
    PyRef rdns(fast_sequence(args[0], "rdns must be a list of RDNs"));
    if (!rdns) return nullptr;
    std::string out;
    const Py_ssize_t rdn_count = PySequence_Fast_GET_SIZE(rdns.get());
    for (Py_ssize_t i = 0; i < rdn_count; ++i) {
        PyRef rdn(fast_sequence(PySequence_Fast_GET_ITEM(rdns.get(), i),
                                "each RDN must be a list of (type, value) pairs"));
        if (!rdn) return nullptr;
        const Py_ssize_t ava_count = PySequence_Fast_GET_SIZE(rdn.get());
        // An empty RDN would leave a stray separator: [[("cn", "a")], []] would become "cn=a,".
        if (ava_count == 0) {
            PyErr_Format(PyExc_ValueError, "RDN %zd is empty: it needs a (type, value) pair", i);
            return nullptr;
        }
        // The comma goes before each RDN but the first, and the "+" below likewise before each
        // further pair, so no separator has to be removed at the end.
        if (i != 0) out += ',';
        for (Py_ssize_t k = 0; k < ava_count; ++k) {
            PyObject* item = PySequence_Fast_GET_ITEM(rdn.get(), k);
            // Only real tuples and lists count as pairs. Otherwise the two-letter str "cn" would
            // pass as the type "c" with the value "n".
            if (!PyTuple_Check(item) && !PyList_Check(item)) {
                PyErr_Format(PyExc_TypeError, "RDN %zd: expected a (type, value) pair, not %.100s",
                             i, Py_TYPE(item)->tp_name);
                return nullptr;
            }
            PyRef pair(PySequence_Fast(item, "a (type, value) pair"));
            if (!pair) return nullptr;
            if (PySequence_Fast_GET_SIZE(pair.get()) != 2) {
                PyErr_Format(PyExc_ValueError, "RDN %zd: expected a (type, value) pair, got %zd items",
                             i, PySequence_Fast_GET_SIZE(pair.get()));
                return nullptr;
            }
            PyObject* type_obj = PySequence_Fast_GET_ITEM(pair.get(), 0);
            std::string_view type, value;
            // The holders live for one round only, which is enough because append_dn_ava writes
            // the text into out before the round ends.
            PyRef type_holder, value_holder;
            bool binary = false;
            if (!text_of(type_obj, "an attribute type", type, type_holder)) return nullptr;
            if (!value_of(PySequence_Fast_GET_ITEM(pair.get(), 1), "an attribute value", value,
                          value_holder, &binary))
                return nullptr;
            if (k != 0) out += '+';
            // The binary flag tells the library that the value came as bytes. A false result is
            // reported as a bad type, with the caller's own object in the message.
            if (!ldapc::append_dn_ava(out, type, value, binary)) {
                PyErr_Format(PyExc_ValueError, "RDN %zd: bad attribute type %R", i, type_obj);
                return nullptr;
            }
        }
    }
    return str_of(out);
}

PyObject* dn_normalize(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_arity("normalize", nargs, 1)) return nullptr;
    std::string_view dn;
    PyRef holder;
    if (!text_of(args[0], "dn", dn, holder)) return nullptr;
    std::string out;
    ldapc::DnError error;
    const ldapc::DnStatus status = ldapc::normalize_dn(dn, out, error);
    if (status != ldapc::DnStatus::kOk) {
        // The offset counts in the DN as it was passed, so the message shows args[0] and not the
        // partly built out.
        dn_failure(status, error, dn, args[0]);
        return nullptr;
    }
    return str_of(out);
}

// A METH_FASTCALL function takes an array and a count, which does not fit PyCFunction. Casting by
// way of void (*)() avoids the compiler's warning about mismatched function types, and the flag
// tells CPython the real signature.
#define FAST_ROW(name, fn, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<fn>)), \
     METH_FASTCALL, doc}

}  // namespace

// The row of nulls ends the table; CPython reads rows until it meets a null name.
PyMethodDef text_tool_functions[] = {
    FAST_ROW("_filter_escape", filter_escape, "_filter_escape(value, /)\n--\n\nSee ldap.filter.escape."),
    FAST_ROW("_filter_build", filter_build, "_filter_build(template, values, /)\n--\n\nSee ldap.filter.build."),
    FAST_ROW("_dn_escape", dn_escape, "_dn_escape(value, /)\n--\n\nSee ldap.dn.escape."),
    FAST_ROW("_dn_parse", dn_parse, "_dn_parse(dn, /)\n--\n\nSee ldap.dn.parse."),
    FAST_ROW("_dn_join", dn_join, "_dn_join(rdns, /)\n--\n\nSee ldap.dn.join."),
    FAST_ROW("_dn_normalize", dn_normalize, "_dn_normalize(dn, /)\n--\n\nSee ldap.dn.normalize."),
    {nullptr, nullptr, 0, nullptr},
};

#undef FAST_ROW

}  // namespace ldapmodule
