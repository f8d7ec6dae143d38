// Bytes that may hold a credential (a password, a SASL response, a request that carries either):
// overwritten before the memory goes back, whether by clear(), by growth into a larger buffer, by
// assignment or by destruction. Move-only, so that no copy escapes the wiping.
#pragma once

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ldapc {

// The two steps every credential buffer takes, for SecretBytes and for an encoder that holds a
// secret (ber::Encoder): overwriting what a buffer holds, and growing it without releasing the
// old one as it stands (a vector growing by itself would).
template <typename Allocator>
void wipe_bytes(std::vector<uint8_t, Allocator>& bytes) {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}
template <typename Allocator>
void reserve_wiped(std::vector<uint8_t, Allocator>& bytes, size_t total) {
    if (total <= bytes.capacity()) return;
    std::vector<uint8_t, Allocator> fresh(bytes.get_allocator());
    fresh.reserve(total);
    fresh.assign(bytes.begin(), bytes.end());
    wipe_bytes(bytes);
    bytes.swap(fresh);
}

// A text that held a credential, overwritten in place (for the interface's std::string answers).
inline void wipe_text(std::string& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
}

// The allocator is a parameter only so that a test can look at every buffer as it goes back.
template <typename Allocator = std::allocator<uint8_t>>
class BasicSecretBytes {
public:
    using Bytes = std::vector<uint8_t, Allocator>;

    BasicSecretBytes() = default;
    explicit BasicSecretBytes(std::string_view text) { append(text.data(), text.size()); }
    // Takes over a buffer that already holds a secret, without copying it; nothing past its size
    // may hold anything.
    explicit BasicSecretBytes(Bytes&& held) noexcept : bytes_(std::move(held)) { held.clear(); }
    BasicSecretBytes(const BasicSecretBytes&) = delete;
    BasicSecretBytes& operator=(const BasicSecretBytes&) = delete;
    BasicSecretBytes(BasicSecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
        other.bytes_.clear();
    }
    BasicSecretBytes& operator=(BasicSecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~BasicSecretBytes() { wipe(); }

    const uint8_t* data() const { return bytes_.data(); }
    uint8_t* data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }

    // Room for `total` bytes; a larger buffer is taken by hand, the old one wiped first.
    void reserve(size_t total) { reserve_wiped(bytes_, total); }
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
        if (len < bytes_.size()) {
            explicit_bzero(bytes_.data() + len, bytes_.size() - len);
            bytes_.erase(bytes_.begin() + static_cast<std::ptrdiff_t>(len), bytes_.end());
            return;
        }
        reserve(len);
        bytes_.insert(bytes_.end(), len - bytes_.size(), uint8_t{0});
    }
    // Overwrites and empties; the buffer is kept for reuse.
    void clear() {
        wipe();
        bytes_.clear();
    }

private:
    // Every byte ever held is within size(): nothing shrinks without being overwritten first.
    void wipe() { wipe_bytes(bytes_); }
    Bytes bytes_;
};

using SecretBytes = BasicSecretBytes<>;

// Bytes kept for later that hold a credential only at times (an encoded request kept to be sent
// again to a referred server: a Password Modify request carries passwords, a search does not):
// overwritten when they go if they held one, at no cost when they did not. A copy keeps the mark.
template <typename Allocator = std::allocator<uint8_t>>
class BasicKeptBytes {
public:
    using Bytes = std::vector<uint8_t, Allocator>;

    BasicKeptBytes() = default;
    BasicKeptBytes(std::span<const uint8_t> bytes, bool secret)
        : bytes_(bytes.begin(), bytes.end()), secret_(secret) {}
    BasicKeptBytes(const BasicKeptBytes&) = default;
    BasicKeptBytes& operator=(const BasicKeptBytes& other) {
        if (this != &other) *this = BasicKeptBytes(other);
        return *this;
    }
    BasicKeptBytes(BasicKeptBytes&& other) noexcept
        : bytes_(std::move(other.bytes_)), secret_(other.secret_) {
        other.bytes_.clear();
    }
    BasicKeptBytes& operator=(BasicKeptBytes&& other) noexcept {
        if (this != &other) {
            if (secret_) wipe_bytes(bytes_);
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
            secret_ = other.secret_;
        }
        return *this;
    }
    ~BasicKeptBytes() {
        if (secret_) wipe_bytes(bytes_);
    }

    const Bytes& bytes() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }
    bool secret() const { return secret_; }

private:
    Bytes bytes_;
    bool secret_ = false;
};

using KeptBytes = BasicKeptBytes<>;

}  // namespace ldapc
