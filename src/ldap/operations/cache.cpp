// The session's client-side cache and the settings of UFN searches: each passes its argument to
// the library with the interpreter lock held.
#include "connection/connection.hpp"
#include "module/errors.hpp"
#include "operations/operations.hpp"

#include <cerrno>

namespace ldapmodule {

// The defaults in this signature are text for introspection. The values in force are the initial
// ones in method_enable_cache, so a change to one has to be repeated in the other.
const char enable_cache_doc[] =
    "enable_cache($self, timeout=0, maxmem=0, /)\n--\n\n"
    "enable_cache([timeout=NO_LIMIT, [maxmem=NO_LIMIT]]) -> None\n"
    "\n"
    "Cache the answers of searches and compares for timeout seconds, within\n"
    "maxmem bytes (NO_LIMIT: no limit); on an enabled cache, change the limits.";
const char disable_cache_doc[] =
    "disable_cache($self, /)\n--\n\n"
    "disable_cache() -> None\n\nStop using the cache; its contents are kept.";
const char set_cache_options_doc[] =
    "set_cache_options($self, option, /)\n--\n\n"
    "set_cache_options(option) -> None\n"
    "\n"
    "Choose which answers are cached: CACHE_OPT_CACHENOERRS caches only\n"
    "successful ones, CACHE_OPT_CACHEALLERRS every answer.";
const char destroy_cache_doc[] =
    "destroy_cache($self, /)\n--\n\n"
    "destroy_cache() -> None\n\nTurn caching off and release the cache.";
const char flush_cache_doc[] =
    "flush_cache($self, /)\n--\n\n"
    "flush_cache() -> None\n\nDelete the cache's contents, changing nothing else.";
const char uncache_entry_doc[] =
    "uncache_entry($self, dn, /)\n--\n\n"
    "uncache_entry(dn) -> None\n\nRemove the cached requests that refer to dn.";
const char uncache_request_doc[] =
    "uncache_request($self, msgid, /)\n--\n\n"
    "uncache_request(msgid) -> None\n\nRemove the cached request made under msgid.";

namespace {

using SessionCall = void (*)(LDAP*);

// Shared body of the methods that take nothing but the session. The format holds just a colon and
// the method's name, so a positional argument raises a TypeError that names the method. The
// library call returns void, which leaves no failure to report: once the session passes not_valid,
// the answer is None.
PyObject* no_argument_call(PyObject* self_obj, PyObject* args, const char* format,
                           SessionCall call) {
    LDAPObject* self = as_connection(self_obj);
    if (!PyArg_ParseTuple(args, format)) return nullptr;
    if (not_valid(self)) return nullptr;
    call(self->ldap);
    Py_RETURN_NONE;
}

}  // namespace

PyObject* method_enable_cache(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    // Arguments left out keep these values, because PyArg_ParseTuple does not write to the targets
    // of missing optional items. For example, enable_cache(30) gives timeout 30 and leaves maxmem
    // at LDAP_NO_LIMIT.
    long timeout = LDAP_NO_LIMIT, maxmem = LDAP_NO_LIMIT;
    if (!PyArg_ParseTuple(args, "|ll:enable_cache", &timeout, &maxmem)) return nullptr;
    if (not_valid(self)) return nullptr;
    // Here the library does report failure, as -1, and the error is taken from the session.
    if (ldap_enable_cache(self->ldap, timeout, maxmem) == -1) return LDAPerror(self->ldap);
    Py_RETURN_NONE;
}

PyObject* method_disable_cache(PyObject* self, PyObject* args) {
    return no_argument_call(self, args, ":disable_cache", ldap_disable_cache);
}

PyObject* method_set_cache_options(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    long option;
    if (!PyArg_ParseTuple(args, "l:set_cache_options", &option)) return nullptr;
    if (not_valid(self)) return nullptr;
    // The argument is parsed as a signed long, so a number outside that range raises OverflowError
    // before this point. A negative one passes and wraps in the cast: -1 becomes the largest
    // unsigned long, with every bit set.
    ldap_set_cache_options(self->ldap, static_cast<unsigned long>(option));
    Py_RETURN_NONE;
}

PyObject* method_destroy_cache(PyObject* self, PyObject* args) {
    return no_argument_call(self, args, ":destroy_cache", ldap_destroy_cache);
}

PyObject* method_flush_cache(PyObject* self, PyObject* args) {
    return no_argument_call(self, args, ":flush_cache", ldap_flush_cache);
}

PyObject* method_uncache_entry(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    TextArg dn("dn");
    if (!PyArg_ParseTuple(args, "O&:uncache_entry", text_converter, &dn)) return nullptr;
    if (not_valid(self)) return nullptr;
    // No result is looked at, so the caller gets None whether or not the cache held anything for
    // dn.
    ldap_uncache_entry(self->ldap, dn.text);
    Py_RETURN_NONE;
}

PyObject* method_uncache_request(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    int msgid;
    // The "i" format raises OverflowError for a number that does not fit a C int, so such an id
    // never reaches the library.
    if (!PyArg_ParseTuple(args, "i:uncache_request", &msgid)) return nullptr;
    if (not_valid(self)) return nullptr;
    ldap_uncache_request(self->ldap, msgid);
    Py_RETURN_NONE;
}

PyObject* method_ufn_setfilter(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    TextArg filtername("filtername");
    if (!PyArg_ParseTuple(args, "O&:ufn_setfilter", text_converter, &filtername)) return nullptr;
    if (not_valid(self)) return nullptr;
    // A null return means failure, with the reason in errno instead of in the session. It has to
    // be read at once, since a later library call could overwrite it; that is why the error is
    // built from the module state and not from the handle.
    if (!ldap_ufn_setfilter(self->ldap, filtername.text))
        return LDAPerror_errno(self->state, errno);
    Py_RETURN_NONE;
}

PyObject* method_ufn_setprefix(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    TextArg prefix("prefix");
    if (!PyArg_ParseTuple(args, "O&:ufn_setprefix", text_converter, &prefix)) return nullptr;
    if (not_valid(self)) return nullptr;
    // Unlike ufn_setfilter, this call has no outcome to test, so None follows directly.
    ldap_ufn_setprefix(self->ldap, prefix.text);
    Py_RETURN_NONE;
}

}  // namespace ldapmodule
