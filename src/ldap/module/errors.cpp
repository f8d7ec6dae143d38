/*
 * Creates ldap.error with a subclass for each named result code, and raises them for failures of
 * the library. One table drives the classes, their docstrings and the lookup behind the result
 * attribute. install_errors has to run before anything is raised, since the raising functions take
 * their classes from the module state. Failures with a result code go through raise_code, which
 * builds the value dictionary, and raise_with, which sets the exception; errno failures carry an
 * (errno, text) pair instead. The functions that raise return null, so a caller can return their
 * result directly.
 */
#include "module/errors.hpp"

#include "connection/connection.hpp"

#include <structmember.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace ldapmodule {

namespace {

// One result code and all that is derived from it: the class, its docstring and its row in the
// help of ldap.error. The name must start with "ldap.", because error_doc and install_errors skip
// exactly that many characters to get the attribute's name.
struct NamedCode {
    int code;
    const char* name;      // the qualified class name; the attribute is what follows "ldap."
    const char* protocol;  // the code's name in the protocol, or null for the client's own codes
    const char* meaning;   // one line: what the code says
    const char* cause;     // what usually brings it about
};

// Searched by walking it, so rows need not be sorted; their order is the order of the help table
// and of class creation. Give a code one row only: a second would take over its slot in
// errobjects. Where two codes share a description, the earlier row wins when get_result goes by
// "desc".
constexpr NamedCode kNamedCodes[] = {
    {LDAP_SUCCESS, "ldap.SUCCESS", "success",
     "The operation succeeded",
     "Not a failure: an operation that succeeds returns normally, so this class is rarely seen."},
    {LDAP_OPERATIONS_ERROR, "ldap.OPERATIONS_ERROR", "operationsError",
     "The server could not carry out the request in this sequence",
     "An operation sent out of order, such as one sent while a SASL bind is unfinished, or a "
     "fault inside the server; info may say which."},
    {LDAP_PROTOCOL_ERROR, "ldap.PROTOCOL_ERROR", "protocolError",
     "The server did not understand the request",
     "A request the server cannot take as sent: often a version 2 bind to a server that accepts "
     "only version 3, or an extended operation or SASL mechanism it does not know."},
    {LDAP_TIMELIMIT_EXCEEDED, "ldap.TIMELIMIT_EXCEEDED", "timeLimitExceeded",
     "The search ran past its time limit",
     "The connection's timelimit or the server's own limit passed before the search finished; "
     "narrow the filter or raise the limit."},
    {LDAP_SIZELIMIT_EXCEEDED, "ldap.SIZELIMIT_EXCEEDED", "sizeLimitExceeded",
     "The search found more entries than its size limit allows",
     "The connection's sizelimit or the server's own limit (often 500 or 1,000 entries); page "
     "the search (search_iter with page_size) or narrow the filter."},
    {LDAP_COMPARE_FALSE, "ldap.COMPARE_FALSE", "compareFalse",
     "The compared attribute does not hold the value",
     "The answer of a compare rather than a failure: compare_s returns 0 for it."},
    {LDAP_COMPARE_TRUE, "ldap.COMPARE_TRUE", "compareTrue",
     "The compared attribute holds the value",
     "The answer of a compare rather than a failure: compare_s returns 1 for it."},
    {LDAP_STRONG_AUTH_NOT_SUPPORTED, "ldap.STRONG_AUTH_NOT_SUPPORTED", "authMethodNotSupported",
     "The server does not offer the authentication method asked for",
     "A bind with a method or SASL mechanism that the server does not support."},
    {LDAP_STRONG_AUTH_REQUIRED, "ldap.STRONG_AUTH_REQUIRED", "strongerAuthRequired",
     "The server requires a stronger authentication",
     "The server refuses the operation to the current bind (for instance a simple bind where it "
     "wants SASL or TLS), or ends a connection whose security it no longer trusts."},
    {LDAP_PARTIAL_RESULTS, "ldap.PARTIAL_RESULTS", "partialResults, version 2",
     "A version 2 server referred part of the request elsewhere",
     "A version 2 referral: info holds its \"Referral:\" lines, which the library follows when "
     "OPT_REFERRALS is set."},
    {LDAP_REFERRAL, "ldap.REFERRAL", "referral",
     "The server referred the request to another server",
     "The entry is held by another server. The library follows referrals while OPT_REFERRALS is "
     "set, up to refhoplimit hops, so this is seen when following is off or the hops run out."},
    {LDAP_ADMINLIMIT_EXCEEDED, "ldap.ADMINLIMIT_EXCEEDED", "adminLimitExceeded",
     "A limit set by the server's administrator was passed",
     "Commonly a search that would examine too many entries, such as an unindexed filter on a "
     "large directory."},
    {LDAP_UNAVAILABLE_CRITICAL_EXTENSION, "ldap.UNAVAILABLE_CRITICAL_EXTENSION",
     "unavailableCriticalExtension",
     "A control marked critical is not supported",
     "The server does not know, or will not apply here, a control that the request marked "
     "critical."},
    {LDAP_CONFIDENTIALITY_REQUIRED, "ldap.CONFIDENTIALITY_REQUIRED", "confidentialityRequired",
     "The server requires a protected connection",
     "The server insists on TLS for this operation, typically a bind with a password: connect "
     "with ldaps:// or call start_tls_s() first."},
    {LDAP_SASL_BIND_IN_PROGRESS, "ldap.SASL_BIND_IN_PROGRESS", "saslBindInProgress",
     "The SASL bind needs another step",
     "An intermediate answer of a multi-step SASL exchange; sasl_bind_s carries the steps itself."},
    {LDAP_NO_SUCH_ATTRIBUTE, "ldap.NO_SUCH_ATTRIBUTE", "noSuchAttribute",
     "The entry has no such attribute or value",
     "A modification deletes an attribute or value that the entry does not hold, or a compare "
     "names an attribute that the entry lacks."},
    {LDAP_UNDEFINED_TYPE, "ldap.UNDEFINED_TYPE", "undefinedAttributeType",
     "The attribute type is not in the server's schema",
     "A misspelt attribute name in an add or modify, or a schema that lacks the type."},
    {LDAP_INAPPROPRIATE_MATCHING, "ldap.INAPPROPRIATE_MATCHING", "inappropriateMatching",
     "The attribute has no matching rule for this use",
     "A filter or compare asks for a kind of match (equality, ordering, substrings) that the "
     "attribute's syntax does not define."},
    {LDAP_CONSTRAINT_VIOLATION, "ldap.CONSTRAINT_VIOLATION", "constraintViolation",
     "A value breaks a constraint of the server",
     "A value too long or out of range, several values for a single-valued attribute, or a "
     "password that the password policy refuses."},
    {LDAP_TYPE_OR_VALUE_EXISTS, "ldap.TYPE_OR_VALUE_EXISTS", "attributeOrValueExists",
     "The attribute or value is there already",
     "A MOD_ADD of a value that the entry already holds; MOD_REPLACE sets the values whatever "
     "they were."},
    {LDAP_INVALID_SYNTAX, "ldap.INVALID_SYNTAX", "invalidAttributeSyntax",
     "A value does not have the attribute's syntax",
     "For instance text in an integer attribute, or an empty value where none is allowed."},
    {LDAP_NO_SUCH_OBJECT, "ldap.NO_SUCH_OBJECT", "noSuchObject",
     "The entry the request names does not exist",
     "A mistyped DN, or a search base outside the server's naming contexts; matched names the "
     "deepest part of the DN that the server found."},
    {LDAP_ALIAS_PROBLEM, "ldap.ALIAS_PROBLEM", "aliasProblem",
     "An alias names an entry that does not exist",
     "An alias met while dereferencing points nowhere."},
    {LDAP_INVALID_DN_SYNTAX, "ldap.INVALID_DN_SYNTAX", "invalidDNSyntax",
     "The DN is malformed",
     "A DN that does not parse: often a ',', '+' or '=' left unescaped in a value, or a "
     "component without its \"type=\"."},
    {LDAP_IS_LEAF, "ldap.IS_LEAF", "isLeaf, version 2",
     "The entry is a leaf",
     "A version 2 server's answer to an operation that needs the entry to have entries below it."},
    {LDAP_ALIAS_DEREF_PROBLEM, "ldap.ALIAS_DEREF_PROBLEM", "aliasDereferencingProblem",
     "An alias could not be dereferenced",
     "An alias met where aliases may not be dereferenced, or one whose target the bound identity "
     "may not read."},
    {LDAP_INAPPROPRIATE_AUTH, "ldap.INAPPROPRIATE_AUTH", "inappropriateAuthentication",
     "The bind's method does not suit the account",
     "For instance a simple bind to an entry that has no password, or an anonymous bind where "
     "the server wants credentials."},
    {LDAP_INVALID_CREDENTIALS, "ldap.INVALID_CREDENTIALS", "invalidCredentials",
     "The bind's name or password is wrong",
     "A wrong password, a DN that does not exist (servers do not say which), or an expired or "
     "locked account; info may say more."},
    {LDAP_INSUFFICIENT_ACCESS, "ldap.INSUFFICIENT_ACCESS", "insufficientAccessRights",
     "The bound identity may not do this",
     "The server's access rules refuse the operation to the bound identity: often a missing bind "
     "(anonymous) or a bind as the wrong user."},
    {LDAP_BUSY, "ldap.BUSY", "busy",
     "The server is too busy to serve the request",
     "A passing condition: try again later."},
    {LDAP_UNAVAILABLE, "ldap.UNAVAILABLE", "unavailable",
     "The server cannot serve the request now",
     "A server starting up or shutting down, or a replica that serves no writes; another server "
     "may serve the request."},
    {LDAP_UNWILLING_TO_PERFORM, "ldap.UNWILLING_TO_PERFORM", "unwillingToPerform",
     "The server will not carry out the request",
     "A policy of the server refuses it: a write to a read-only database, a bind with a DN and "
     "an empty password, or a change the server never allows."},
    {LDAP_LOOP_DETECT, "ldap.LOOP_DETECT", "loopDetect",
     "The server detected a loop",
     "Aliases or referrals that lead back to where they started."},
    {LDAP_NAMING_VIOLATION, "ldap.NAMING_VIOLATION", "namingViolation",
     "The entry's name breaks the directory's structure rules",
     "The entry may not be placed under that parent, or its RDN uses an attribute the entry may "
     "not hold."},
    {LDAP_OBJECT_CLASS_VIOLATION, "ldap.OBJECT_CLASS_VIOLATION", "objectClassViolation",
     "The entry does not fit its object classes",
     "A required attribute is missing, an attribute is allowed by none of the entry's object "
     "classes, or the entry has no structural object class."},
    {LDAP_NOT_ALLOWED_ON_NONLEAF, "ldap.NOT_ALLOWED_ON_NONLEAF", "notAllowedOnNonLeaf",
     "The entry has entries below it",
     "A delete or rename of an entry that has children: remove or move those first."},
    {LDAP_NOT_ALLOWED_ON_RDN, "ldap.NOT_ALLOWED_ON_RDN", "notAllowedOnRDN",
     "The change would remove a value that names the entry",
     "A modify that deletes the value of the entry's RDN; rename the entry with modrdn instead."},
    {LDAP_ALREADY_EXISTS, "ldap.ALREADY_EXISTS", "entryAlreadyExists",
     "An entry of that name exists already",
     "An add, or a rename, to a DN that is taken."},
    {LDAP_NO_OBJECT_CLASS_MODS, "ldap.NO_OBJECT_CLASS_MODS", "objectClassModsProhibited",
     "The entry's object classes may not be changed",
     "A modify of the entry's structural object class, which the server does not allow."},
    {LDAP_RESULTS_TOO_LARGE, "ldap.RESULTS_TOO_LARGE", "resultsTooLarge",
     "The results would be too large",
     "An answer too large for its transport; reserved for connectionless LDAP."},
    {LDAP_AFFECTS_MULTIPLE_DSAS, "ldap.AFFECTS_MULTIPLE_DSAS", "affectsMultipleDSAs",
     "The operation would span several servers",
     "A rename or move between parts of the directory that different servers hold."},
    {LDAP_OTHER, "ldap.OTHER", "other",
     "The server failed for a reason no other code describes",
     "See info for the server's explanation."},
    {LDAP_SERVER_DOWN, "ldap.SERVER_DOWN", nullptr,
     "The client cannot reach the server, or lost the connection",
     "The server is down or unreachable, it closed the connection (an idle timeout, a restart), "
     "or the TLS handshake failed: for a certificate that does not verify, info holds OpenSSL's "
     "reason."},
    {LDAP_LOCAL_ERROR, "ldap.LOCAL_ERROR", nullptr,
     "A failure inside the client",
     "Something on the client's side failed, such as a SASL security layer or a step of the "
     "library that must not fail."},
    {LDAP_ENCODING_ERROR, "ldap.ENCODING_ERROR", nullptr,
     "The client could not encode the request",
     "A value that the protocol cannot carry."},
    {LDAP_DECODING_ERROR, "ldap.DECODING_ERROR", nullptr,
     "The server's answer could not be decoded",
     "A malformed answer, or one larger than the library's bound; the connection it came on is "
     "ended."},
    {LDAP_TIMEOUT, "ldap.TIMEOUT", nullptr,
     "The call's deadline passed",
     "No answer came within the timeout given to the call (search_st, url_search_st); the "
     "search is abandoned on the server, and the connection stays usable."},
    {LDAP_AUTH_UNKNOWN, "ldap.AUTH_UNKNOWN", nullptr,
     "The authentication method is unknown",
     "A bind method that the client does not know, or a SASL mechanism that no installed SASL "
     "plug-in provides (Debian: libsasl2-modules, libsasl2-modules-gssapi-mit)."},
    {LDAP_FILTER_ERROR, "ldap.FILTER_ERROR", nullptr,
     "The search filter is malformed",
     "Unbalanced parentheses, or a '*', '(', ')' or '\\' left unescaped in a value."},
    {LDAP_USER_CANCELLED, "ldap.USER_CANCELLED", nullptr,
     "The wait was interrupted",
     "A signal cut a wait short while OPT_RESTART was not set; Ctrl-C raises KeyboardInterrupt "
     "instead."},
    {LDAP_PARAM_ERROR, "ldap.PARAM_ERROR", nullptr,
     "The library refused an argument",
     "An argument that the library cannot use, such as a malformed user-friendly name or "
     "prefix, or a referral's URL it cannot follow."},
    {LDAP_NO_MEMORY, "ldap.NO_MEMORY", nullptr,
     "The client ran out of memory",
     "An allocation in the library failed."},
    {LDAP_CANCELED, "ldap.CANCELED", "canceled",
     "The operation was cancelled",
     "A cancel extended operation (RFC 3909) stopped it."},
    {LDAP_NO_SUCH_OPERATION, "ldap.NO_SUCH_OPERATION", "noSuchOperation",
     "The operation to cancel is not known",
     "The cancel named a message id that the server does not know, or has finished with."},
    {LDAP_TOO_LATE, "ldap.TOO_LATE", "tooLate",
     "It is too late to cancel the operation",
     "The operation is past the point where it can be stopped."},
    {LDAP_CANNOT_CANCEL, "ldap.CANNOT_CANCEL", "cannotCancel",
     "The operation cannot be cancelled",
     "Binds, unbinds, abandons and some extended operations cannot be cancelled."},
    {LDAP_ASSERTION_FAILED, "ldap.ASSERTION_FAILED", "assertionFailed",
     "The entry does not satisfy the request's assertion",
     "The request carried an assertion control (RFC 4528) whose filter the entry does not match, "
     "so nothing was done."},
    {LDAP_AUTHORIZATION_DENIED, "ldap.AUTHORIZATION_DENIED", "authorizationDenied",
     "The proxied authorization was refused",
     "The bound identity may not act as the identity that the request's proxied authorization "
     "control names (RFC 4370)."},
};

// Evaluated by the compiler. Codes index ModuleState::errobjects directly, so a negative one or
// one equal to kErrorTableSize would already fall outside the array.
constexpr bool codes_fit_the_table() {
    for (const NamedCode& row : kNamedCodes)
        if (row.code < 0 || row.code >= kErrorTableSize) return false;
    return true;
}
// A new row whose code is too large stops the build here; the remedy is a larger kErrorTableSize,
// since install_errors and get_result index without a check of their own.
static_assert(codes_fit_the_table(), "a named result code beyond ModuleState::errobjects");

// An instance of ldap.error or of a result-code class: an exception with a weak reference slot,
// as a class made by type() would have, and nothing more, so that a class may still derive from
// a result-code class and another built-in exception (ConnectionError, TimeoutError) at once.
struct ErrorObject {
    // Must stay the first member: Exception's own traverse and dealloc functions are called on
    // this object and expect its fields at the start.
    PyBaseExceptionObject exception;
#if PY_VERSION_HEX < 0x030C0000
    PyObject* weakrefs;  // from Python 3.12 the interpreter keeps them outside the object
#endif
};

// Where ldap.error raised for a code without a class keeps that code: in the instance's own
// dictionary, apart from the value dictionary (whose keys stay the described ones, and whose
// "desc" does not tell those codes apart). It goes with the instance when it is copied or pickled.
constexpr const char* kCodeKey = "_result_code";

// Valid only for instances of ldap.error or of classes derived from it; the getters are reached
// through that type's descriptors, which check this before calling.
ErrorObject* as_error(PyObject* obj) { return reinterpret_cast<ErrorObject*>(obj); }

// The base whose traverse and dealloc slots do the work for the exception's own fields (args, the
// instance dictionary, traceback, cause and context).
PyTypeObject* exception_base() { return reinterpret_cast<PyTypeObject*>(PyExc_Exception); }

int error_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type holds a reference to its type, so the collector has to be told of
    // it; otherwise a cycle running through the class could not be recognised. Exception is a
    // static type and does not visit the type itself. For a derived class, Python's generic
    // traverse leaves this visit to the heap base, which is this function.
    Py_VISIT(Py_TYPE(self));
    return exception_base()->tp_traverse(self, visit, arg);
}

