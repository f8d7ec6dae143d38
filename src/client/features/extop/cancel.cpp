/*
 * Encodes a message id as the one INTEGER in a SEQUENCE, once at construction, and keeps the bytes
 * for the request.
 */
#include "features/extop/cancel.hpp"

#include "wire/ber.hpp"

namespace ldapc {

std::vector<uint8_t> encode_cancel_value(int msgid) {
    ber::Encoder out;
    out.begin(ber::kSequence);
    out.integer(msgid);
    out.end();
    return out.take();
}

CancelOperation::CancelOperation(int msgid) {
    std::vector<uint8_t> bytes = encode_cancel_value(msgid);
    value_.assign(bytes.begin(), bytes.end());
}

}  // namespace ldapc
