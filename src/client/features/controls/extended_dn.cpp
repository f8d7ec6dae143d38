// Active Directory's extended DN: SEQUENCE { INTEGER format } (0: GUID and SID in hex, 1: as
// text). The response has no value: the DNs themselves change.
#include "api.hpp"
#include "features/controls/value.hpp"

using namespace ldapc;
using namespace ldapc::controls;

int ldap_encode_extended_dn(int format, std::string* out) noexcept {
    return run_codec(out, nullptr, [&]() -> int {
        ber::Encoder value;
        value.begin(ber::kSequence);
        value.integer(format);
        value.end();
        return deliver(value, out);
    });
}
