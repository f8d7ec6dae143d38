// The connection methods, one file per group of operations. All take their arguments as one
// tuple (METH_VARARGS) and follow the same order: parse, check validity, convert, call the
// library, release the conversion, then raise or build the result. Each row's documentation
// text (name_doc) opens with the row's signature, "name($self, ...)\n--\n\n", which
// inspect.signature and help() read; names that share a text share what follows it.
#pragma once

#include "common/pyref.hpp"

namespace ldapmodule {

struct LDAPObject;
struct ModuleState;

#define PYLDAP_METHOD(name) PyObject* name(PyObject* self, PyObject* args)
// The operations: their described arguments positional, and the keywords controls= (and
// response= for the blocking forms).
#define PYLDAP_KW_METHOD(name) PyObject* name(PyObject* self, PyObject* args, PyObject* kwargs)

// bind.cpp
PYLDAP_KW_METHOD(method_bind);
PYLDAP_KW_METHOD(method_bind_s);
PYLDAP_KW_METHOD(method_simple_bind);
PYLDAP_KW_METHOD(method_simple_bind_s);
extern const char bind_doc[], bind_s_doc[], simple_bind_doc[], simple_bind_s_doc[];

// search.cpp
PYLDAP_METHOD(method_abandon);
PYLDAP_METHOD(method_result);
PYLDAP_METHOD(method_result_ext);
PYLDAP_KW_METHOD(method_search);
PyObject* method_search_s(PyObject* self, PyObject* args, PyObject* kwargs);
PYLDAP_METHOD(method_ufn_search_s);
PYLDAP_METHOD(method_url_search_s);
extern const char abandon_doc[];
extern const char result_doc[], result_ext_doc[];
extern const char search_doc[], search_s_doc[], search_st_doc[];
extern const char url_search_s_doc[], url_search_st_doc[];
extern const char ufn_search_s_doc[], ufn_setfilter_doc[], ufn_setprefix_doc[];

// update.cpp
PYLDAP_KW_METHOD(method_add);
PYLDAP_KW_METHOD(method_add_s);
PYLDAP_KW_METHOD(method_modify);
PYLDAP_KW_METHOD(method_modify_s);
PYLDAP_KW_METHOD(method_delete);
PYLDAP_KW_METHOD(method_delete_s);
PYLDAP_KW_METHOD(method_modrdn);
PYLDAP_KW_METHOD(method_modrdn_s);
PYLDAP_KW_METHOD(method_compare);
PYLDAP_KW_METHOD(method_compare_s);
extern const char add_doc[], add_s_doc[];
extern const char modify_doc[], modify_s_doc[];
extern const char delete_doc[], delete_s_doc[];
extern const char modrdn_doc[], modrdn_s_doc[];
extern const char compare_doc[], compare_s_doc[];

// cache.cpp
PYLDAP_METHOD(method_enable_cache);
PYLDAP_METHOD(method_disable_cache);
PYLDAP_METHOD(method_set_cache_options);
PYLDAP_METHOD(method_destroy_cache);
PYLDAP_METHOD(method_flush_cache);
PYLDAP_METHOD(method_uncache_entry);
PYLDAP_METHOD(method_uncache_request);
PYLDAP_METHOD(method_ufn_setfilter);
PYLDAP_METHOD(method_ufn_setprefix);
extern const char enable_cache_doc[];
extern const char disable_cache_doc[];
extern const char set_cache_options_doc[];
extern const char destroy_cache_doc[];
extern const char flush_cache_doc[];
extern const char uncache_entry_doc[];
extern const char uncache_request_doc[];

// rebind.cpp
PYLDAP_METHOD(method_set_rebind_proc);
extern const char set_rebind_proc_doc[];
// Drops the module-wide registration when it names this connection, which is going away.
void rebind_connection_released(LDAPObject* self);

// schema.cpp
PYLDAP_METHOD(method_schema);
extern const char schema_doc[];
// shape.cpp: entry= and ranged= of the searches (timeout in seconds, negative for none).
// Shapes a search's list of (dn, attrs) pairs in place; false with an exception set.
bool shape_list(PyObject* conn, PyObject* list, PyObject* entry, bool ranged, double timeout);
// entry= alone, on the items of `list` from `from` on.
bool shape_tail(PyObject* list, Py_ssize_t from, PyObject* entry);
// The item that one pair becomes; consumes `item`, null with an exception set.
PyObject* shape_item(PyObject* conn, PyObject* item, PyObject* entry, bool ranged,
                     double timeout);
// search_iter.cpp
PyObject* method_search_iter(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char search_iter_doc[];
// Makes the iterator type of search_iter into state->search_iter_type.
int make_search_iter_type(PyObject* module, ModuleState* state);

// sync_iter.cpp
PyObject* method_sync_iter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* method_persistent_search_iter(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char sync_iter_doc[], persistent_search_iter_doc[];
// Makes the iterator types of sync_iter and persistent_search_iter into the state (and the
// module: ldap.SyncIterator, ldap.PersistentSearchIterator).
int make_sync_iter_types(PyObject* module, ModuleState* state);

// sasl.cpp
PyObject* method_sasl_bind_s(PyObject* self, PyObject* args, PyObject* kwargs);
PYLDAP_KW_METHOD(method_whoami_s);
PyObject* method_passwd_s(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* method_extop_s(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char sasl_bind_s_doc[];
extern const char whoami_s_doc[];
extern const char passwd_s_doc[];
extern const char extop_s_doc[];

// tls.cpp
PYLDAP_METHOD(method_start_tls_s);
PYLDAP_METHOD(method_tls_info);
extern const char start_tls_s_doc[];
extern const char tls_info_doc[];

#undef PYLDAP_METHOD
#undef PYLDAP_KW_METHOD

}  // namespace ldapmodule
