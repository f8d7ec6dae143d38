// Control values (RFC 4511 4.1.11 controlValue): what each control's codec under
// features/controls/ shares. Each file encodes one control's request value and decodes its
// response value, as api.hpp declares them: encoders answer LDAP_SUCCESS with the value, else
// LDAP_PARAM_ERROR (LDAP_FILTER_ERROR for a filter that does not parse) with why; decoders
// LDAP_SUCCESS, else LDAP_DECODING_ERROR with why. The value's bytes are the server's: a decoder
// reads them whole, never past them, and refuses what is left over.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include "wire/ber.hpp"
#include "wire/codes.hpp"

namespace ldapc::controls {

inline ber::Reader reader_of(std::string_view value) {
    return ber::Reader(reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

// A refusal: `code` with its text in *why (when asked for).
inline int refuse(std::string* why, int code, std::string_view text) {
    if (why) why->assign(text);
    return code;
}
inline int malformed(std::string* why, std::string_view control) {
    if (!why) return LDAP_DECODING_ERROR;
    why->assign("malformed ");
    why->append(control);
    why->append(" control value");
    return LDAP_DECODING_ERROR;
}

// Hands the encoded value over.
inline int deliver(const ber::Encoder& value, std::string* out) {
    const auto& bytes = value.bytes();
    out->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return LDAP_SUCCESS;
}

// Runs one codec: a missing output is a PARAM_ERROR, running out of memory a NO_MEMORY, never an
// exception out of the interface.
template <typename Out, typename Codec>
int run_codec(Out* out, std::string* why, Codec&& codec) noexcept {
    if (!out) return refuse(why, LDAP_PARAM_ERROR, "no place for the result");
    try {
        return codec();
    } catch (const std::bad_alloc&) {
        return LDAP_NO_MEMORY;
    } catch (...) {
        return LDAP_LOCAL_ERROR;
    }
}

}  // namespace ldapc::controls
