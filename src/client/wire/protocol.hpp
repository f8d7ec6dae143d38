// LDAP PDUs (RFC 4511; version 2 per RFC 1777 shares these encodings): requests out, responses in.
// Works on byte spans only; knows nothing of sockets or sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/ber.hpp"
#include "wire/codes.hpp"

namespace ldapc {

// Protocol operation tags.
inline constexpr uint8_t kBindRequest = 0x60;
inline constexpr uint8_t kUnbindRequest = 0x42;
inline constexpr uint8_t kSearchRequest = 0x63;
inline constexpr uint8_t kModifyRequest = 0x66;
inline constexpr uint8_t kAddRequest = 0x68;
inline constexpr uint8_t kDelRequest = 0x4a;
inline constexpr uint8_t kModDNRequest = 0x6c;
inline constexpr uint8_t kCompareRequest = 0x6e;
inline constexpr uint8_t kAbandonRequest = 0x50;
inline constexpr uint8_t kExtendedRequest = 0x77;
inline constexpr uint8_t kReferralField = 0xa3;  // [3] inside LDAPResult

// Received bytes, shared by every message framed out of them, so that a message is never copied
// out of the buffer it arrived in.
class Chunk {
public:
    explicit Chunk(size_t capacity)
        : data_(std::make_unique_for_overwrite<uint8_t[]>(capacity)), capacity_(capacity) {}
    uint8_t* data() { return data_.get(); }
    size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_;
};

// One request to encode. The envelope (message id) is added by encode_message.
struct SearchArgs {
    std::string_view base;
    int scope = 0;
    int deref = 0;
    int sizelimit = 0;
    int timelimit = 0;
    bool attrsonly = false;
    std::span<const std::string_view> attrs;  // none: every user attribute
};

// One attribute of an add, or one change of a modify: the change (LDAP_MOD_ADD, LDAP_MOD_DELETE,
// LDAP_MOD_REPLACE; an add ignores it), the attribute type and its values, all views of the
// caller's memory.
struct Modification {
    int op = LDAP_MOD_ADD;
    std::string_view type;
    std::span<const std::string_view> values;
};

// Each encoder appends one protocolOp element to `out`; false (with `why`) for bad arguments. A
// bind carries a password: its encoder is one made with ber::Holds::kSecret.
bool encode_bind(ber::Encoder& out, int version, std::string_view who, std::string_view cred,
                 int method, std::string& why);
void encode_unbind(ber::Encoder& out);
bool encode_search(ber::Encoder& out, const SearchArgs& args, std::string_view filter,
                   std::string& why);
bool encode_modify(ber::Encoder& out, std::string_view dn, std::span<const Modification> mods,
                   std::string& why);
bool encode_add(ber::Encoder& out, std::string_view dn, std::span<const Modification> attrs,
                std::string& why);
void encode_delete(ber::Encoder& out, std::string_view dn);
void encode_modrdn(ber::Encoder& out, std::string_view dn, std::string_view newrdn, bool deleteold);
void encode_compare(ber::Encoder& out, std::string_view dn, std::string_view attr,
                    std::string_view value);
void encode_abandon(ber::Encoder& out, int msgid);
// A SASL bind request (RFC 4513 5.2): the mechanism, and the credentials when `creds` is non-null
// (an empty string is sent as present and empty). Room is reserved up front, as for a simple bind,
// so that the credentials are written into one buffer; the encoder should hold a secret.
void encode_sasl_bind(ber::Encoder& out, int version, std::string_view mechanism,
                      const std::string_view* creds);
// An extended request (RFC 4511 4.12): its OID, and a value when `value` is non-null.
void encode_extended(ber::Encoder& out, std::string_view oid, const std::string_view* value);

inline constexpr std::string_view kStartTlsOid = "1.3.6.1.4.1.1466.20037";

// Wraps an encoded protocolOp in the LDAPMessage envelope.
std::vector<uint8_t> encode_message(int msgid, const ber::Encoder& op);

// A request control (RFC 4511 4.1.11).
struct Control {
    std::string_view oid;
    bool critical = false;
    std::optional<std::string_view> value;
};
// The envelope's [0] Controls element for `controls`.
std::vector<uint8_t> encode_controls(const std::vector<Control>& controls);
// Appends each control of `controls` as a Control element (no [0] around them), so that a
// request's own controls can be joined to ones the library adds; false with `why` for a control
// without an OID.
bool encode_control_list(ber::Encoder& out, std::span<const Control> controls, std::string& why);
// Appends the [0] Controls element holding the Control elements already encoded in `list`.
void wrap_controls(ber::Encoder& out, std::span<const uint8_t> list);

// The paged results control (RFC 2696): its OID, and its value both ways.
inline constexpr std::string_view kPagedResultsOid = "1.2.840.113556.1.4.319";
std::vector<uint8_t> encode_paged_value(int size, std::string_view cookie);
bool decode_paged_value(std::string_view value, int& size, std::string_view& cookie);

// The bytes of the envelope that go before an encoded protocolOp of `op_size` bytes: the
// LDAPMessage SEQUENCE header and the message id. Returns their count (at most kEnvelopeMax).
inline constexpr size_t kEnvelopeMax = 16;
size_t envelope_header(int msgid, size_t op_size, uint8_t (&out)[kEnvelopeMax]);

}  // namespace ldapc

