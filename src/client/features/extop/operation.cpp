/*
 * Drives an operation's descriptor through its exchange: start_extended asks it for OID and value
 * and sends them, read_extended picks the final result out of the answer, and run_extended does
 * both with the wait in between. The descriptor's parse is reached only when the result code is
 * success.
 */
#include "features/extop/operation.hpp"

#include <memory>

#include "session/session.hpp"
#include "syntax/text.hpp"
#include "wire/ber.hpp"
#include "wire/protocol.hpp"

namespace ldapc {

int start_extended(LDAP* ld, const ExtendedOperation& op, const std::vector<uint8_t>* controls) {
    std::string_view oid = op.oid();
    if (!is_numericoid(oid)) {
        set_error(ld, LDAP_PARAM_ERROR, "an extended operation is named by a numeric OID");
        return -1;
    }
    // The value may be a view into this buffer, so it has to outlive the encoding below.
    SecretBytes scratch;
    std::optional<std::string_view> value = op.value(scratch);
    bool secret = op.secret();
    ber::Encoder request(secret ? ber::Holds::kSecret : ber::Holds::kPlain);
    encode_extended(request, oid, value ? &*value : nullptr);
    return send_request(ld, kExtendedRequest, request, {}, controls);
}

int read_extended(LDAP* ld, const LDAPMessage* chain, ExtendedOperation& op) {
    if (!chain) {
        set_error(ld, LDAP_PARAM_ERROR, "no answer to read");
        return LDAP_PARAM_ERROR;
    }
    const LDAPMessage* last = last_message(chain);
    if (last->type != LDAP_RES_EXTENDED) {
        set_error(ld, LDAP_DECODING_ERROR, kOtherOperationAnswer);
        return LDAP_DECODING_ERROR;
    }
    set_result_error(ld, *last);
    if (last->code != LDAP_SUCCESS) return last->code;
    return op.parse(ld, *last);
}

int run_extended(LDAP* ld, ExtendedOperation& op, const std::vector<uint8_t>* controls) {
    int msgid = start_extended(ld, op, controls);
    if (msgid < 0) return thread_error_state(ld).code;
    LDAPMessage* chain = nullptr;
    int code = finish_request(ld, msgid, std::nullopt, &chain);
    // Keeps the chain alive while parse reads views into it, then frees it on every return.
    std::unique_ptr<LDAPMessage, decltype(&free_chain)> owned(chain, free_chain);
    if (code != LDAP_SUCCESS || !chain) return code;
    return read_extended(ld, chain, op);
}

}  // namespace ldapc
