/*
 * Builds LDAP requests as BER and turns received BER messages into LDAPMessage objects. Each
 * request encoder writes one protocolOp into the caller's encoder, and envelope_header then makes
 * the bytes that go in front of it, so the message id is chosen apart from the operation. In the
 * other direction decode_message checks the envelope, controls and operation in one pass and
 * leaves views into the shared chunk instead of copies. The control lookups at the end walk those
 * views again and rely on that earlier check. The paged results value and the referral URLs have
 * small helpers of their own.
 */
#include "wire/protocol.hpp"

#include <cstring>

#include "syntax/filter.hpp"
#include "syntax/text.hpp"
#include "syntax/url.hpp"

namespace ldapc {

namespace {

// An empty value list still yields a SET, with nothing in it. In a modify that is the form for
// deleting a whole attribute, so it is not treated as an error.
void encode_values(ber::Encoder& out, const Modification& mod) {
    out.begin(ber::kSet);
    // The values are the caller's for the whole call: a long one is copied only on its way out.
    for (std::string_view v : mod.values) out.octets_held(v);
    out.end();
}

// Only the type is required. A missing value list passes, because a delete or replace may
// legitimately have none.
bool check_mod(const Modification& mod, std::string& why) {
    if (mod.type.empty()) {
        why = "modification without an attribute type";
        return false;
    }
    return true;
}

}  // namespace

// The method is tested before anything is written, so a refusal leaves the encoder as it was. The
// 48 spare bytes cover the tags, lengths and version around the name and password; if they did
// not, the buffer could grow and leave a second copy of the password behind.
bool encode_bind(ber::Encoder& out, int version, std::string_view who, std::string_view cred,
                 int method, std::string& why) {
    if (method != LDAP_AUTH_SIMPLE) {
        why = "only simple authentication is supported";
        return false;
    }
    // Room for the whole request up front: one buffer for the password to be in (the caller's
    // encoder holds it as a secret, and wipes what it used).
    out.reserve(out.size() + who.size() + cred.size() + 48);
    out.begin(kBindRequest);
    out.integer(version);
    out.octets(who);
    out.octets(cred, 0x80);  // simple [0]
    out.end();
    return true;
}

void encode_sasl_bind(ber::Encoder& out, int version, std::string_view mechanism,
                      const std::string_view* creds) {
    out.reserve(out.size() + mechanism.size() + (creds ? creds->size() : 0) + 48);
    out.begin(kBindRequest);
    out.integer(version);
    // The bind name is a mandatory field, so it is written even though it is empty: with SASL the
    // identity travels in the credentials.
    out.octets("");
    out.begin(ber::kContext | ber::kConstructed | 3);  // sasl [3] SaslCredentials
    out.octets(mechanism);
    if (creds) out.octets(*creds);
    out.end();
    out.end();
}

// An unbind has no content, so the element is just its tag and a zero length: 42 00.
void encode_unbind(ber::Encoder& out) { out.null(kUnbindRequest); }

// A bad scope is refused before the first write and leaves the encoder alone. A bad filter is
// found only halfway through, with the request element still open, so the encoder is cleared as a
// whole; nothing else worth keeping should be in it.
bool encode_search(ber::Encoder& out, const SearchArgs& args, std::string_view filter,
                   std::string& why) {
    if (args.scope < LDAP_SCOPE_BASE || args.scope > LDAP_SCOPE_SUBTREE) {
        why = "unknown search scope";
        return false;
    }
    out.begin(kSearchRequest);
    out.octets(args.base);
    out.enumerated(args.scope);
    out.enumerated(args.deref);
    out.integer(args.sizelimit);
    out.integer(args.timelimit);
    out.boolean(args.attrsonly);
    if (!encode_filter(out, filter, why)) {
        out.clear();
        return false;
    }
    // The attribute list is a required field, so an empty SEQUENCE is written when no attributes
    // are named.
    out.begin(ber::kSequence);
    for (std::string_view a : args.attrs) out.octets(a);
    out.end();
    out.end();
    return true;
}

// Each change nests two levels: a SEQUENCE of the operation and an inner SEQUENCE of type and
// value SET. That is why two ends close every change inside the loop and two more close the list
// and the request after it. A change without a type clears the encoder, changes already encoded
// included.
bool encode_modify(ber::Encoder& out, std::string_view dn, std::span<const Modification> mods,
                   std::string& why) {
    out.begin(kModifyRequest);
    out.octets(dn);
    out.begin(ber::kSequence);
    for (const Modification& m : mods) {
        if (!check_mod(m, why)) {
            out.clear();
            return false;
        }
        out.begin(ber::kSequence);
        out.enumerated(m.op);
        out.begin(ber::kSequence);
        out.octets(m.type);
        encode_values(out, m);
        out.end();
        out.end();
    }
    out.end();
    out.end();
    return true;
}

// Takes the same input as a modify but writes each attribute one level flatter, since there is no
// operation to pair it with; the op field is not read.
bool encode_add(ber::Encoder& out, std::string_view dn, std::span<const Modification> attrs,
                std::string& why) {
    out.begin(kAddRequest);
    out.octets(dn);
    out.begin(ber::kSequence);
    for (const Modification& m : attrs) {
        if (!check_mod(m, why)) {
            out.clear();
            return false;
        }
        out.begin(ber::kSequence);
        out.octets(m.type);
        encode_values(out, m);
        out.end();
    }
    out.end();
    out.end();
    return true;
}

// The DN is the direct content of the operation, with no SEQUENCE around it: "cn=a" becomes 4a 04
// 63 6e 3d 61.
void encode_delete(ber::Encoder& out, std::string_view dn) { out.octets(dn, kDelRequest); }

// The optional new superior is not written, so the entry is renamed under its present parent.
void encode_modrdn(ber::Encoder& out, std::string_view dn, std::string_view newrdn, bool deleteold) {
    out.begin(kModDNRequest);
    out.octets(dn);
    out.octets(newrdn);
    out.boolean(deleteold);
    out.end();
}

// The attribute and value sit in a SEQUENCE of their own, the assertion, beside the DN.
void encode_compare(ber::Encoder& out, std::string_view dn, std::string_view attr,
                    std::string_view value) {
    out.begin(kCompareRequest);
    out.octets(dn);
    out.begin(ber::kSequence);
    out.octets(attr);
    out.octets(value);
    out.end();
    out.end();
}

// The operation is the abandoned request's id itself under the abandon tag, so id 5 is 50 01 05.
// It is not the id of the message that carries it, which goes in the envelope.
void encode_abandon(ber::Encoder& out, int msgid) { out.integer(msgid, kAbandonRequest); }

void encode_extended(ber::Encoder& out, std::string_view oid, const std::string_view* value) {
    out.begin(kExtendedRequest);
    out.octets(oid, ber::kContext | 0);
    if (value) out.octets(*value, ber::kContext | 1);
    out.end();
}

// The id is encoded first because its size counts towards the SEQUENCE length. For id 1 and an
// operation of 200 bytes the id is 02 01 01, the content 203 bytes, and the result 30 81 cb 02 01
// 01, six bytes. Anything else sent inside the envelope, such as controls, must be included in
// op_size or the length is too short. The array is large enough for a tag, a length byte, eight
// length octets and a six-byte id: 16.
size_t envelope_header(int msgid, size_t op_size, uint8_t (&out)[kEnvelopeMax]) {
    ber::Encoder id;
    id.integer(msgid);
    size_t content = id.size() + op_size;
    size_t n = 0;
    out[n++] = ber::kSequence;
    if (content < 0x80) {
        out[n++] = static_cast<uint8_t>(content);
    } else {
        // From 128 on, the first length byte holds 0x80 plus the number of length octets, which
        // follow high byte first. A content of 300 is 0x012c, so width is 2 and the bytes are 82
        // 01 2c.
        size_t width = 0;
        for (size_t v = content; v != 0; v >>= 8) ++width;
        out[n++] = static_cast<uint8_t>(0x80 | width);
        for (size_t i = 0; i < width; ++i) out[n++] = static_cast<uint8_t>(content >> (8 * (width - 1 - i)));
    }
    std::memcpy(out + n, id.bytes().data(), id.size());
    return n + id.size();
}

// An empty list gives an empty [0] element, not zero bytes, so a caller that wants no controls has
// to leave the element out.
std::vector<uint8_t> encode_controls(const std::vector<Control>& controls) {
    ber::Encoder out;
    out.begin(ber::kContext | ber::kConstructed | 0);
    for (const Control& c : controls) {
        out.begin(ber::kSequence);
        out.octets(c.oid);
        // Criticality defaults to false, and BER as LDAP restricts it leaves default values out,
        // so only true is written.
        if (c.critical) out.boolean(true);
        if (c.value) out.octets(*c.value);
        out.end();
    }
    out.end();
    return out.take();
}

// On failure the controls before the bad one stay in the encoder, unlike the add and modify
// encoders, which clear it. The caller has to discard the output when this returns false.
bool encode_control_list(ber::Encoder& out, std::span<const Control> controls, std::string& why) {
    for (const Control& c : controls) {
        if (c.oid.empty()) {
            why = "a control without an OID";
            return false;
        }
        out.begin(ber::kSequence);
        out.octets(c.oid);
        if (c.critical) out.boolean(true);
        if (c.value) out.octets(*c.value);
        out.end();
    }
    return true;
}

void wrap_controls(ber::Encoder& out, std::span<const uint8_t> list) {
    out.begin(ber::kContext | ber::kConstructed | 0);
    out.raw(list.data(), list.size());
    out.end();
}

// The cookie is empty for the first page and afterwards is the one the server returned, passed
// back unchanged.
std::vector<uint8_t> encode_paged_value(int size, std::string_view cookie) {
    ber::Encoder out;
    out.begin(ber::kSequence);
    out.integer(size);
    out.octets(cookie);
    out.end();
    return out.take();
}

// Strict at both levels: bytes after the SEQUENCE or after the cookie make it fail. The cookie is
// a view into `value` and lives no longer than it does. On false the outputs may already have been
// partly set.
bool decode_paged_value(std::string_view value, int& size, std::string_view& cookie) {
    ber::Reader whole(reinterpret_cast<const uint8_t*>(value.data()), value.size()), inner;
    return whole.enter(ber::kSequence, inner) && whole.empty() && inner.integer(size) &&
           inner.octets(cookie) && inner.empty();
}

// Unbind and abandon reach the default, as does any tag not listed.
int expected_response(uint8_t request_op) {
    switch (request_op) {
        case kBindRequest: return LDAP_RES_BIND;
        case kSearchRequest: return LDAP_RES_SEARCH_RESULT;
        case kModifyRequest: return LDAP_RES_MODIFY;
        case kAddRequest: return LDAP_RES_ADD;
        case kDelRequest: return LDAP_RES_DELETE;
        case kModDNRequest: return LDAP_RES_MODRDN;
        case kCompareRequest: return LDAP_RES_COMPARE;
        case kExtendedRequest: return LDAP_RES_EXTENDED;
        default: return 0;
    }
}

// Adds no controls: the length in the header covers the id and the operation only.
std::vector<uint8_t> encode_message(int msgid, const ber::Encoder& op) {
    uint8_t header[kEnvelopeMax];
    const size_t header_len = envelope_header(msgid, op.size(), header);
    std::vector<uint8_t> message;
    message.reserve(header_len + op.size());
    message.insert(message.end(), header, header + header_len);
    op.append_to(message);
    return message;
}

// The strings are copies, so they outlive the message. Version 3 referrals are taken as they come,
// while the version 2 lines are free text and are kept only when they parse as LDAP URLs.
std::vector<std::string> referral_urls(const LDAPMessage& result) {
    std::vector<std::string> urls;
    if (result.code == LDAP_REFERRAL) {
        for (std::string_view u : result.referrals) urls.emplace_back(u);
    } else if (result.code == LDAP_PARTIAL_RESULTS) {
        size_t at = result.error.find("Referral:");
        if (at == std::string_view::npos) return urls;
        std::string_view rest = result.error.substr(at + 9);
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view line = ascii::trim(rest.substr(0, nl), ascii::is_space);
            if (!line.empty() && is_ldap_url(line)) urls.emplace_back(line);
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    return urls;
}

void free_chain(LDAPMessage* chain) {
    while (chain) {
        // Ownership is taken first and the link read while the message is still alive; the message
        // is freed at the end of each turn. Looping keeps the stack flat however long the chain
        // is.
        MessagePtr owned(chain);
        chain = chain->next;
    }
}

namespace {

// A NUL inside a name would cut it short wherever it is later read as a C string, making it look
// like a different name.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Reads the fields shared by result messages, then the optional ones in their fixed order, peeking
// at each tag so that an absent field consumes nothing. The fields of extended and bind responses
// are looked for only in those types. Whatever is left at the end is not an error. On false the
// message may be partly filled.
bool decode_result(ber::Reader& r, LDAPMessage& m) {
    if (!r.enumerated(m.code) || !r.octets(m.matched) || !r.octets(m.error)) return false;
    if (has_nul(m.matched)) return false;
    uint8_t tag;
    if (r.peek(tag) && tag == kReferralField) {
        ber::Reader urls;
        if (!r.enter(kReferralField, urls)) return false;
        while (!urls.empty()) {
            std::string_view url;
            if (!urls.octets(url)) return false;
            m.referrals.push_back(url);
        }
    }
    if (m.type == LDAP_RES_EXTENDED) {
        std::string_view field;
        if (r.peek(tag) && tag == (ber::kContext | 10)) {
            if (!r.octets(field, tag)) return false;
            m.response_name = field;
        }
        if (r.peek(tag) && tag == (ber::kContext | 11)) {
            if (!r.octets(field, tag)) return false;
            m.response_value = field;
        }
    }
    if (m.type == LDAP_RES_BIND && r.peek(tag) && tag == (ber::kContext | 7)) {
        std::string_view creds;
        if (!r.octets(creds, tag)) return false;
        m.server_creds = creds;
    }
    return true;
}

// One Control of a response: its parts, false when it is malformed.
bool read_control(ber::Reader& controls, Control& out) {
    ber::Reader c;
    if (!controls.enter(ber::kSequence, c) || !c.octets(out.oid)) return false;
    // Callers reuse one Control for a whole list, so both optional parts are reset here; otherwise
    // a control without a value would show the value of the one before it.
    out.critical = false;
    out.value.reset();
    uint8_t tag;
    if (c.peek(tag) && tag == ber::kBoolean && !c.boolean(out.critical)) return false;
    if (c.peek(tag) && tag == ber::kOctetString) {
        std::string_view value;
        if (!c.octets(value)) return false;
        out.value = value;
    }
    // Leftover bytes, including optional parts in the wrong order, make the control malformed.
    return c.empty();
}

// Run while decoding, so the later lookups over the same bytes do not meet a malformed control.
bool check_controls(const ber::Element& list) {
    ber::Reader controls(list);
    Control c;
    while (!controls.empty()) {
        if (!read_control(controls, c)) return false;
    }
    return true;
}

// IntermediateResponse: an optional responseName [0] and responseValue [1]. What follows them is
// passed over, as later versions may add fields.
bool decode_intermediate(const ber::Element& op, LDAPMessage& m) {
    // A primitive operation has no fields to look for, so it is accepted with neither name nor
    // value.
    if (!op.constructed()) return true;
    ber::Reader r(op);
    uint8_t tag;
    std::string_view field;
    if (r.peek(tag) && tag == (ber::kContext | 0)) {
        if (!r.octets(field, tag)) return false;
        m.response_name = field;
    }
    if (r.peek(tag) && tag == (ber::kContext | 1)) {
        if (!r.octets(field, tag)) return false;
        m.response_value = field;
    }
    return true;
}

// Walks the whole attribute list once so that the lazy walk later cannot fail.
bool check_attributes(ber::Element list) {
    // Nothing is stored here; the walk only proves that each item is a SEQUENCE of a type and a
    // SET of octet strings. An attribute with an empty SET passes, as a search for types only
    // returns those.
    ber::Reader attrs(list);
    while (!attrs.empty()) {
        ber::Reader attr, values;
        std::string_view type;
        if (!attrs.enter(ber::kSequence, attr) || !attr.octets(type) || has_nul(type) ||
            !attr.enter(ber::kSet, values)) {
            return false;
        }
        while (!values.empty()) {
            std::string_view value;
            if (!values.octets(value)) return false;
        }
    }
    return true;
}

}  // namespace

// Failure has two grades. Until the message id has been read, null comes with id 0; after that,
// null comes with the id, so that Framer::commit can fail one request and keep the stream. An id
// of 0, used for unsolicited notices, cannot be told from the first grade, and commit ends the
// stream for it too.
MessagePtr decode_message(std::shared_ptr<Chunk> storage, const uint8_t* bytes, size_t size,
                          int* msgid_of_bad) {
    if (msgid_of_bad) *msgid_of_bad = 0;
    auto m = std::make_unique<LDAPMessage>();
    // Sharing ownership of the chunk keeps every view set below valid for as long as the message
    // lives.
    m->storage = std::move(storage);
    m->bytes = bytes;
    m->size = size;

    ber::Reader whole(bytes, size), envelope;
    // The SEQUENCE must fill exactly `size` bytes; a remainder would mean the framing and the
    // contents disagree.
    if (!whole.enter(ber::kSequence, envelope) || !whole.empty()) return nullptr;
    if (!envelope.integer(m->msgid) || m->msgid < 0) return nullptr;
    const int msgid = m->msgid;
    auto bad = [&]() -> MessagePtr {
        if (msgid_of_bad) *msgid_of_bad = msgid;
        return nullptr;
    };
    if (!envelope.next(m->op)) return bad();
    m->type = m->op.tag;
    if (!envelope.empty()) {
        // Controls; anything after them is ignored, as later versions may add fields.
        if (!envelope.next(ber::kContext | ber::kConstructed | 0, m->controls) ||
            !check_controls(m->controls))
            return bad();
    }

    ber::Reader op(m->op);
    switch (m->type) {
        case LDAP_RES_SEARCH_ENTRY:
            // The attribute list is kept as one raw element and checked as a whole, leaving the
            // splitting into names and values to the entry's cursor.
            if (!op.octets(m->dn) || has_nul(m->dn) || !op.next(ber::kSequence, m->attributes))
                return bad();
            if (!check_attributes(m->attributes)) return bad();
            return m;
        case LDAP_RES_SEARCH_REFERENCE:
            while (!op.empty()) {
                std::string_view url;
                if (!op.octets(url)) return bad();
                m->referrals.push_back(url);
            }
            return m;
        case LDAP_RES_BIND:
        case LDAP_RES_SEARCH_RESULT:
        case LDAP_RES_MODIFY:
        case LDAP_RES_ADD:
        case LDAP_RES_DELETE:
        case LDAP_RES_MODRDN:
        case LDAP_RES_COMPARE:
        case LDAP_RES_EXTENDED:
            if (!decode_result(op, *m)) return bad();
            return m;
        case LDAP_RES_INTERMEDIATE:
            if (!decode_intermediate(m->op, *m)) return bad();
            return m;
        default:
            // A type the library does not know is delivered as it is. Its result fields are read where it has the LDAPResult form; otherwise it reads
            // as undecodable, never as a success.
            if (!m->is_result()) return m;
            if (!m->op.constructed() || !decode_result(op, *m)) {
                // decode_result may have stored a code of 0 before it failed on a later field,
                // which would read as success. The code is therefore overwritten and the half-read
                // fields dropped, and the message is still delivered so that its request ends.
                m->code = LDAP_DECODING_ERROR;
                m->matched = {};
                m->error = {};
                m->referrals.clear();
            }
            return m;
    }
}

// The first control with this OID wins. The outputs are written only on a match, so on false they
// keep what the caller put there.
bool find_control(const LDAPMessage& m, std::string_view oid, bool& critical,
                  std::string_view& value) {
    // A null data pointer means the message came without a Controls element.
    if (!m.controls.data) return false;
    ber::Reader controls(m.controls);
    Control c;
    while (!controls.empty()) {
        if (!read_control(controls, c)) return false;
        if (c.oid == oid) {
            critical = c.critical;
            value = c.value.value_or(std::string_view());
            return true;
        }
    }
    return false;
}

// Unlike find_control, this keeps repeated OIDs, one item for each control received.
std::vector<Control> message_controls(const LDAPMessage& m) {
    std::vector<Control> out;
    if (!m.controls.data) return out;
    ber::Reader controls(m.controls);
    Control c;
    while (!controls.empty() && read_control(controls, c)) out.push_back(c);
    return out;
}

}  // namespace ldapc
