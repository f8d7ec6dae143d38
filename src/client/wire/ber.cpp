/*
 * Writes and reads the BER elements of LDAP messages. An Encoder appends to buf_, while long held
 * values stay with the caller and are recorded by the offset they belong before; flatten,
 * append_to and share merge both into one run of bytes. After share the bytes live in shared_, and
 * the next write first copies them back. Elements opened by begin need their end before the bytes
 * are used, since that is when the length is filled in. A Reader walks a span forward, and it and
 * frame both rely on read_header to check an element's start.
 */
#include "wire/ber.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>

namespace ldapc::ber {

namespace {

// Counts the leading byte too: 127 takes one byte, 128 two (81 80) and 256 three (82 01 00).
size_t length_octets(size_t len) {
    if (len < 0x80) return 1;
    size_t n = 0;
    for (size_t v = len; v != 0; v >>= 8) ++n;
    return 1 + n;
}

void put_length(uint8_t* out, size_t len) {
    if (len < 0x80) {
        out[0] = static_cast<uint8_t>(len);
        return;
    }
    size_t n = length_octets(len) - 1;
    out[0] = static_cast<uint8_t>(0x80 | n);
    for (size_t i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(len >> (8 * (n - 1 - i)));
}

// Reads a tag and a definite length at p. On success sets the header size and the content length.
// Lengths of more than 8 octets, indefinite lengths and high tag numbers are malformed for LDAP.
enum class Header { kOk, kNeedMore, kMalformed };

Header read_header(const uint8_t* p, size_t avail, uint8_t& tag, size_t& header, uint64_t& len) {
    // One byte is enough to reject a high tag number, so such a stream fails at once instead of
    // waiting for more.
    if (avail < 2) return avail == 0 || (p[0] & 0x1f) != 0x1f ? Header::kNeedMore : Header::kMalformed;
    tag = p[0];
    if ((tag & 0x1f) == 0x1f) return Header::kMalformed;
    uint8_t first = p[1];
    if (first < 0x80) {
        header = 2;
        len = first;
        return Header::kOk;
    }
    size_t n = first & 0x7f;
    if (n == 0 || n > 8) return Header::kMalformed;  // indefinite, or absurd
    if (avail < 2 + n) return Header::kNeedMore;
    uint64_t value = 0;
    // At most eight bytes, so the value fits 64 bits. Lengths longer than necessary are accepted:
    // 81 05 reads as 5 with a three-byte header.
    for (size_t i = 0; i < n; ++i) value = (value << 8) | p[2 + i];
    header = 2 + n;
    len = value;
    return Header::kOk;
}

}  // namespace

// Room enough for the length bytes of a few open elements.
constexpr size_t kGrowthSlack = 64;

void Encoder::grow(size_t n) {
    // Doubling keeps repeated small writes cheap; the second figure serves a large one. With
    // capacity 100, size 90 and n 500, the result is 654.
    const size_t total = std::max(2 * buf_.capacity(), buf_.size() + n + kGrowthSlack);
    if (secret_)
        reserve_wiped(buf_, total);
    else
        buf_.reserve(total);
}

void Encoder::flatten() const {
    if (shared_) {
        const std::vector<uint8_t>& shared = shared_->bytes();
        // A copy, not a move: other holders of the shared bytes must keep seeing them unchanged.
        buf_.assign(shared.begin(), shared.end());
        shared_.reset();
        return;
    }
    if (held_.empty()) return;
    std::vector<uint8_t> whole;
    whole.reserve(buf_.size() + held_total_);
    append_to(whole);
    // Only after append_to has read the old buffer; the swap then leaves it to `whole`, which
    // frees it.
    if (secret_) wipe_bytes(buf_);
    buf_.swap(whole);
    held_.clear();
    held_total_ = 0;
}

const std::vector<uint8_t>& Encoder::bytes() const {
    if (shared_) return shared_->bytes();
    flatten();
    return buf_;
}

void Encoder::append_to(std::vector<uint8_t>& out) const {
    if (shared_) {
        const std::vector<uint8_t>& shared = shared_->bytes();
        out.insert(out.end(), shared.begin(), shared.end());
        return;
    }
    // Alternates between buf_ and the held values. With 10 bytes in buf_ and a 5000-byte value
    // held at 6, `out` gains bytes 0 to 5, the value, then bytes 6 to 9.
    size_t from = 0;
    for (const Held& h : held_) {
        out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(from),
                   buf_.begin() + static_cast<std::ptrdiff_t>(h.at));
        out.insert(out.end(), h.data, h.data + h.len);
        from = h.at;
    }
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(from), buf_.end());
}

