// Bytes that may hold a credential (a password, a SASL response, a request that carries either):
// overwritten before the memory goes back, whether by clear(), by growth into a larger buffer, by
// assignment or by destruction. Move-only, so that no copy escapes the wiping.
#pragma once

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace ldapc {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::string_view text) { append(text.data(), text.size()); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    const uint8_t* data() const { return bytes_.data(); }
    uint8_t* data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }

    // Room for `total` bytes; a larger buffer is taken by hand, the old one wiped first.
    void reserve(size_t total) {
        if (total <= bytes_.capacity()) return;
        std::vector<uint8_t> fresh;
        fresh.reserve(total);
        fresh.assign(bytes_.begin(), bytes_.end());
        wipe();
        bytes_.swap(fresh);
    }
    void append(const void* data, size_t len) {
        if (bytes_.size() + len > bytes_.capacity())
            reserve(std::max(2 * bytes_.capacity(), bytes_.size() + len));
        const auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + len);
    }
    void assign(const void* data, size_t len) {
        clear();
        append(data, len);
    }
    // Sets the size, for a caller that writes into data() (new bytes are zero).
    void resize(size_t len) {
        if (len < bytes_.size()) explicit_bzero(bytes_.data() + len, bytes_.size() - len);
        reserve(len);
        bytes_.resize(len);
    }
    // Overwrites and empties; the buffer is kept for reuse.
    void clear() {
        if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

private:
    // Every byte ever held is within size(): nothing shrinks without being overwritten first.
    void wipe() {
        if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
    }
    std::vector<uint8_t> bytes_;
};

}  // namespace ldapc
