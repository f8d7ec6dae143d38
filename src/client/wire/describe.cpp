/*
 * Renders LDAP messages and search filters as one-line text for a trace, with secrets masked.
 * describe_message splits an encoded message into id, operation and controls and hands them to
 * describe_parts, which has describe_op and put_controls append to one string and then limits its
 * length. Below them, put_op decodes each kind of operation field by field and calls on
 * filter_text, put_result and put_attribute for the shapes that recur. The helpers append as they
 * go, so a decoding failure leaves the text written so far, and the caller decides whether to keep
 * it. Whether a value is shown or masked by attribute name is decided in secret_attribute, which
 * every new place that prints attribute values has to ask first.
 */
#include "wire/describe.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "wire/ber.hpp"
#include "wire/protocol.hpp"

namespace ldapc {

namespace {

// Counted in bytes, not characters.
constexpr size_t kValueShown = 64;    // longer values are cut, with "..."
// Applied once to the finished line by cut; describe_filter does not use it.
constexpr size_t kLineMax = 2000;     // a trace line stays readable, whatever the message
// Bounds the recursion of filter_text, and so the stack that a nested filter can use.
constexpr int kFilterDepth = 32;      // deeper filters are not walked
constexpr const char* kMasked = "***";

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values other than EOF, which a plain char above 0x7f may
    // be; hence the cast to unsigned char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A value as text when it reads as text, else its size; cut when long.
void put_value(std::string& out, std::string_view v) {
    // Bytes from 0x80 up count as text so that UTF-8 names stay readable. One control byte
    // anywhere, even past the cut, makes the whole value binary. An empty value passes as text and
    // adds nothing.
    bool text = std::all_of(v.begin(), v.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b != 0x7f;
    });
    // A 16-byte binary value becomes "<16 bytes>", which keeps line breaks and control bytes out
    // of the trace.
    if (!text) {
        out += '<';
        out += std::to_string(v.size());
        out += " bytes>";
        return;
    }
    // A value of exactly 64 bytes is shown whole; one of 65 shows 64 and "...".
    if (v.size() > kValueShown) {
        out.append(v.substr(0, kValueShown));
        out += "...";
    } else {
        out.append(v);
    }
}

// A filter's assertion value, escaped as RFC 4515 has it.
void put_filter_value(std::string& out, std::string_view v) {
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    for (char c : v) {
        // Counts input bytes, not output characters: the 65th byte ends the text, while 64 escaped
        // bytes may take up 192 characters.
        if (++n > kValueShown) {
            out += "...";
            return;
        }
        auto b = static_cast<unsigned char>(c);
        // These characters have a meaning in filter text, so a literal one is written as a
        // backslash and two hex digits: '*' is 0x2a, giving high digit 2 and low digit a, hence
        // "\2a".
        if (b < 0x20 || b == 0x7f || c == '*' || c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
}

// Keyed by the whole tag byte: 0x60 plus the operation's number when it holds nested fields, 0x40
// plus the number when its content is a bare value, as for unbind, delete and abandon. The nullptr
// for other tags makes describe_op print the tag in hex instead.
const char* op_name(int tag) {
    switch (tag) {
        case 0x60: return "bindRequest";
        case 0x61: return "bindResponse";
        case 0x42: return "unbindRequest";
        case 0x63: return "searchRequest";
        case 0x64: return "searchResEntry";
        case 0x65: return "searchResDone";
        case 0x73: return "searchResRef";
        case 0x66: return "modifyRequest";
        case 0x67: return "modifyResponse";
        case 0x68: return "addRequest";
        case 0x69: return "addResponse";
        case 0x4a: return "delRequest";
        case 0x6b: return "delResponse";
        case 0x6c: return "modDNRequest";
        case 0x6d: return "modDNResponse";
        case 0x6e: return "compareRequest";
        case 0x6f: return "compareResponse";
        case 0x50: return "abandonRequest";
        case 0x77: return "extendedReq";
        case 0x78: return "extendedResp";
        case 0x79: return "intermediateResponse";
        default: return nullptr;
    }
}

// Content synchronization (RFC 4533), persistent search and Cancel (RFC 3909), named in the
// trace by what their first fields say. Nothing here is a secret: ids, states and kinds.
constexpr std::string_view kSyncInfo = "1.3.6.1.4.1.4203.1.9.1.4";
// An extended request under this name has its value opened by put_op, to show which message it
// cancels.
constexpr std::string_view kCancel = "1.3.6.1.1.8";

// A syncInfo value's form, by its CHOICE tag.
const char* sync_info_kind(const ber::Element& value) {
    // Must come first, since the switch reads the value's first byte.
    if (value.len == 0) return nullptr;
    switch (value.data[0]) {
        // 0x80 is a bare value and the others, 0xa1 to 0xa3, wrap further fields; the first byte
        // alone tells them apart, so nothing after it is decoded.
        case 0x80: return "newcookie";
        case 0xa1: return "refreshDelete";
        case 0xa2: return "refreshPresent";
        case 0xa3: return "syncIdSet";
        default: return nullptr;
    }
}

// The first field of a control's value when it is a SEQUENCE that opens with an ENUMERATED.
bool leading_enumerated(std::string_view value, int& out) {
    ber::Reader whole(reinterpret_cast<const uint8_t*>(value.data()), value.size()), fields;
    // The order matters: fields has something to read only once enter has succeeded.
    return whole.enter(ber::kSequence, fields) && fields.enumerated(out);
}

// Appends a readable label after the control's identifier, which the caller has already written. A
// control not listed here gets no label. A missing or undecodable value leaves the name without
// its detail, while a decoded number outside the known ones shows as "=?".
void put_control_name(std::string& out, std::string_view oid, std::optional<std::string_view> value) {
    int n = -1;
    // Decodes on demand, so the value is opened only for the controls that use it; n is meaningful
    // only after this returned true.
    auto first = [&] { return value && leading_enumerated(*value, n); };
    if (oid == "1.3.6.1.4.1.4203.1.9.1.1") {
        out += " syncRequest";
        if (first()) out += n == 1 ? " refreshOnly" : n == 3 ? " refreshAndPersist" : " mode=?";
    } else if (oid == "1.3.6.1.4.1.4203.1.9.1.2") {
        static const char* const states[] = {"present", "add", "modify", "delete"};
        out += " syncState";
        // The range check guards the array index, as the number comes straight from the message.
        if (first()) out += n >= 0 && n <= 3 ? std::string(" ") + states[n] : " state=?";
    } else if (oid == "1.3.6.1.4.1.4203.1.9.1.3") {
        out += " syncDone";
    } else if (oid == "2.16.840.1.113730.3.4.3") {
        out += " persistentSearch";
    } else if (oid == "2.16.840.1.113730.3.4.7") {
        out += " entryChangeNotification";
        if (first()) {
            // The change types are single bits (1, 2, 4, 8), so 3 is not a kind of its own and
            // prints "type=?".
            out += n == 1 ? " add" : n == 2 ? " delete" : n == 4 ? " modify" : n == 8 ? " moddn"
                                                                                  : " type=?";
        }
    }
}

// Writes one filter element in parenthesised text form and calls itself for nested ones. False
// means that the encoding broke off, with partial text left in out: describe_filter drops that
// text, put_op keeps it.
bool filter_text(std::string& out, const ber::Element& f, int depth) {
    // The outermost filter has depth 0, so depths 0 to 32 are written and anything at 33 becomes
    // "(...)". Returning true lets its siblings and the closing parentheses still be printed.
    if (depth > kFilterDepth) {
        out += "(...)";
        return true;
    }
    ber::Reader r(f);
    switch (f.tag) {
        case 0xa0:
        case 0xa1:
        case 0xa2: {
            out += '(';
            out += f.tag == 0xa0 ? '&' : f.tag == 0xa1 ? '|' : '!';
            ber::Element inner;
            // One loop serves and, or and not alike, and the operator stands before all operands:
            // an and of two present tests gives "(&(cn=*)(sn=*))". An and without operands prints
            // "(&)".
            while (!r.empty()) {
                if (!r.next(inner) || !filter_text(out, inner, depth + 1)) return false;
            }
            out += ')';
            return true;
        }
        case 0xa3:
        case 0xa5:
        case 0xa6:
        case 0xa8: {
            std::string_view type, value;
            // Both strings are read before anything is written, and the type has to be known
            // before the value may be shown.
            if (!r.octets(type) || !r.octets(value)) return false;
            out += '(';
            out.append(type);
            out += f.tag == 0xa3 ? "=" : f.tag == 0xa5 ? ">=" : f.tag == 0xa6 ? "<=" : "~=";
            if (secret_attribute(type))
                out += kMasked;
            else
                put_filter_value(out, value);
            out += ')';
            return true;
        }
        case 0x87:
            out += '(';
            // A present test has no inner fields: its content is the attribute name itself. There
            // is no value to mask.
            out.append(f.view());
            out += "=*)";
            return true;
        case 0xa4: {
            std::string_view type;
            ber::Reader parts;
            if (!r.octets(type) || !r.enter(ber::kSequence, parts)) return false;
            bool secret = secret_attribute(type);
            out += '(';
            out.append(type);
            out += '=';
            bool initial = false, final = false;
            ber::Element part;
            std::string middle;
            while (!parts.empty()) {
                if (!parts.next(part)) return false;
                // The pieces of a secret are still stepped through, so a broken encoding is
                // noticed, but neither their text nor their number is written.
                if (secret) continue;
                // Tag 0x80 is the initial piece, 0x82 the final one, and others lie between. Every
                // piece but an initial one brings its own '*' in front: "ab", "cd" and final "ef"
                // give "ab*cd*ef".
                if (part.tag == 0x80) {
                    put_filter_value(out, part.view());
                    initial = true;
                } else {
                    out += '*';
                    put_filter_value(out, part.view());
                    if (part.tag == 0x82) final = true;
                }
            }
            // Without a final piece the pattern is open at its end: initial "ab" alone gives
            // "ab*", a middle "cd" alone "*cd*". A secret shows one mask for the entire pattern.
            if (secret) out += kMasked;
            else if (!final) out += '*';
            (void)initial;
            out += ')';
            return true;
        }
        case 0xa9: {
            std::string rule, type, value;
            bool dn = false;
            ber::Element e;
            // The fields are gathered first because the text needs another order than the
            // encoding: the rule arrives before the type but is written after it, as in
            // "(cn:dn:caseExactMatch:=x)". Fields that are absent stay empty or false.
            while (!r.empty()) {
                if (!r.next(e)) return false;
                if (e.tag == 0x81) rule.assign(e.view());
                if (e.tag == 0x82) type.assign(e.view());
                if (e.tag == 0x83) value.assign(e.view());
                if (e.tag == 0x84) dn = e.len == 1 && e.data[0] != 0;
            }
            out += '(';
            out += type;
            if (dn) out += ":dn";
            if (!rule.empty()) out += ":" + rule;
            out += ":=";
            if (secret_attribute(type) || type.empty())
                out += kMasked;  // a rule alone may match any attribute, passwords among them
            else
                put_filter_value(out, value);
            out += ')';
            return true;
        }
        default:
            // An unknown kind of filter counts as described, so that the rest of an enclosing
            // filter is still printed.
            out += "(?)";
            return true;
    }
}

// Writes the fields that every result-bearing response starts with, and nothing if one of the
// first three is missing. It leaves the reader behind them, where the bind and extended responses
// look for their own extra fields, so it has to run before those.
bool put_result(std::string& out, ber::Reader& r) {
    int code = 0;
    std::string_view matched, diagnostic;
    if (!r.enumerated(code) || !r.octets(matched) || !r.octets(diagnostic)) return false;
    out += " result=" + std::to_string(code);
    if (!matched.empty()) {
        out += " matched=";
        put_value(out, matched);
    }
    if (!diagnostic.empty()) {
        out += " text=\"";
        put_value(out, diagnostic);
        out += '"';
    }
    uint8_t tag;
    // The referral is optional, so the tag is looked at before the list is entered; a different
    // tag is left for the caller.
    if (r.peek(tag) && tag == kReferralField) {
        ber::Reader urls;
        if (!r.enter(kReferralField, urls)) return false;
        out += " referral=[";
        std::string_view url;
        // Stops at the first read that fails, which at the end of the list is the normal way out.
        // The separator goes before each item but the first.
        for (bool first = true; urls.octets(url); first = false) {
            if (!first) out += ", ";
            put_value(out, url);
        }
        out += ']';
    }
    return true;
}

// SEQUENCE OF { type, SET OF value } (add's attributes, one modification).
bool put_attribute(std::string& out, ber::Reader& attr) {
    std::string_view type;
    ber::Reader values;
    if (!attr.octets(type) || !attr.enter(ber::kSet, values)) return false;
    out.append(type);
    out += '=';
    // The mask replaces the whole set, so even the number of values stays hidden.
    if (secret_attribute(type)) {
        out += kMasked;
        return true;
    }
    out += '[';
    std::string_view v;
    for (bool first = true; values.octets(v); first = false) {
        if (!first) out += ", ";
        put_value(out, v);
    }
    out += ']';
    return true;
}

// The body of one protocolOp; false when it does not decode (what was written stays).
bool put_op(std::string& out, const ber::Element& op) {
    ber::Reader r(op);
    std::string_view s;
    switch (op.tag) {
        case 0x60: {  // bindRequest
            int version = 0;
            std::string_view dn;
            ber::Element auth;
            // The fixed fields are all decoded before the first is written, here and in most cases
            // below, so a short message adds nothing but its name and the mark of describe_op.
            if (!r.integer(version) || !r.octets(dn) || !r.next(auth)) return false;
            out += " v" + std::to_string(version) + " dn=";
            put_value(out, dn);
            // An empty password is marked "(none)", which tells a bind without a password from one
            // with it and reveals nothing more.
            if (auth.tag == 0x80) {
                out += auth.len ? " simple ***" : " simple (none)";
            } else if (auth.tag == 0xa3) {
                ber::Reader sasl(auth);
                std::string_view mechanism;
                if (!sasl.octets(mechanism)) return false;
                out += " sasl ";
                put_value(out, mechanism);
                // Whatever follows the mechanism is credentials; the mask shows that some were
                // sent.
                if (!sasl.empty()) out += " ***";
            } else {
                out += " auth=?";
            }
            return true;
        }
        case 0x61: {  // bindResponse
            if (!put_result(out, r)) return false;
            uint8_t tag;
            // Tag 0x87 holds the server's SASL credentials: their presence is noted, their content
            // is not.
            if (r.peek(tag) && tag == 0x87) out += " creds=***";
            return true;
        }
        case 0x42:
            return true;
        case 0x63: {  // searchRequest
            std::string_view base;
            int scope = 0, deref = 0, size = 0, time = 0;
            bool types_only = false;
            ber::Element filter;
            ber::Reader attrs;
            // Each read moves the reader on, so the order of this chain is the order of the fields
            // in the request.
            if (!r.octets(base) || !r.enumerated(scope) || !r.enumerated(deref) ||
                !r.integer(size) || !r.integer(time) || !r.boolean(types_only) ||
                !r.next(filter) || !r.enter(ber::kSequence, attrs))
                return false;
            static const char* const scopes[] = {"base", "one", "sub"};
            out += " base=";
            put_value(out, base);
            out += " scope=";
            // The temporary made by to_string lives until the end of the whole statement, so its
            // characters are still there when += copies them.
            out += scope >= 0 && scope <= 2 ? scopes[scope] : std::to_string(scope).c_str();
            out += " filter=";
            if (!filter_text(out, filter, 0)) return false;
            out += " attrs=[";
            for (bool first = true; attrs.octets(s); first = false) {
                if (!first) out += ", ";
                put_value(out, s);
            }
            out += ']';
            // Zero means no alias dereferencing and no limit, the ordinary case, so these are
            // written only when set.
            if (deref) out += " deref=" + std::to_string(deref);
            if (size) out += " sizelimit=" + std::to_string(size);
            if (time) out += " timelimit=" + std::to_string(time);
            if (types_only) out += " typesonly";
            return true;
        }
        case 0x64: {  // searchResEntry: names and counts only, never values
            ber::Reader attrs;
            if (!r.octets(s) || !r.enter(ber::kSequence, attrs)) return false;
            out += " dn=";
            put_value(out, s);
            int n = 0;
            ber::Element a;
            while (attrs.next(a)) ++n;
            out += " attrs=" + std::to_string(n);
            return true;
        }
        case 0x73: {  // searchResRef
            // The body is a plain list of URLs with no result code in front, so put_result does
            // not fit here.
            out += " urls=[";
            for (bool first = true; r.octets(s); first = false) {
                if (!first) out += ", ";
                put_value(out, s);
            }
            out += ']';
            return true;
        }
        case 0x66: {  // modifyRequest
            ber::Reader changes;
            if (!r.octets(s) || !r.enter(ber::kSequence, changes)) return false;
            out += " dn=";
            put_value(out, s);
            static const char* const ops[] = {"add", "delete", "replace", "increment"};
            // Each change is an operation number with one attribute, and appears as in "
            // add:ou=[Sales]". Changes before a broken one stay in the line.
            while (!changes.empty()) {
                ber::Reader change, mod;
                int operation = 0;
                if (!changes.enter(ber::kSequence, change) || !change.enumerated(operation) ||
                    !change.enter(ber::kSequence, mod))
                    return false;
                out += ' ';
                out += operation >= 0 && operation <= 3 ? ops[operation] : "?";
                out += ':';
                if (!put_attribute(out, mod)) return false;
            }
            return true;
        }
        case 0x68: {  // addRequest
            ber::Reader attrs;
            if (!r.octets(s) || !r.enter(ber::kSequence, attrs)) return false;
            out += " dn=";
            put_value(out, s);
            while (!attrs.empty()) {
                ber::Reader attr;
                if (!attrs.enter(ber::kSequence, attr)) return false;
                out += ' ';
                if (!put_attribute(out, attr)) return false;
            }
            return true;
        }
        case 0x4a:  // delRequest
            out += " dn=";
            // A delete request has no inner fields; the operation's content is the DN.
            put_value(out, op.view());
            return true;
        case 0x6c: {  // modDNRequest
            std::string_view rdn;
            bool delete_old = false;
            if (!r.octets(s) || !r.octets(rdn) || !r.boolean(delete_old)) return false;
            out += " dn=";
            put_value(out, s);
            out += " newrdn=";
            put_value(out, rdn);
            out += delete_old ? " deleteoldrdn" : " keepoldrdn";
            std::string_view superior;
            // The new parent is optional: without it the entry keeps its place and only its own
            // name changes.
            if (r.octets(superior, 0x80)) {
                out += " newsuperior=";
                put_value(out, superior);
            }
            return true;
        }
        case 0x6e: {  // compareRequest
            ber::Reader ava;
            std::string_view type, value;
            if (!r.octets(s) || !r.enter(ber::kSequence, ava) || !ava.octets(type) ||
                !ava.octets(value))
                return false;
            out += " dn=";
            put_value(out, s);
            out += ' ';
            out.append(type);
            out += '=';
            if (secret_attribute(type))
                out += kMasked;
            else
                put_value(out, value);
            return true;
        }
        case 0x50: {  // abandonRequest
            int64_t id = 0;
            // The id is the content of the operation element, with no INTEGER inside it, so it is
            // decoded from op and not read through r.
            if (!ber::decode_integer(op, id)) return false;
            out += " id=" + std::to_string(id);
            return true;
        }
        case 0x77: {  // extendedReq: values may be passwords (Password Modify), never shown
            std::string_view oid;
            if (!r.octets(oid, 0x80)) return false;
            out += ' ';
            put_value(out, oid);
            uint8_t tag;
            // A request without a value ends here, so "value=***" below means that one was sent.
            if (!r.peek(tag) || tag != 0x81) return true;
            std::string_view value;
            ber::Reader target;
            int64_t id = 0;
            if (oid == kCancel && r.octets(value, 0x81)) {
                // The message id it names: no secret, and what a reader of the trace looks for.
                ber::Reader whole(reinterpret_cast<const uint8_t*>(value.data()), value.size());
                // A value of the bytes 30 03 02 01 05 is a SEQUENCE around the integer 5 and gives
                // " cancel id=5". If it does not decode this way, it falls through to the mask
                // like other values.
                if (whole.enter(ber::kSequence, target) && target.integer(id)) {
                    out += " cancel id=" + std::to_string(id);
                    return true;
                }
            }
            out += " value=***";
            return true;
        }
        case 0x78: {  // extendedResp: a generated password comes back in the value
            if (!put_result(out, r)) return false;
            std::string_view name;
            if (r.octets(name, 0x8a)) {
                out += " name=";
                put_value(out, name);
            }
            uint8_t tag;
            // Comes after the optional name (0x8a), since the reader must have passed it to see
            // the value's tag, 0x8b.
            if (r.peek(tag) && tag == 0x8b) out += " value=***";
            return true;
        }
        case 0x79: {  // intermediateResponse
            std::string_view name;
            if (r.octets(name, 0x80)) {
                out += " name=";
                put_value(out, name);
            }
            ber::Element value;
            if (r.next(value) && value.tag == 0x81) {
                // The form is looked up only for values sent under the sync info name, as the same
                // first byte could mean anything elsewhere. Other values show just their size.
                if (const char* kind = name == kSyncInfo ? sync_info_kind(value) : nullptr) {
                    out += " syncInfo=";
                    out += kind;
                }
                out += " value=<" + std::to_string(value.len) + " bytes>";
            }
            return true;
        }
        default:
            // Reached by the six responses that carry a result and nothing else to show: search
            // done, modify, add, delete, rename and compare. With an empty body the name stands
            // alone.
            if (op_name(op.tag) && !r.empty()) return put_result(out, r);  // the plain responses
            return true;
    }
}

// Expects the controls field with its outer 0xa0 tag, and writes nothing if that is not what it
// finds. The values themselves are not printed, only what put_control_name reads from them.
void put_controls(std::string& out, std::span<const uint8_t> controls) {
    ber::Reader outer(controls.data(), controls.size());
    ber::Reader list;
    if (!outer.enter(0xa0, list)) return;
    out += " controls=[";
    bool first = true;
    while (!list.empty()) {
        ber::Reader control;
        std::string_view oid;
        // A control that does not decode ends the list, but the closing bracket is still written,
        // and the controls before it stay.
        if (!list.enter(ber::kSequence, control) || !control.octets(oid)) break;
        if (!first) out += ", ";
        first = false;
        put_value(out, oid);
        // Criticality may be left out of the encoding and then counts as false, so a failed read
        // here is no error.
        bool critical = false;
        if (control.boolean(critical) && critical) out += " critical";
        std::string_view value;
        // Keeps a control without a value apart from one whose value is empty.
        std::optional<std::string_view> has_value;
        if (control.octets(value)) has_value = value;
        put_control_name(out, oid, has_value);
    }
    out += ']';
}

void describe_op(std::string& out, std::span<const uint8_t> op_bytes) {
    ber::Reader r(op_bytes.data(), op_bytes.size());
    ber::Element op;
    if (!r.next(op)) {
        out += "<undecodable>";
        return;
    }
    const char* name = op_name(op.tag);
    // The body of an unnamed operation is not printed, as nothing is known of what it holds: tag
    // 0x7a gives just "op=0x7a".
    if (!name) {
        out += "op=0x";
        static const char hex[] = "0123456789abcdef";
        out += hex[op.tag >> 4];
        out += hex[op.tag & 15];
        return;
    }
    out += name;
    // Fields written before the failure stay in front of the mark, which shows how far decoding
    // came.
    if (!put_op(out, op)) out += " <undecodable>";
}

void cut(std::string& out) {
    // A line of 2000 bytes stays as it is; a longer one ends up as 2000 bytes plus the dots, 2003
    // in all.
    if (out.size() <= kLineMax) return;
    out.resize(kLineMax);
    out += "...";
}

}  // namespace

// Decides by name alone whether an attribute's values must be masked, for filters, add, modify and
// compare alike.
bool secret_attribute(std::string_view description) {
    // Options after ';' are dropped and case is levelled, since neither changes which attribute is
    // meant: "userPassword;x-a" is tested as "userpassword". With no ';' find gives npos and
    // substr takes the whole name.
    std::string type = lower(description.substr(0, description.find(';')));
    // Matching parts of names also covers attributes such as unicodePwd, at the price of masking
    // harmless ones that contain "pwd". The dotted number is userPassword's own identifier, which
    // may stand in place of the name and would slip past the text tests.
    return type.find("password") != std::string::npos || type.find("pwd") != std::string::npos ||
           type == "userpkcs12" || type == "krbprincipalkey" || type == "2.5.4.35";
}

std::string describe_filter(std::span<const uint8_t> filter) {
    ber::Reader r(filter.data(), filter.size());
    ber::Element f;
    std::string out;
    // All or nothing, unlike put_op: a filter that breaks off midway yields the fixed text and not
    // its readable beginning.
    if (!r.next(f) || !filter_text(out, f, 0)) return "<undecodable filter>";
    return out;
}

// Takes op as the complete element, tag and length included, because describe_op reads the tag
// from it. An empty controls span means that there are none.
std::string describe_parts(int msgid, std::span<const uint8_t> op,
                           std::span<const uint8_t> controls) {
    std::string out(1, '#');
    out += std::to_string(msgid);
    out += ' ';
    describe_op(out, op);
    if (!controls.empty()) put_controls(out, controls);
    // Has to come last: the limit covers the id, the operation and the controls together.
    cut(out);
    return out;
}

// Takes a complete encoded message. The bytes 30 05 02 01 07 42 00 hold id 7 and the empty
// operation 0x42, with nothing left for controls, and give "#7 unbindRequest".
std::string describe_message(std::span<const uint8_t> message) {
    ber::Reader outer(message.data(), message.size());
    ber::Reader envelope;
    int msgid = 0;
    if (!outer.enter(ber::kSequence, envelope) || !envelope.integer(msgid))
        return "<undecodable message>";
    // Noted before next moves the reader on, so that the span below starts at the operation's tag
    // and not at its content.
    const uint8_t* op_start = envelope.position();
    ber::Element op;
    if (!envelope.next(op))
        return std::string("#").append(std::to_string(msgid)).append(" <undecodable>");
    std::span<const uint8_t> op_bytes(op_start,
                                      static_cast<size_t>(envelope.position() - op_start));
    // What remains in the envelope after the operation is the controls field, or nothing.
    std::span<const uint8_t> controls(envelope.position(), envelope.remaining());
    return describe_parts(msgid, op_bytes, controls);
}

}  // namespace ldapc
