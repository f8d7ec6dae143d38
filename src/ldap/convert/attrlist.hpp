// Attribute-name lists and timeouts, as the search calls take them.
#pragma once

#include "common/pyref.hpp"

#include <sys/time.h>

#include <vector>

namespace ldapmodule {

// A null-terminated array of attribute names, or no array at all (None: every attribute). The
// names point into the item strings (or their encoded copies), which this holds until it goes.
class AttrList {
public:
    char** array() { return present_ ? names_.data() : nullptr; }

private:
    friend bool attrlist_to_array(PyObject* attrlist, AttrList& out);
    bool present_ = false;
    std::vector<char*> names_;
    std::vector<PyRef> holders_;
};

// Fills `out` from None or a sequence of str; false with TypeError (or another error) set.
bool attrlist_to_array(PyObject* attrlist, AttrList& out);

// Seconds to the library's pair; `seconds` must be 0 or more.
void timeout_to_timeval(timeval* out, double seconds);
// The timeout argument as the library takes it: the filled pair, or null for no limit (negative,
// NaN, infinity, or more seconds than the pair's 32-bit range holds).
timeval* timeout_arg(double seconds, timeval* storage);

// A timeout given as a keyword: None, or seconds as an int or a float.
struct TimeoutArg {
    timeval storage{};
    timeval* limit = nullptr;  // null: no limit
};
// "O&" converter into a TimeoutArg. None means no limit, and so do more seconds than timeout_arg
// takes, infinity included; a negative number or NaN is a ValueError, any other type a TypeError.
int timeout_keyword_converter(PyObject* obj, void* out);

}  // namespace ldapmodule
