// One encoded LDAPMessage as a line of text, for a protocol trace: "#3 searchRequest base=...
// scope=sub filter=(cn=x) attrs=[cn]". No credential is ever written out: bind passwords, SASL
// credentials both ways, extended request and response values (Password Modify carries passwords
// both ways) and the values of password attributes in add, modify, compare and filters show as
// "***". Bytes in, text out; nothing here knows a socket.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ldapc {

// The whole message: its envelope, protocolOp and controls. A message that does not decode is
// described as what could be read of it, never more.
std::string describe_message(std::span<const uint8_t> message);

// The same for a message given in parts, as the send queue has it: the id, the encoded protocolOp
// and the [0] Controls element (empty for none).
std::string describe_parts(int msgid, std::span<const uint8_t> op,
                           std::span<const uint8_t> controls);

// An encoded filter in the string form of RFC 4515, password attributes' values masked.
std::string describe_filter(std::span<const uint8_t> filter);

// Whether values of this attribute description are secrets (userPassword and its kind).
bool secret_attribute(std::string_view description);

}  // namespace ldapc