void error_dealloc(PyObject* self) {
    // Read before the memory goes. The instance's reference to its heap type is given up last,
    // because the base's deallocation still uses the type to free the object.
    PyTypeObject* type = Py_TYPE(self);
    // Out of the collector's sight while weak references' callbacks run; the base's
    // deallocation (before Python 3.11) takes the object as still tracked.
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    exception_base()->tp_dealloc(self);  // clears the exception's fields and frees the memory
    Py_DECREF(type);
}

// The state of the module whose ldap.error `type` is or derives from; null, with no error set,
// for none. ldap.error is the one class whose traversal is error_traverse, in any interpreter.
ModuleState* state_of_error_type(PyTypeObject* type) {
    // tp_mro is null until a type has been made ready. The walk starts at the type itself, so
    // ldap.error and classes derived from it at any depth are both found.
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (base->tp_traverse != error_traverse) continue;
        // This works because install_errors creates the type with PyType_FromModuleAndSpec, which
        // records the module in it. The derived classes carry no such record, hence the walk up to
        // ldap.error itself.
        PyObject* module = PyType_GetModule(base);
        if (!module) {
            // The caller treats null as "no state" and goes on to other sources of the code, so no
            // exception may stay pending.
            PyErr_Clear();
            return nullptr;
        }
        return module_state(module);
    }
    return nullptr;
}