// The attribute cursor of one entry: where the walk is, and the current name as text.
struct BerElement {
    ldapc::ber::Reader attributes;  // the remaining PartialAttribute elements
    ldapc::ber::Element values;     // the SET of the current attribute
    std::string name;
};

// One received message. Its bytes live in a shared chunk; the views below point into them.
struct LDAPMessage {
    int msgid = 0;
    int type = 0;                            // the protocolOp tag
    std::shared_ptr<ldapc::Chunk> storage;   // keeps `bytes` alive
    const uint8_t* bytes = nullptr;          // the whole message
    size_t size = 0;
    ldapc::ber::Element op;                  // the protocolOp element
    ldapc::ber::Element controls;            // the [0] Controls element; empty when none came

    // Result messages: the LDAPResult fields.
    int code = 0;
    std::string_view matched;
    std::string_view error;
    std::vector<std::string_view> referrals;  // result referrals, or a reference's URLs
    // Extended and intermediate responses: the response name and value, when sent.
    std::optional<std::string_view> response_name;
    std::optional<std::string_view> response_value;
    // Bind responses: the server's SASL credentials (serverSaslCreds), when sent.
    std::optional<std::string_view> server_creds;
    std::string note;  // backs `error` when the library made the text itself

    // Entries: the DN, the attribute list and the walk's cursor.
    std::string_view dn;
    ldapc::ber::Element attributes;
    BerElement cursor;

    uint64_t seq = 0;           // arrival order within the session
    LDAPMessage* next = nullptr;  // the chain

    // A final result ends its request. Only entries, references and intermediate responses are
    // known to be followed by more; a message of a type the library does not know ends its request.
    bool is_result() const { return !is_partial_type(type); }

    static constexpr bool is_partial_type(int t) {
        return t == LDAP_RES_SEARCH_ENTRY || t == LDAP_RES_SEARCH_REFERENCE || t == LDAP_RES_INTERMEDIATE;
    }
};

namespace ldapc {

using MessagePtr = std::unique_ptr<LDAPMessage>;

// The text of a final result whose type is not the response of the request it answers.
inline constexpr const char* kOtherOperationAnswer =
    "the server answered with a response of another operation";

// The last message of a chain (null for none); *before, when asked for, is the message before it
// (null when the chain has one message).
inline LDAPMessage* last_message(LDAPMessage* chain, LDAPMessage** before = nullptr) {
    LDAPMessage* previous = nullptr;
    if (chain) {
        for (; chain->next; chain = chain->next) previous = chain;
    }
    if (before) *before = previous;
    return chain;
}
inline const LDAPMessage* last_message(const LDAPMessage* chain) {
    if (chain) {
        while (chain->next) chain = chain->next;
    }
    return chain;
}

// The URLs a result refers to: a version 3 referral's (REFERRAL, code 10), or the "Referral:"
// lines of a version 2 one (PARTIAL_RESULTS, code 9); empty when it is neither.
std::vector<std::string> referral_urls(const LDAPMessage& result);

// Decodes one framed message (`size` bytes at `bytes`, inside `storage`), checking every element it
// will later hand out, so that the entry walk can never meet a malformed element; a DN or an
// attribute type holding a NUL does not decode either. Null when the message does not decode; then
// *msgid_of_bad (when given) is its message id if the envelope decoded, else 0.
MessagePtr decode_message(std::shared_ptr<Chunk> storage, const uint8_t* bytes, size_t size,
                          int* msgid_of_bad = nullptr);

// The response type a request's final result must have; 0 for requests without a response.
int expected_response(uint8_t request_op);

// Frees a whole chain.
void free_chain(LDAPMessage* chain);

// The response control `oid` of a message: true with its criticality and value (empty when the
// control has none). Controls were checked when the message was decoded.
bool find_control(const LDAPMessage& m, std::string_view oid, bool& critical,
                  std::string_view& value);

// Every control of a message, in order; the views point into the message.
std::vector<Control> message_controls(const LDAPMessage& m);

}  // namespace ldapc