std::shared_ptr<const SharedBytes> Encoder::share(bool secret) const {
    if (shared_) return shared_;
    std::vector<uint8_t> whole;
    if (held_.empty()) {
        whole = std::move(buf_);
        buf_.clear();
    } else {
        whole.reserve(buf_.size() + held_total_);
        append_to(whole);
        if (secret_) wipe_bytes(buf_);
        buf_.clear();
        held_.clear();
        held_total_ = 0;
    }
    // The first call fixes the secret mark; later calls return this same object whatever they
    // pass.
    shared_ = std::make_shared<const SharedBytes>(std::move(whole), secret_ || secret);
    return shared_;
}

void Encoder::header(uint8_t tag, size_t len) {
    if (shared_) flatten();
    // One tag byte and up to nine length bytes, the most a 64-bit length takes.
    uint8_t tmp[10];
    tmp[0] = tag;
    put_length(tmp + 1, len);
    const size_t n = 1 + length_octets(len);
    room(n);
    buf_.insert(buf_.end(), tmp, tmp + n);
}

void Encoder::integer(int64_t value, uint8_t tag) {
    uint8_t tmp[8];
    size_t n = 8;
    for (size_t i = 0; i < 8; ++i) tmp[7 - i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    // Minimal two's complement: drop leading bytes that only repeat the sign.
    size_t start = 0;
    // 127 becomes 7f, but 128 stays 00 80, because 80 alone would read as negative; -1 becomes ff.
    // The bound of 7 keeps one byte, so 0 is 00.
    while (start < 7 && ((tmp[start] == 0x00 && (tmp[start + 1] & 0x80) == 0) ||
                         (tmp[start] == 0xff && (tmp[start + 1] & 0x80) != 0))) {
        ++start;
    }
    n -= start;
    header(tag, n);
    room(n);
    buf_.insert(buf_.end(), tmp + start, tmp + 8);
}

void Encoder::boolean(bool value, uint8_t tag) {
    header(tag, 1);
    room(1);
    buf_.push_back(value ? 0xff : 0x00);
}

// `value` must not point into this encoder's own buffer, which may be reallocated before the copy.
void Encoder::octets(std::string_view value, uint8_t tag) {
    header(tag, value.size());
    room(value.size());
    buf_.insert(buf_.end(), value.begin(), value.end());
}

void Encoder::octets_held(std::string_view value, uint8_t tag) {
    if (value.size() < kHeldMin) {
        octets(value, tag);
        return;
    }
    header(tag, value.size());
    // Taken after the header is written, so the value falls between its header and whatever is
    // written next. Offsets are added in rising order, which append_to and end() depend on.
    held_.push_back({buf_.size(), reinterpret_cast<const uint8_t*>(value.data()), value.size()});
    held_total_ += value.size();
}

void Encoder::null(uint8_t tag) { header(tag, 0); }

void Encoder::begin(uint8_t tag) {
    if (shared_) flatten();
    room(2);
    buf_.push_back(tag);
    open_.push_back({buf_.size(), held_total_});
    buf_.push_back(0);  // a one-byte length; end() widens it when the contents need more
}

// Needs an open element; with none, open_.back() is undefined.
void Encoder::end() {
    if (shared_) flatten();
    const Open open = open_.back();
    open_.pop_back();
    // Held bytes inside the element count although they are not in buf_. A 5000-byte held value
    // adds a 4-byte header to buf_, giving 5004, which needs three length bytes, two more than
    // begin reserved.
    size_t len = buf_.size() - open.at - 1 + (held_total_ - open.held_total);
    size_t width = length_octets(len);
    if (width > 1) {
        // Only the bytes written here move: the held values inside are not in buf_, and their
        // places move with the bytes after the length.
        room(width - 1);
        buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(open.at) + 1, width - 1, 0);
        // Scanning from the back can stop at the first value before this element. Elements still
        // open need no shift, since their length bytes lie earlier.
        for (size_t i = held_.size(); i > 0 && held_[i - 1].at > open.at; --i)
            held_[i - 1].at += width - 1;
    }
    put_length(buf_.data() + open.at, len);
}

