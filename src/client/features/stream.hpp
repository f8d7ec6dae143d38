// Streamed searches through a callback: the answer is handed to the caller batch by batch as it
// arrives, within one blocking call.
#pragma once

#include "api.hpp"
#include "net/transport.hpp"

namespace ldapc {

// Hands each batch of msgid's answer to `deliver` as it arrives, until the final result: the
// result code, with the final result in *final when asked for (the entries that came with it
// before it, for the caller to take after the call). A non-zero return of `deliver` abandons the
// search and is the call's code.
int stream_answer(LDAP* ld, int msgid, const Deadline& deadline, LDAP_DELIVER_PROC deliver,
                  void* context, LDAPMessage** final);

}  // namespace ldapc
