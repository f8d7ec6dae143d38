#pragma once
#include <string>
#include <string_view>
#include "wire/ber.hpp"
namespace ldapc {
// Maximum nesting of and/or/not.
inline constexpr int kMaxFilterDepth = 64;
// Appends the LDAP Filter element (RFC 4511 section 4.5.1) for `text` to `out`. On a malformed
// filter returns false, leaves `out` exactly as it was, and puts a short English text saying what
// is wrong (and where: the offset or the offending piece) into `why`.
bool encode_filter(ber::Encoder& out, std::string_view text, std::string& why);
}
