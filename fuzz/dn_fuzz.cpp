// Any text as a DN: split with and without types, and turned into its user-friendly form. Both
// splits accept the same texts, and the typed pieces put back together give the same DN again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "syntax/dn.hpp"
#include "check.hpp"

using namespace ldapc;

namespace {

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += separator;
        out += pieces[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<DnRdn> rdns;
    const bool parsed = parse_dn(text, rdns) == DnStatus::kOk;
    for (const DnRdn& rdn : rdns) {
        CHECK(!rdn.empty());
        for (const DnAva& ava : rdn) {
            CHECK(!ava.type.empty());
            CHECK(ava.type.data() >= text.data() &&
                  ava.type.data() + ava.type.size() <= text.data() + text.size());
            CHECK(ava.value.data() >= text.data() &&
                  ava.value.data() + ava.value.size() <= text.data() + text.size());
        }
    }

    std::vector<std::string> typed, values;
    const bool ok_typed = explode_dn(text, false, typed);
    const bool ok_values = explode_dn(text, true, values);
    CHECK(ok_typed == ok_values && ok_typed == parsed);
    CHECK(typed.size() == values.size() && typed.size() == rdns.size());
    if (!ok_typed) CHECK(typed.empty());

    const std::string ufn = dn2ufn(text);
    if (!parsed) CHECK(ufn == text);
    if (parsed && rdns.empty()) CHECK(ufn.empty());

    if (ok_typed) {
        // Every piece keeps its value as written, so the pieces make the same DN again, joined by
        // either separator.
        for (std::string_view separator : {",", ";", " , "}) {
            std::vector<std::string> again;
            CHECK(explode_dn(join(typed, separator), false, again));
            CHECK(again == typed);
        }
        // Each piece alone is a one-RDN DN.
        for (const std::string& rdn : typed) {
            std::vector<std::string> one;
            CHECK(explode_dn(rdn, false, one) && one.size() == 1 && one[0] == rdn);
        }
    }

    // The C calls agree with the library's own, for texts they can carry.
    if (text.find('\0') == std::string_view::npos) {
        const std::string c_text(text);
        for (int notypes = 0; notypes <= 1; ++notypes) {
            char** parts = ldap_explode_dn(c_text.c_str(), notypes);
            const std::vector<std::string>& want = notypes ? values : typed;
            CHECK((parts != nullptr) == ok_typed);
            size_t n = 0;
            for (char** p = parts; p && *p; ++p, ++n) CHECK(n < want.size() && want[n] == *p);
            CHECK(!parts || n == want.size());
            ldap_value_free(parts);
        }
        char* u = ldap_dn2ufn(c_text.c_str());
        CHECK(u != nullptr && ufn == u);
        ldap_memfree(u);
    }
    return 0;
}