// The value dictionary, e.args[0], borrowed; null for the other forms of arguments.
PyObject* value_dict(PyObject* self) {
    PyObject* args = as_error(self)->exception.args;
    // e.args can be empty or replaced by Python code, and in the (errno, text) form its first
    // element is an int; in these cases there is no dictionary to read.
    if (!args || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) == 0) return nullptr;
    PyObject* first = PyTuple_GET_ITEM(args, 0);
    return PyDict_Check(first) ? first : nullptr;
}

// desc, info, matched and controls: the dictionary's entry of that name, else None.
PyObject* get_entry(PyObject* self, void* key) {
    // The getter's closure is the dictionary key itself, which lets one function serve several
    // attributes. The dictionary is read at each access, so changes made to it after the raise are
    // visible.
    PyObject* dict = value_dict(self);
    PyObject* value = nullptr;
    if (dict) {
        value = PyDict_GetItemString(dict, static_cast<const char*>(key));
    }
    if (!value) value = Py_None;
    // Both the dictionary's entry and None are borrowed here, and a getter must return a reference
    // of its own.
    Py_INCREF(value);
    return value;
}

// result: the code of its class (or of the nearest result-code class it derives from); else the
// code the module raised it with; else what its value dictionary describes: a "result"
// entry, or a "desc" that is the description of a named code. None otherwise, as for the
// (errno, text) form.
PyObject* get_result(PyObject* self, void*) {
    // The class comes first, so the code of a result-code class cannot be altered by what its
    // dictionary says.
    if (ModuleState* state = state_of_error_type(Py_TYPE(self))) {
        PyObject* mro = Py_TYPE(self)->tp_mro;
        // Going through the resolution order from the front finds the nearest class. For a Python
        // class derived from ldap.NO_SUCH_OBJECT, the first step matches no row and the second
        // matches that class, giving its code. For plain ldap.error nothing matches, and the
        // search goes on below.
        for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject* base = PyTuple_GET_ITEM(mro, i);
            for (const NamedCode& row : kNamedCodes)
                if (state->errobjects[row.code] == base) return PyLong_FromLong(row.code);
        }
    }
    // The instance dictionary is created on demand and may be null. raise_with puts the code there
    // for a plain ldap.error; the type is checked since Python code can assign any object to that
    // name.
    if (PyObject* own = as_error(self)->exception.dict) {
        PyObject* code = PyDict_GetItemString(own, kCodeKey);
        if (code && PyLong_Check(code)) {
            Py_INCREF(code);
            return code;
        }
    }
    // Reached by exceptions that Python code built for itself: ldap.error({"result": 32}) gives
    // 32, since neither its class nor its instance dictionary holds a code.
    if (PyObject* dict = value_dict(self)) {
        PyObject* code = PyDict_GetItemString(dict, "result");
        if (code && PyLong_Check(code)) {
            Py_INCREF(code);
            return code;
        }
        PyObject* desc = PyDict_GetItemString(dict, "desc");
        if (desc && PyUnicode_Check(desc)) {
            const char* text = PyUnicode_AsUTF8(desc);
            if (!text) {
                PyErr_Clear();  // a desc that cannot be UTF-8 names no code
            } else {
                for (const NamedCode& row : kNamedCodes)
                    if (std::strcmp(text, ldap_err2string(row.code)) == 0)
                        return PyLong_FromLong(row.code);
            }
        }
    }
    Py_RETURN_NONE;
}

