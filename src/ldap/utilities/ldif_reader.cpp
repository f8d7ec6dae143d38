#include "utilities/ldif_reader.hpp"

#include "common/guard.hpp"
#include "syntax/ldif.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace ldapmodule {
namespace {

PyObject* bytes_of(const ldapc::ldif::Value& value) {
    const size_t size = value.size();
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (out && size) value.copy_to(PyBytes_AS_STRING(out));
    return out;
}

PyObject* dn_of(const ldapc::ldif::Value& value) {
    if (!value.base64 && !value.folded)
        return PyUnicode_DecodeUTF8(value.raw.data(), static_cast<Py_ssize_t>(value.raw.size()),
                                    "surrogateescape");
    const std::string dn = value.str();
    return PyUnicode_DecodeUTF8(dn.data(), static_cast<Py_ssize_t>(dn.size()), "surrogateescape");
}

// Records answered by one call at most: the objects of a few dozen records stay in the cache
// while the caller takes them, where those of a whole chunk do not (read is a third slower so).
constexpr size_t kBatch = 64;

// _ldif_entries(text, offset, final, first, entry_type)
//   -> (entries, offset, lines, careful_end, first)
// careful_end: -1 when the text is used up (or more is needed), -2 when the batch is full and
// more may be read from offset, else the end of the record at offset, left to the caller.
PyObject* ldif_entries(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_Format(PyExc_TypeError, "_ldif_entries() takes exactly 5 arguments (%zd given)",
                     nargs);
        return nullptr;
    }
    if (!PyBytes_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "text must be bytes");
        return nullptr;
    }
    if (!PyType_Check(args[4]) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(args[4]), &PyTuple_Type)) {
        PyErr_SetString(PyExc_TypeError, "entry_type must be a tuple type");
        return nullptr;
    }
    const std::string_view text(PyBytes_AS_STRING(args[0]),
                                static_cast<size_t>(PyBytes_GET_SIZE(args[0])));
    const Py_ssize_t offset = PyLong_AsSsize_t(args[1]);
    if (offset == -1 && PyErr_Occurred()) return nullptr;
    if (offset < 0 || static_cast<size_t>(offset) > text.size()) {
        PyErr_SetString(PyExc_ValueError, "offset out of range");
        return nullptr;
    }
    const int final = PyObject_IsTrue(args[2]);
    const int first = PyObject_IsTrue(args[3]);
    if (final < 0 || first < 0) return nullptr;
    auto* entry_type = reinterpret_cast<PyTypeObject*>(args[4]);

    PyRef entries(PyList_New(0));
    if (!entries) return nullptr;
    // The names of a chunk's records repeat: one str for each spelling.
    std::unordered_map<std::string_view, PyRef> names;
    std::vector<PyObject*> groups;  // borrowed: the value lists of the record being built
    ldapc::ldif::Reader reader(text, static_cast<size_t>(offset), final != 0, first != 0);
    ldapc::ldif::Record record;
    size_t taken = 0;
    while (taken < kBatch && reader.next(record)) {
        ++taken;
        PyRef dn(dn_of(record.dn));
        PyRef attrs(PyDict_New());
        if (!dn || !attrs) return nullptr;
        groups.assign(record.attributes.size(), nullptr);
        for (size_t i = 0; i < record.attributes.size(); ++i) {
            const ldapc::ldif::Attribute& a = record.attributes[i];
            PyRef value(bytes_of(a.value));
            if (!value) return nullptr;
            if (a.group != i) {
                groups[i] = groups[a.group];
                if (PyList_Append(groups[i], value.get()) != 0) return nullptr;
                continue;
            }
            auto found = names.find(a.name);
            if (found == names.end()) {
                PyRef name(PyUnicode_DecodeASCII(a.name.data(),
                                                 static_cast<Py_ssize_t>(a.name.size()), nullptr));
                if (!name) return nullptr;
                found = names.emplace(a.name, std::move(name)).first;
            }
            PyRef list(PyList_New(1));
            if (!list) return nullptr;
            PyList_SET_ITEM(list.get(), 0, value.release());
            if (PyDict_SetItem(attrs.get(), found->second.get(), list.get()) != 0) return nullptr;
            groups[i] = list.get();  // the dict holds it
        }
        PyObject* entry = entry_type->tp_alloc(entry_type, 2);
        if (!entry) return nullptr;
        PyTuple_SET_ITEM(entry, 0, dn.release());
        PyTuple_SET_ITEM(entry, 1, attrs.release());
        PyRef held(entry);
        if (PyList_Append(entries.get(), entry) != 0) return nullptr;
    }
    const size_t end = reader.careful_end();
    const Py_ssize_t careful = taken == kBatch                  ? Py_ssize_t{-2}
                               : end == std::string_view::npos ? Py_ssize_t{-1}
                                                               : static_cast<Py_ssize_t>(end);
    return Py_BuildValue("(OnnnO)", entries.get(), static_cast<Py_ssize_t>(reader.offset()),
                         static_cast<Py_ssize_t>(reader.lines()), careful,
                         reader.first() ? Py_True : Py_False);
}

}  // namespace

PyMethodDef ldif_reader_functions[] = {
    {"_ldif_entries",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<ldif_entries>)),
     METH_FASTCALL,
     "_ldif_entries(text, offset, final, first, entry_type, /)\n--\n\n"
     "The content records of LDIF text from offset, as far as the quick reader takes them."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ldapmodule
