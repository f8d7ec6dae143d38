// schema: the server's subschema, read and parsed by the package's ldap.schema, which searches
// through this connection's own methods.
#include "common/pyref.hpp"
#include "operations/operations.hpp"

namespace ldapmodule {

const char schema_doc[] =
    "schema($self, /)\n--\n\n"
    "schema() -> ldap.schema.Schema\n"
    "\n"
    "Read the subschema subentry that the root DSE names and parse its\n"
    "attribute types, object classes, syntaxes and matching rules.";

PyObject* method_schema(PyObject* self_obj, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":schema")) return nullptr;
    PyRef module(PyImport_ImportModule("ldap.schema"));
    if (!module) return nullptr;
    PyRef read(PyObject_GetAttrString(module.get(), "read"));
    if (!read) return nullptr;
    return PyObject_CallFunctionObjArgs(read.get(), self_obj, nullptr);
}

}  // namespace ldapmodule
