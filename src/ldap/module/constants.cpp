/*
 * Publishes the library's numbers as module attributes and keeps two dictionaries that translate
 * between result-type codes and their names. install_constants fills the module and stores both
 * dictionaries in the state; result_type_object later reads the code-to-name one, so it needs the
 * installation to have run first. The same dictionary objects are reachable from Python as
 * _reverse and _forward, so a change made to _reverse there also changes what result_type_object
 * returns.
 */
#include "module/constants.hpp"

namespace ldapmodule {

namespace {

struct IntConstant {
    const char* name;
    long value;
};

constexpr IntConstant kProtocolConstants[] = {
    {"PORT", 389},
    {"VERSION1", 1},
    {"VERSION2", 2},
    {"VERSION", 2},
    {"MAX_ATTR_LEN", 100},
    {"TAG_MESSAGE", 0x30},
    {"TAG_MSGID", 0x02},
    {"REQ_BIND", 0x60},
    {"REQ_UNBIND", 0x42},
    {"REQ_SEARCH", 0x63},
    {"REQ_MODIFY", 0x66},
    {"REQ_ADD", 0x68},
    {"REQ_DELETE", 0x4a},
    {"REQ_MODRDN", 0x6c},
    {"REQ_COMPARE", 0x6e},
    {"REQ_ABANDON", 0x50},
    {"REQ_UNBIND_30", 0x62},
    {"REQ_DELETE_30", 0x6a},
    {"REQ_ABANDON_30", 0x70},
};

// Kept apart from the integer tables because these attributes are strings: the module's RES_BIND
// is "RES_BIND", and its number is found through _forward.
constexpr IntConstant kResultTypes[] = {
    {"RES_BIND", 0x61},
    {"RES_SEARCH_ENTRY", 0x64},
    {"RES_SEARCH_RESULT", 0x65},
    {"RES_MODIFY", 0x67},
    {"RES_ADD", 0x69},
    {"RES_DELETE", 0x6b},
    {"RES_MODRDN", 0x6d},
    {"RES_COMPARE", 0x6f},
};

// Values repeat here (0xa0 is AUTH_SIMPLE_30, FILTER_AND and SUBSTRING_INITIAL_30), so no
// value-to-name map could be built from this table. RES_ANY stands here rather than in
// kResultTypes because it is to be a plain int.
constexpr IntConstant kClientConstants[] = {
    {"RES_ANY", -1},
    {"AUTH_NONE", 0x00},
    {"AUTH_SIMPLE", 0x80},
    {"AUTH_KRBV4", 0xff},
    {"AUTH_KRBV41", 0x81},
    {"AUTH_KRBV42", 0x82},
    {"AUTH_SIMPLE_30", 0xa0},
    {"AUTH_KRBV41_30", 0xa1},
    {"AUTH_KRBV42_30", 0xa2},
    {"FILTER_AND", 0xa0},
    {"FILTER_OR", 0xa1},
    {"FILTER_NOT", 0xa2},
    {"FILTER_EQUALITY", 0xa3},
    {"FILTER_SUBSTRINGS", 0xa4},
    {"FILTER_GE", 0xa5},
    {"FILTER_LE", 0xa6},
    {"FILTER_PRESENT", 0x87},
    {"FILTER_APPROX", 0xa8},
    {"FILTER_PRESENT_30", 0xa7},
    {"SUBSTRING_INITIAL", 0x80},
    {"SUBSTRING_ANY", 0x81},
    {"SUBSTRING_FINAL", 0x82},
    {"SUBSTRING_INITIAL_30", 0xa0},
    {"SUBSTRING_ANY_30", 0xa1},
    {"SUBSTRING_FINAL_30", 0xa2},
    {"SCOPE_BASE", 0},
    {"SCOPE_ONELEVEL", 1},
    {"SCOPE_SUBTREE", 2},
    {"MOD_ADD", 0x00},
    {"MOD_DELETE", 0x01},
    {"MOD_REPLACE", 0x02},
    {"MOD_BVALUES", 0x80},
    {"DEFAULT_REFHOPLIMIT", 5},
    {"CACHE_BUCKETS", 31},
    {"CACHE_OPT_CACHENOERRS", 1},
    {"CACHE_OPT_CACHEALLERRS", 2},
    {"FILT_MAXSIZ", 1024},
    {"DEREF_NEVER", 0},
    {"DEREF_SEARCHING", 1},
    {"DEREF_FINDING", 2},
    {"DEREF_ALWAYS", 3},
    {"NO_LIMIT", 0},
    {"OPT_REFERRALS", 2},
    {"OPT_RESTART", 4},
    {"URL_ERR_NOTLDAP", 1},
    {"URL_ERR_NODN", 2},
    {"URL_ERR_BADSCOPE", 3},
    {"URL_ERR_MEM", 4},
};

// The flags of _Pump.collect() and flush(), for ldap.aio: private names, from the library's own
// definitions.
constexpr IntConstant kPumpFlags[] = {
    {"_PUMP_MORE", LDAP_PUMP_MORE},
    {"_PUMP_WRITING", LDAP_PUMP_WRITING},
    {"_PUMP_BUSY", LDAP_PUMP_BUSY},
    {"_PUMP_JOB_ENDED", LDAP_PUMP_JOB_ENDED},
    {"_PUMP_SOCKETS", LDAP_PUMP_SOCKETS},
};

int add_ints(PyObject* dict, const IntConstant* first, const IntConstant* last) {
    for (const IntConstant* c = first; c != last; ++c) {
        PyRef value(PyLong_FromLong(c->value));
        // The dictionary takes its own reference, so the PyRef may drop ours at the end of each
        // round.
        if (!value || PyDict_SetItemString(dict, c->name, value.get()) != 0) return -1;
    }
    return 0;
}

template <size_t N>
int add_ints(PyObject* dict, const IntConstant (&table)[N]) {
    // N is deduced from the array, so the end pointer follows the table when rows are added.
    return add_ints(dict, table, table + N);
}

}  // namespace

int install_constants(PyObject* module, ModuleState* state) {
    PyObject* dict = PyModule_GetDict(module);
    // These references belong to the state; the module dictionary takes its own below.
    state->reverse_map = PyDict_New();
    state->forward_map = PyDict_New();
    PyObject* reverse_map = state->reverse_map;
    PyObject* forward_map = state->forward_map;
    if (!reverse_map || !forward_map) return -1;
    if (PyDict_SetItemString(dict, "_reverse", reverse_map) != 0 ||
        PyDict_SetItemString(dict, "_forward", forward_map) != 0)
        return -1;
    if (add_ints(dict, kProtocolConstants) != 0) return -1;

    // Code 0 is mapped to None, so that result_type_object finds it as an ordinary hit.
    PyRef zero(PyLong_FromLong(0));
    if (!zero || PyDict_SetItem(reverse_map, zero.get(), Py_None) != 0) return -1;

    // One str per result type serves as attribute value, dictionary key and map entry, so the
    // name that result() hands back is the module constant itself.
    for (const IntConstant& type : kResultTypes) {
        PyRef code(PyLong_FromLong(type.value));
        PyRef name(PyUnicode_InternFromString(type.name));
        if (!code || !name) return -1;
        // For RES_BIND this gives the attribute RES_BIND = "RES_BIND", _reverse[97] = "RES_BIND"
        // and _forward["RES_BIND"] = 97.
        if (PyDict_SetItem(dict, name.get(), name.get()) != 0 ||
            PyDict_SetItem(reverse_map, code.get(), name.get()) != 0 ||
            PyDict_SetItem(forward_map, name.get(), code.get()) != 0)
            return -1;
    }

    if (add_ints(dict, kClientConstants) != 0) return -1;
    if (add_ints(dict, kPumpFlags) != 0) return -1;

    PyRef author(PyUnicode_FromString("The ldap module developers"));
    if (!author || PyDict_SetItemString(dict, "__author__", author.get()) != 0) return -1;
    return 0;
}

PyObject* result_type_object(ModuleState* state, int code) {
    // The int serves first as the lookup key and, when no name is found, as the result: 0x65 gives
    // "RES_SEARCH_RESULT", 0x73 the reference name, and an unmapped 0x78 the int 120.
    PyRef key(PyLong_FromLong(code));
    if (!key) return nullptr;
    PyObject* name = PyDict_GetItemWithError(state->reverse_map, key.get());
    if (name) {
        // The lookup lends its reference, while the caller is promised one of its own.
        Py_INCREF(name);
        return name;
    }
    if (PyErr_Occurred()) PyErr_Clear();  // a miss is no error: the code names itself
    // Version 3's continuation reference has no entry among the described eight, yet a caller
    // taking messages one at a time must be able to tell it by name.
    if (code == 0x73) return PyUnicode_InternFromString("RES_SEARCH_REFERENCE");
    return key.release();
}

}  // namespace ldapmodule