// The last field is the key handed to get_entry. All setters are null, so the attributes are
// read-only; Python code changes them through the value dictionary. get_result gets no key because
// it draws on several sources.
PyGetSetDef error_attributes[] = {
    {"desc", get_entry, nullptr, PyDoc_STR("The description of the result code, or None."),
     const_cast<char*>("desc")},
    {"info", get_entry, nullptr,
     PyDoc_STR("The server's (or the library's) diagnostic text, or None."),
     const_cast<char*>("info")},
    {"matched", get_entry, nullptr,
     PyDoc_STR("The part of the requested DN that the server found, or None."),
     const_cast<char*>("matched")},
    {"controls", get_entry, nullptr,
     PyDoc_STR("The controls the server sent with the failure, or None."),
     const_cast<char*>("controls")},
    {"result", get_result, nullptr,
     PyDoc_STR("The result code (an int), or None for the (errno, text) form."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#if PY_VERSION_HEX < 0x030C0000
// The type builder recognises this special name and takes from it where the weak reference list
// lies in the instance. Without it, instances would not accept weak references, although the
// struct has room for them.
PyMemberDef error_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ErrorObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
#endif

// Appends `text` to `out`, wrapped at `width` columns; the lines it starts begin with `indent`.
void append_wrapped(std::string& out, const std::string& text, std::size_t width,
                    const std::string& indent = "") {
    // Works out how far the last line of `out` already reaches, so that a caller can begin a line
    // and have the text continue on it. With no newline in `out`, its whole length is the column.
    std::size_t line_start = out.rfind('\n');
    std::size_t column = out.size() - (line_start == std::string::npos ? 0 : line_start + 1);
    bool first = true;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = std::min(text.find(' ', pos), text.size());
        std::size_t length = end - pos;
        // The first word is appended without a space or a break, however long it is; a caller that
        // has begun the line supplies the gap.
        if (first) {
            first = false;
        } else if (column + 1 + length > width) {
            // The 1 counts the space before the word. At width 72 and column 69, a word of 2
            // letters ends exactly at 72 and stays, while one of 3 would reach 73 and starts a new
            // line. A word longer than the width is not split.
            out += '\n' + indent;
            column = indent.size();
        } else {
            out += ' ';
            ++column;
        }
        out.append(text, pos, length);
        column += length;
        // Steps over the one space that ended the word. After the last word, end is the text's
        // size, so pos passes it and the loop stops.
        pos = end + 1;
    }
}

// A result-code class's docstring: what the code says, the code, and its usual cause.
std::string class_doc(const NamedCode& row) {
    // For LDAP_SUCCESS this gives "The operation succeeded (result code 0, success)."; a row with
    // a null protocol name says "from the client library" there.
    std::string head = std::string(row.meaning) + " (result code " + std::to_string(row.code) +
                       ", " + (row.protocol ? row.protocol : "from the client library") + ").";
    std::string doc;
    append_wrapped(doc, head, 72);
    // The blank line sets the summary apart from the cause and puts the second text at column 0,
    // so it wraps on its own.
    doc += "\n\n";
    append_wrapped(doc, row.cause, 72);
    return doc;
}

// Ends with the heading of the table that error_doc appends. Its columns start at 0, 6 and 38, and
// must be moved together with the padding used there.
constexpr const char* kErrorDocHead =
    "The base of every exception raised for an LDAP failure.\n"
    "\n"
    "Each result code below has a class of its own, derived from error, so that\n"
    "'except ldap.error' catches every LDAP failure; help(ldap.NAME) tells more\n"
    "of each. error itself is raised for a code without a class, with the value\n"
    "dictionary; with (errno, text) when a call fails without a session (open,\n"
    "explode_dn, ufn_setfilter); and with a text such as \"LDAP connection\n"
    "invalid\" by a connection after unbind.\n"
    "\n"
    "The value dictionary, e.args[0], holds \"desc\" always, and \"matched\" and\n"
    "\"info\" when the server sent them; str(e) is its text. The attributes read\n"
    "it: desc, info, matched and controls (None where absent), and result, the\n"
    "code.\n"
    "\n"
    "Code  Class                           Meaning\n";

std::string error_doc() {
    std::string doc = kErrorDocHead;
    for (const NamedCode& row : kNamedCodes) {
        std::string code = std::to_string(row.code);
        std::string name = row.name + std::strlen("ldap.");
        // Builds the first 38 columns: the code right-aligned in 4, two spaces, and the name
        // padded to 32. BUSY gets 28 spaces, and UNAVAILABLE_CRITICAL_EXTENSION, with 30 letters,
        // gets 2. The subtraction is unsigned, so a code must not have more than four digits.
        std::string line = std::string(4 - code.size(), ' ') + code + "  " + name +
                           std::string(name.size() < 32 ? 32 - name.size() : 1, ' ');
        // The meaning starts at column 38 and its further lines are indented by as much, which
        // leaves it 38 columns of the 76.
        append_wrapped(line, row.meaning, 76, std::string(38, ' '));
        doc += line + "\n";
    }
    // Drops the newline after the last row, so that the docstring does not end in an empty line.
    doc.pop_back();
    return doc;
}

bool put_text(PyObject* dict, const char* key, const std::optional<std::string>& text) {
    // An absent or empty text is no failure: the key is left out, and the matching attribute then
    // reads as None. False is returned only when making or storing the value failed.
    if (!text || text->empty()) return true;
    PyRef value(text_to_str(text->data(), static_cast<Py_ssize_t>(text->size())));
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// Raises `exc` with the value dictionary; ldap.error itself notes the code on the instance.
PyObject* raise_with(ModuleState* state, PyObject* exc, int code, PyObject* dict) {
    // A result-code class already tells its code, so the dictionary is enough: Python makes the
    // instance by calling the class with it, and it becomes e.args[0].
    if (exc != state->error) {
        PyErr_SetObject(exc, dict);
        return nullptr;
    }
    // The instance is made here, ahead of the raise, because the code has to be stored on it as an
    // attribute. If a step fails, the exception of that step is the one that reaches the caller.
    PyRef instance(PyObject_CallOneArg(exc, dict));
    if (!instance) return nullptr;
    PyRef number(PyLong_FromLong(code));
    if (!number || PyObject_SetAttrString(instance.get(), kCodeKey, number.get()) != 0)
        return nullptr;
    // Given a finished instance of the class, Python raises that very object, so the code stored
    // on it is kept.
    PyErr_SetObject(exc, instance.get());
    return nullptr;
}

// Raises the exception of `code` with its value dictionary; the texts are optional.
PyObject* raise_code(ModuleState* state, int code, const std::optional<std::string>& matched,
                     const std::optional<std::string>& info) {
    // The range is tested before the table is read, since a code may be any int. One that lies
    // outside, or whose slot is null, raises ldap.error, and raise_with then notes the number on
    // the instance so that e.result still gives it.
    PyObject* exc = (code >= 0 && code < kErrorTableSize && state->errobjects[code])
                        ? state->errobjects[code]
                        : state->error;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // "desc" is set for every code, named or not, from the library's own text. get_result compares
    // against that same text when it has only a dictionary to go by.
    PyRef desc(text_to_str(ldap_err2string(code)));
    if (!desc || PyDict_SetItemString(dict.get(), "desc", desc.get()) != 0) return nullptr;
    if (!put_text(dict.get(), "matched", matched) || !put_text(dict.get(), "info", info))
        return nullptr;
    return raise_with(state, exc, code, dict.get());
}

// The module state of a session's connection; SystemError for a session that has none, which
// would be a fault of the module.
ModuleState* session_state(LDAP* ld) {
    // On null the SystemError is already set, and callers return at once without raising anything
    // over it.
    ModuleState* state = state_of_session(ld);
    if (!state) PyErr_SetString(PyExc_SystemError, "ldap: session without a connection object");
    return state;
}

}  // namespace

int install_errors(PyObject* module, ModuleState* state) {
    PyObject* dict = PyModule_GetDict(module);
    // Held in a local because the slot below only points into it; it has to outlive the creation
    // of the type.
    std::string doc = error_doc();
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc.c_str())},  // copied by the type
        {Py_tp_traverse, reinterpret_cast<void*>(error_traverse)},
        {Py_tp_dealloc, reinterpret_cast<void*>(error_dealloc)},
        {Py_tp_getset, error_attributes},
#if PY_VERSION_HEX < 0x030C0000
        {Py_tp_members, error_members},
#endif
        {0, nullptr},
    };
    // BASETYPE is needed because the result-code classes derive from this one, and HAVE_GC because
    // exceptions can be part of reference cycles and the type brings its own traverse function.
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
#if PY_VERSION_HEX >= 0x030C0000
    // Here the interpreter provides the weak reference list, which is why the struct's field and
    // the members slot are compiled out for the same versions.
    flags |= Py_TPFLAGS_MANAGED_WEAKREF;
