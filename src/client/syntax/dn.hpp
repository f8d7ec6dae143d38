// Distinguished names in their string forms (RFC 4514, and the older RFC 1779 form): splitting
// into RDNs, and the user-friendly form of RFC 1781.
//
// What is accepted:
//   - RDNs separated by "," or ";"; one trailing separator is ignored (RFC 1779 allows it);
//   - multi-valued RDNs joined by "+";
//   - blanks (space, tab, CR, LF) around "=", "+", "," and ";" and at either end are insignificant;
//   - types: a descriptor (letter, then letters, digits, "-"), a numeric OID, or "OID."/"oid."
//     followed by a numeric OID;
//   - values: a plain string with backslash escapes ("\" followed by one of  "#+,;<=>\ and space,
//     or by two hex digits), a quoted string (RFC 1779; "," ";" "+" "=" need no escape inside),
//     or "#" followed by an even, non-zero number of hex digits; a value may be empty.
//
// Texts handed back keep every value exactly as written, quotes and escapes included, so any
// piece can be put back into a DN as it is. Only the blanks that the syntax makes insignificant
// are dropped; an escaped blank ("\ ") is part of its value and stays.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ldapc {

enum class DnStatus { kOk, kMalformed, kNoMemory };

// One "type=value" of an RDN, as views into the DN text, trimmed of insignificant blanks.
struct DnAva {
    std::string_view type;
    std::string_view value;
};
using DnRdn = std::vector<DnAva>;

// Parses a DN into its RDNs, most specific first. The views point into `dn`. On failure `rdns`
// is left empty.
DnStatus parse_dn(std::string_view dn, std::vector<DnRdn>& rdns);

// Where and why a DN text is refused: the byte offset and a short English text.
struct DnError {
    size_t offset = 0;
    const char* what = "";
};
// The same, saying where the text went wrong.
DnStatus parse_dn(std::string_view dn, std::vector<DnRdn>& rdns, DnError& error);

// A value as parse_dn hands it back, quotes and escapes undone, into `out`. A "#hex" value gives
// its bytes (the BER encoding of the value) and kBinary; any other gives its text and kText.
// `raw` must be a value that parse_dn accepted.
enum class DnValueForm { kText, kBinary };
DnValueForm unescape_dn_value(std::string_view raw, std::string& out);

// Appends `value` escaped as a DN attribute value (RFC 4514 section 2.4): '"' "+" "," ";" "<"
// ">" and "\" with a backslash, "#" and space so at the start, space so at the end; NUL, other
// blanks at either end (a reader trims them) and bytes that are not well-formed UTF-8 as "\hh".
void escape_dn_value(std::string_view value, std::string& out);

// An attribute type as a DN may name it: a descriptor or a numeric OID, "OID."/"oid." allowed.
bool is_dn_type(std::string_view type);
// Appends "type=value", the value escaped, or as "#" and lower-case hex when `binary`. False,
// with nothing appended, for a type that is no attribute type.
bool append_dn_ava(std::string& out, std::string_view type, std::string_view value, bool binary);

// The form in which two spellings of one DN compare equal: types in lower case (without an
// "OID." prefix), values unescaped and escaped again as escape_dn_value does, "#hex" in
// lower-case hex, the values of a multi-valued RDN sorted, no blanks around separators. Values
// keep their case: whether it matters is the schema's business, not the DN syntax's.
DnStatus normalize_dn(std::string_view dn, std::string& out, DnError& error);

// Splits a DN into its RDNs, in order, each trimmed of the blanks around it. With notypes, each RDN
// is given as its value(s) without "type=" (a multi-valued RDN "cn=A+sn=B" gives "A+B"). Quotes and
// escapes are kept as written. The empty DN gives no RDNs. An RDN without "=" is refused with or
// without notypes: notypes changes the output, never what is accepted. On failure `rdns` is empty.
DnStatus explode_dn_status(std::string_view dn, bool notypes, std::vector<std::string>& rdns);
// The same, false on any failure (a text that does not parse, or no memory).
bool explode_dn(std::string_view dn, bool notypes, std::vector<std::string>& rdns);

// The user-friendly form of RFC 1781: types stripped, RDNs joined by ", ", the values of a
// multi-valued RDN joined by " + ". An empty DN gives an empty text; a DN that does not parse gives
// its text unchanged (a display form must not fail). False only when memory runs out.
bool dn_to_ufn(std::string_view dn, std::string& ufn);
// The same as a value; gives an empty text when memory runs out.
std::string dn2ufn(std::string_view dn) noexcept;

// A DN in a form where names that differ only in case or in insignificant blanks compare equal:
// the RDNs as explode_dn gives them with their types, joined by "," (and "+" inside an RDN), with
// ASCII letters in lower case. A text that does not parse is only lowered, so it still has a key
// of its own. Quotes and escapes are kept as written: "cn=a\,b" and "cn=\"a,b\"" stay apart.
// Throws std::bad_alloc when memory runs out.
std::string fold_dn(std::string_view dn);

}  // namespace ldapc