void Encoder::raw(const void* data, size_t len) {
    if (shared_) flatten();
    const auto* bytes = static_cast<const uint8_t*>(data);
    room(len);
    buf_.insert(buf_.end(), bytes, bytes + len);
}

bool Reader::peek(uint8_t& tag) const {
    if (p_ == end_) return false;
    tag = *p_;
    return true;
}

bool Reader::next(Element& out) {
    uint8_t tag;
    size_t header;
    uint64_t len;
    size_t avail = remaining();
    if (read_header(p_, avail, tag, header, len) != Header::kOk) return false;
    // read_header has ensured that the header fits in `avail`, so the subtraction cannot wrap,
    // whereas adding a huge `len` to the header could.
    if (len > avail - header) return false;
    out.tag = tag;
    out.data = p_ + header;
    out.len = static_cast<size_t>(len);
    p_ += header + out.len;
    return true;
}

// A different tag leaves the position unchanged, so a caller can probe for an optional element.
bool Reader::next(uint8_t tag, Element& out) {
    uint8_t actual;
    if (!peek(actual) || actual != tag) return false;
    return next(out);
}

bool decode_integer(const Element& e, int64_t& out) {
    if (e.len == 0 || e.len > 8) return false;
    // Starting from all ones extends the sign of a short negative value: ff 7f gives -129.
    uint64_t value = (e.data[0] & 0x80) ? ~uint64_t{0} : 0;
    for (size_t i = 0; i < e.len; ++i) value = (value << 8) | e.data[i];
    out = static_cast<int64_t>(value);
    return true;
}

bool Reader::integer(int64_t& out, uint8_t tag) {
    // next() has already moved on when decode_integer refuses the contents, so the position is put
    // back here.
    const uint8_t* saved = p_;
    Element e;
    if (!next(tag, e) || !decode_integer(e, out)) {
        p_ = saved;
        return false;
    }
    return true;
}

bool Reader::integer(int& out, uint8_t tag) {
    int64_t wide;
    const uint8_t* saved = p_;
    if (!integer(wide, tag)) return false;
    if (wide < INT32_MIN || wide > INT32_MAX) {
        p_ = saved;
        return false;
    }
    out = static_cast<int>(wide);
    return true;
}

bool Reader::boolean(bool& out, uint8_t tag) {
    const uint8_t* saved = p_;
    Element e;
    if (!next(tag, e) || e.len != 1) {
        p_ = saved;
        return false;
    }
    // Any non-zero byte reads as true, though the encoder writes 0xff.
    out = e.data[0] != 0;
    return true;
}

bool Reader::octets(std::string_view& out, uint8_t tag) {
    Element e;
    if (!next(tag, e)) return false;
    out = e.view();
    return true;
}

bool Reader::enter(uint8_t tag, Reader& inner) {
    Element e;
    if (!next(tag, e)) return false;
    // This reader already stands after the whole element, so the two can be read independently.
    inner = Reader(e);
    return true;
}

Frame frame(const uint8_t* data, size_t len, size_t max_total, size_t& total) {
    uint8_t tag;
    size_t header;
    uint64_t content;
    switch (read_header(data, len, tag, header, content)) {
        case Header::kNeedMore: return Frame::kNeedMore;
        case Header::kMalformed: return Frame::kMalformed;
        case Header::kOk: break;
    }
    // The content is compared alone first, since a length near the 64-bit limit would wrap once
    // the header is added. An oversized element is thus refused from its header, before its
    // contents arrive.
    if (content > max_total || header + content > max_total) return Frame::kTooLarge;
    total = header + static_cast<size_t>(content);
    return total <= len ? Frame::kComplete : Frame::kNeedMore;
}

}  // namespace ldapc::ber