#endif
    PyType_Spec spec = {"ldap.error", static_cast<int>(sizeof(ErrorObject)), 0, flags, slots};
    PyRef bases(PyTuple_Pack(1, PyExc_Exception));  // Python 3.9 takes the bases as a tuple only
    if (!bases) return -1;
    // Tying the type to the module is what lets state_of_error_type get from an exception's class
    // back to this state. The base must exist before the loop, where it becomes the parent of each
    // result-code class.
    state->error = PyType_FromModuleAndSpec(module, &spec, bases.get());
    if (!state->error || PyDict_SetItemString(dict, "error", state->error) != 0) return -1;
    for (const NamedCode& row : kNamedCodes) {
        // The part before the dot becomes the class's __module__ and the rest its name, so the
        // dotted form is required. The temporary docstring lives until the call returns, by which
        // time Python has made its own str of it.
        PyObject* exc = PyErr_NewExceptionWithDoc(row.name, class_doc(row).c_str(), state->error,
                                                  nullptr);
        if (!exc) return -1;
        state->errobjects[row.code] = exc;  // the table's reference, kept as long as the module
        if (PyDict_SetItemString(dict, row.name + std::strlen("ldap."), exc) != 0) return -1;
    }
    return 0;
}

PyObject* LDAPerror(LDAP* ld) {
    // Stops here when the session has no state, since without one there is no class to raise.
    ModuleState* module = session_state(ld);
    if (!module) return nullptr;
    // Taken as a local copy before the signal check below, which can run Python signal handlers.
    LDAPErrorState state = ldap_get_thread_error(ld);
    // A nonzero return means that a handler raised, as the default one does for Ctrl-C; that
    // exception is left in place. If no handler raised, the interruption is reported as
    // USER_CANCELLED like any other code.
    if (state.code == LDAP_USER_CANCELLED && PyErr_CheckSignals() != 0) return nullptr;
    return raise_code(module, state.code, state.matched, state.error);
}

