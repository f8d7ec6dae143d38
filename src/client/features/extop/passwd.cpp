/*
 * Builds the password modify request and reads its response. The object keeps views of the
 * caller's strings, which must stay valid until value() has encoded them into the scratch buffer;
 * parse() later decodes the response and copies out a password the server made.
 */
#include "features/extop/passwd.hpp"

#include "session/session.hpp"
#include "wire/ber.hpp"
#include "wire/protocol.hpp"

namespace ldapc {

SecretBytes encode_passwd_value(const std::string_view* user, const std::string_view* oldpw,
                                const std::string_view* newpw) {
    ber::Encoder out(ber::Holds::kSecret);
    out.begin(ber::kSequence);
    if (user) out.octets(*user, ber::kContext | 0);
    if (oldpw) out.octets(*oldpw, ber::kContext | 1);
    if (newpw) out.octets(*newpw, ber::kContext | 2);
    out.end();
    return out.take_secret();
}

// An empty SEQUENCE is valid and yields no password; a different tag or trailing bytes make the
// result false.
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

PasswdModifyOperation::PasswdModifyOperation(std::optional<std::string_view> user,
                                             std::optional<std::string_view> oldpw,
                                             std::optional<std::string_view> newpw,
                                             std::optional<std::string>* generated)
    : user_(user), oldpw_(oldpw), newpw_(newpw), generated_(generated) {
    if (generated_) generated_->reset();
}

std::optional<std::string_view> PasswdModifyOperation::value(SecretBytes& scratch) const {
    scratch = encode_passwd_value(user_ ? &*user_ : nullptr, oldpw_ ? &*oldpw_ : nullptr,
                                  newpw_ ? &*newpw_ : nullptr);
    // The view points into `scratch` and lasts only as long as its contents do.
    return scratch.view();
}

int PasswdModifyOperation::parse(LDAP* ld, const LDAPMessage& response) {
    // Cleared again so that a second answer read through the same object does not leave an earlier
    // password behind.
    if (generated_) generated_->reset();
    if (!response.response_value) return LDAP_SUCCESS;
    std::optional<std::string_view> made;
    if (!decode_passwd_value(*response.response_value, made)) {
        set_error(ld, LDAP_DECODING_ERROR, "the password modify response does not decode");
        return LDAP_DECODING_ERROR;
    }
    // Copied only after the whole value has decoded.
    if (made && generated_) generated_->emplace(*made);
    return LDAP_SUCCESS;
}

}  // namespace ldapc
