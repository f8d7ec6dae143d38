/*
 * Sends extended requests and turns their answers into results, with the password and identity
 * values read apart from the exchange itself. extended_s runs the whole path: start_extended
 * checks the OID and sends, finish_request collects the chain, and read_extended copies the
 * response's name and value into an ExtendedAnswer. whoami_answer and passwd_answer then interpret
 * that answer, so they belong after a successful read.
 */
#include "features/extop.hpp"

#include <string.h>  // explicit_bzero

#include "session/session.hpp"
#include "syntax/text.hpp"
#include "wire/ber.hpp"
#include "wire/protocol.hpp"

namespace ldapc {

// A null pointer leaves its field out, while a pointer to an empty string still writes a field of
// length zero.
std::vector<uint8_t> encode_passwd_value(const std::string_view* user,
                                         const std::string_view* oldpw,
                                         const std::string_view* newpw) {
    ber::Encoder out;
    // Reserves the strings plus 32 bytes for tags and lengths, so 5, 8 and 8 bytes give 53; a
    // buffer that grew midway would leave password bytes in freed memory.
    out.reserve((user ? user->size() : 0) + (oldpw ? oldpw->size() : 0) +
                (newpw ? newpw->size() : 0) + 32);
    out.begin(ber::kSequence);
    if (user) out.octets(*user, ber::kContext | 0);
    if (oldpw) out.octets(*oldpw, ber::kContext | 1);
    if (newpw) out.octets(*newpw, ber::kContext | 2);
    out.end();
    return out.take();
}

// On success `generated` is a view into `value`. It may also be set when bytes after the password
// make the result false, so look at it only on true.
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

int start_extended(LDAP* ld, std::string_view oid, const std::string_view* value, bool secret) {
    if (!is_numericoid(oid)) {
        set_error(ld, LDAP_PARAM_ERROR, "an extended operation is named by a numeric OID");
        return -1;
    }
    ber::Encoder request;
    if (secret) request.reserve(oid.size() + (value ? value->size() : 0) + 32);
    encode_extended(request, oid, value);
    int msgid = send_request(ld, kExtendedRequest, request);
    // Runs before the message id is looked at, so a failed send is wiped as well.
    if (secret) request.wipe();
    return msgid;
}

int read_extended(LDAP* ld, const LDAPMessage* chain, ExtendedAnswer& answer) {
    if (!chain) {
        set_error(ld, LDAP_PARAM_ERROR, "no answer to read");
        return LDAP_PARAM_ERROR;
    }
    const LDAPMessage* last = chain;
    while (last->next) last = last->next;
    if (last->type != LDAP_RES_EXTENDED) {
        set_error(ld, LDAP_DECODING_ERROR, "the server answered with a response of another operation");
        return LDAP_DECODING_ERROR;
    }
    // Records the server's result before the code is tested, so a refusal leaves its details in
    // the session too.
    set_result_error(ld, *last);
    if (last->code != LDAP_SUCCESS) return last->code;
    if (last->response_name) answer.name.emplace(*last->response_name);
    if (last->response_value) answer.value.emplace(*last->response_value);
    return LDAP_SUCCESS;
}

int whoami_answer(ExtendedAnswer& answer, std::string* authzid) {
    if (authzid) *authzid = answer.value.value_or(std::string());
    return LDAP_SUCCESS;
}

int passwd_answer(LDAP* ld, ExtendedAnswer& answer, std::optional<std::string>* generated) {
    if (generated) generated->reset();
    if (!answer.value) return LDAP_SUCCESS;
    std::optional<std::string_view> made;
    bool readable = decode_passwd_value(*answer.value, made);
    if (readable && made && generated) generated->emplace(*made);
    // `made` points into these bytes, so the copy above has to come first; an unreadable value is
    // wiped as well.
    explicit_bzero(answer.value->data(), answer.value->size());
    if (!readable) {
        set_error(ld, LDAP_DECODING_ERROR, "the password modify response does not decode");
        return LDAP_DECODING_ERROR;
    }
    return LDAP_SUCCESS;
}

int extended_s(LDAP* ld, std::string_view oid, const std::string_view* value, bool secret,
               ExtendedAnswer& answer) {
    int msgid = start_extended(ld, oid, value, secret);
    if (msgid < 0) return thread_error_state(ld).code;
    LDAPMessage* chain = nullptr;
    int code = finish_request(ld, msgid, std::nullopt, &chain);
    // Frees the chain on every return below; the answer holds its own copies.
    std::unique_ptr<LDAPMessage, decltype(&free_chain)> owned(chain, free_chain);
    if (code != LDAP_SUCCESS || !chain) return code;
    return read_extended(ld, chain, answer);
}

}  // namespace ldapc
