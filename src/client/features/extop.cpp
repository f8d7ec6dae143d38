#include "features/extop.hpp"

#include "session/session.hpp"
#include "syntax/text.hpp"
#include "wire/ber.hpp"
#include "wire/protocol.hpp"

namespace ldapc {

std::vector<uint8_t> encode_passwd_value(const std::string_view* user,
                                         const std::string_view* oldpw,
                                         const std::string_view* newpw) {
    ber::Encoder out;
    out.reserve((user ? user->size() : 0) + (oldpw ? oldpw->size() : 0) +
                (newpw ? newpw->size() : 0) + 32);
    out.begin(ber::kSequence);
    if (user) out.octets(*user, ber::kContext | 0);
    if (oldpw) out.octets(*oldpw, ber::kContext | 1);
    if (newpw) out.octets(*newpw, ber::kContext | 2);
    out.end();
    return out.take();
}

bool decode_passwd_value(std::string_view value, std::optional<std::string_view>& generated) {
    generated.reset();
    ber::Reader whole(reinterpret_cast<const uint8_t*>(value.data()), value.size()), inner;
    if (!whole.enter(ber::kSequence, inner) || !whole.empty()) return false;
    uint8_t tag;
    if (inner.peek(tag) && tag == (ber::kContext | 0)) {
        std::string_view password;
        if (!inner.octets(password, tag)) return false;
        generated = password;
    }
    return inner.empty();
}

int extended_s(LDAP* ld, std::string_view oid, const std::string_view* value, bool secret,
               ExtendedAnswer& answer) {
    if (!is_numericoid(oid)) {
        set_error(ld, LDAP_PARAM_ERROR, "an extended operation is named by a numeric OID");
        return LDAP_PARAM_ERROR;
    }
    ber::Encoder request;
    if (secret) request.reserve(oid.size() + (value ? value->size() : 0) + 32);
    encode_extended(request, oid, value);
    int msgid = send_request(ld, kExtendedRequest, request);
    if (secret) request.wipe();
    if (msgid < 0) return thread_error_state(ld).code;
    LDAPMessage* chain = nullptr;
    int code = finish_request(ld, msgid, std::nullopt, &chain);
    std::unique_ptr<LDAPMessage, decltype(&free_chain)> owned(chain, free_chain);
    if (code != LDAP_SUCCESS || !chain) return code;
    const LDAPMessage* last = chain;
    while (last->next) last = last->next;
    if (last->response_name) answer.name.emplace(*last->response_name);
    if (last->response_value) answer.value.emplace(*last->response_value);
    return code;
}

}  // namespace ldapc