PyObject* LDAPerror_state(ModuleState* state, const LDAPErrorState& failure) {
    // For a failure held as a value, without a session to ask. The state is passed in, and unlike
    // LDAPerror there is no check for signals.
    return raise_code(state, failure.code, failure.matched, failure.error);
}

PyObject* LDAPerror_code(ModuleState* state, int code, const std::string& info) {
    // For failures that come with a code and perhaps a text: "matched" is not set on this path,
    // and an empty info counts as none.
    return raise_code(state, code, std::nullopt,
                      info.empty() ? std::nullopt : std::optional<std::string>(info));
}

PyObject* LDAPerror_errno(ModuleState* state, int err) {
    // PyErr_SetFromErrno reads the C variable, so it is set immediately before the call. The
    // exception gets (errno, text) as its arguments, with the system's message, so value_dict
    // finds no dictionary and the attributes read as None. For EINTR Python runs pending signal
    // handlers first and lets an exception from them take precedence.
    errno = err;
    return PyErr_SetFromErrno(state->error);
}

PyObject* LDAPerror_open(ModuleState* state, int err, const std::string& reason) {
    // With no reason given, the system's message for err stands in; both paths end in the same
    // two-element form.
    if (reason.empty()) return LDAPerror_errno(state, err);
    PyRef text(text_to_str(reason.data(), static_cast<Py_ssize_t>(reason.size())));
    if (!text) return nullptr;
    // A tuple given to PyErr_SetObject is spread over the constructor's arguments, so e.args is
    // (err, text) and not a tuple inside a tuple. raise_with relies on the opposite case: a
    // dictionary is passed on as one argument.
    PyRef value(Py_BuildValue("(iO)", err, text.get()));
    if (!value) return nullptr;
    PyErr_SetObject(state->error, value.get());
    return nullptr;
}

PyObject* LDAPerror_library_fault(LDAP* ld) {
    // Builds its dictionary by hand instead of calling raise_code, which would choose the class
    // registered for LDAP_LOCAL_ERROR.
    ModuleState* state = session_state(ld);
    if (!state) return nullptr;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyRef desc(text_to_str(ldap_err2string(LDAP_LOCAL_ERROR)));
    if (!desc || PyDict_SetItemString(dict.get(), "desc", desc.get()) != 0) return nullptr;
    // Passing state->error raises plain ldap.error, so 'except ldap.LOCAL_ERROR' does not catch
    // this one. raise_with stores the code on the instance, and e.result still gives
    // LDAP_LOCAL_ERROR. The dictionary holds "desc" alone, so info and matched read as None.
    return raise_with(state, state->error, LDAP_LOCAL_ERROR, dict.get());
}

}  // namespace ldapmodule
