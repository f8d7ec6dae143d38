// Paged results (RFC 2696): realSearchControlValue, the same both ways (the page size asked for
// or the server's estimate, and the cookie). The BER is the wire layer's, which the search
// cursor pages with.
#include "api.hpp"
#include "features/controls/value.hpp"
#include "wire/protocol.hpp"

using namespace ldapc;
using namespace ldapc::controls;

int ldap_encode_paged_request(int size, std::string_view cookie, std::string* out) noexcept {
    return run_codec(out, nullptr, [&]() -> int {
        if (size < 0) return LDAP_PARAM_ERROR;  // INTEGER (0..maxInt)
        std::vector<uint8_t> value = encode_paged_value(size, cookie);
        out->assign(reinterpret_cast<const char*>(value.data()), value.size());
        return LDAP_SUCCESS;
    });
}

int ldap_decode_paged_response(std::string_view value, int* size, std::string* cookie,
                               std::string* why) noexcept {
    if (!size) return refuse(why, LDAP_PARAM_ERROR, "no place for the result");
    return run_codec(cookie, why, [&]() -> int {
        int estimate = 0;
        std::string_view server_cookie;
        if (!decode_paged_value(value, estimate, server_cookie))
            return malformed(why, "paged results");
        *size = estimate;
        cookie->assign(server_cookie);
        return LDAP_SUCCESS;
    });
}
