#include "wire/framer.hpp"

#include <algorithm>
#include <cstring>

#include "wire/codes.hpp"

namespace ldapc {

void Framer::make_room() {
    size_t held = end_ - begin_;
    size_t need = chunk_size_;
    size_t total = 0;
    // A message known to be larger than a chunk gets a chunk of its own size.
    if (chunk_ &&
        ber::frame(chunk_->data() + begin_, held, max_message_, total) == ber::Frame::kNeedMore &&
        total > need) {
        need = total;
    }
    if (held > need / 2) need = std::max(need, held * 2);
    if (chunk_ && chunk_.use_count() == 1 && chunk_->capacity() >= need) {
        // No message points into this chunk any more: reuse it.
        std::memmove(chunk_->data(), chunk_->data() + begin_, held);
    } else {
        auto fresh = std::make_shared<Chunk>(need);
        if (held) std::memcpy(fresh->data(), chunk_->data() + begin_, held);
        chunk_ = std::move(fresh);
    }
    begin_ = 0;
    end_ = held;
}

std::span<uint8_t> Framer::space() {
    if (!chunk_ || end_ == chunk_->capacity()) make_room();
    return {chunk_->data() + end_, chunk_->capacity() - end_};
}

int Framer::commit(size_t n, std::vector<Framed>& out) {
    end_ += n;
    while (end_ > begin_) {
        const uint8_t* at = chunk_->data() + begin_;
        size_t avail = end_ - begin_;
        // Every LDAP message is a SEQUENCE: anything else is refused at its first byte rather than
        // waited for.
        if (at[0] != ber::kSequence) return LDAP_DECODING_ERROR;
        size_t total = 0;
        ber::Frame f = ber::frame(at, avail, max_message_, total);
        if (f == ber::Frame::kNeedMore) break;
        if (f != ber::Frame::kComplete) return LDAP_DECODING_ERROR;
        Framed framed;
        framed.message = decode_message(chunk_, at, total, &framed.undecodable_msgid);
        if (!framed.message && framed.undecodable_msgid <= 0) return LDAP_DECODING_ERROR;
        out.push_back(std::move(framed));
        begin_ += total;
    }
    // Nothing refers to the chunk any more: start it over.
    if (begin_ == end_ && chunk_.use_count() == 1) begin_ = end_ = 0;
    return 0;
}

}  // namespace ldapc
