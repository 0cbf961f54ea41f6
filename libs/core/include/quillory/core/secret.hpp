#pragma once
// Holders for key material that overwrite their bytes with zeros whenever the
// bytes are released: destruction, move-from and replacement.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillory {

// Overwrites memory in a way the optimiser keeps.
void secure_wipe(void* data, std::size_t size) noexcept;

template <std::size_t N>
class Secret {
public:
    Secret() noexcept { bytes_.fill(0); }
    explicit Secret(std::span<const std::uint8_t, N> bytes) noexcept {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
    }
    static Secret from(std::span<const std::uint8_t> bytes) noexcept {
        Secret s;
        for (std::size_t i = 0; i < N && i < bytes.size(); ++i) s.bytes_[i] = bytes[i];
        return s;
    }
    Secret(const Secret& other) noexcept : bytes_(other.bytes_) {}
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    Secret& operator=(const Secret& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~Secret() { wipe(); }

    void wipe() noexcept { secure_wipe(bytes_.data(), N); }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
    std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

    // Constant-time comparison.
    friend bool operator==(const Secret& a, const Secret& b) noexcept {
        std::uint8_t diff = 0;
        for (std::size_t i = 0; i < N; ++i) diff |= static_cast<std::uint8_t>(a.bytes_[i] ^ b.bytes_[i]);
        return diff == 0;
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

// A secret of run-time length (a pairing code's text, a session-key buffer).
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            wipe();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.wipe();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    void wipe() noexcept {
        secure_wipe(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::span<std::uint8_t> span() noexcept { return bytes_; }
    std::span<const std::uint8_t> span() const noexcept { return bytes_; }

private:
    // Never grown after construction, so no stale copies are left by reallocation.
    std::vector<std::uint8_t> bytes_;
};

}  // namespace quillory
