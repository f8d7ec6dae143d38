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

// Encoded bytes that several owners read and none changes: a request's protocolOp as the send
// queue sends it and as its record keeps it for referrals, one buffer for both. A buffer that held
// a credential is overwritten when its last owner lets it go.
template <typename Allocator = std::allocator<uint8_t>>
class BasicSharedBytes {
public:
    using Bytes = std::vector<uint8_t, Allocator>;

    BasicSharedBytes(Bytes&& bytes, bool secret) noexcept
        : bytes_(std::move(bytes)), secret_(secret) {
        bytes.clear();
    }
    BasicSharedBytes(const BasicSharedBytes&) = delete;
    BasicSharedBytes& operator=(const BasicSharedBytes&) = delete;
    ~BasicSharedBytes() {
        if (secret_) wipe_bytes(bytes_);
    }

    const Bytes& bytes() const { return bytes_; }
    bool secret() const { return secret_; }

private:
    Bytes bytes_;
    const bool secret_;
};

using SharedBytes = BasicSharedBytes<>;

// Bytes kept for later that hold a credential only at times (an encoded request kept to be sent
// again to a referred server: a Password Modify request carries passwords, a search does not):
// overwritten when the last holder lets them go if they held one, at no cost when they did not.
// Copies share the bytes, and the mark.
template <typename Allocator = std::allocator<uint8_t>>
class BasicKeptBytes {
public:
    using Shared = BasicSharedBytes<Allocator>;
    using Bytes = typename Shared::Bytes;

    BasicKeptBytes() = default;
    // A copy of `bytes`, of its own.
    BasicKeptBytes(std::span<const uint8_t> bytes, bool secret)
        : held_(std::make_shared<const Shared>(Bytes(bytes.begin(), bytes.end()), secret)) {}
    // Bytes that others hold too (the send queue), shared rather than copied.
    explicit BasicKeptBytes(std::shared_ptr<const Shared> shared) : held_(std::move(shared)) {}

    const Bytes& bytes() const {
        static const Bytes none;
        return held_ ? held_->bytes() : none;
    }
    bool empty() const { return !held_ || held_->bytes().empty(); }
    bool secret() const { return held_ && held_->secret(); }

private:
    std::shared_ptr<const Shared> held_;
};

using KeptBytes = BasicKeptBytes<>;

}  // namespace ldapc
