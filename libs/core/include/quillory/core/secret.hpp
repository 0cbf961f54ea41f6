#pragma once
// Holders for key material that overwrite their bytes with zeros whenever the
// bytes are released: destruction, move-from and replacement.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

// Overwrites every buffer it gives back, so a container that grows leaves no
// copy of its old contents in freed memory.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

// Text that is a secret (a pairing code, a URI that carries a key): every
// buffer that held it is overwritten when released, including the short
// text kept inside the object itself and the buffers left behind by growth.
class SecretString {
public:
    SecretString() = default;
    SecretString(std::string_view text) : text_(text) {}  // NOLINT: plain text may become a secret
    SecretString(const char* text) : text_(text) {}       // NOLINT
    // Takes over `text` and wipes whatever the plain string kept.
    static SecretString adopt(std::string&& text) {
        SecretString s(std::string_view{text});
        secure_wipe(text.data(), text.capacity());
        text.clear();
        return s;
    }
    SecretString(const SecretString& other) : text_(other.text_) {}
    SecretString(SecretString&& other) noexcept : text_(other.text_) { other.wipe(); }
    SecretString& operator=(const SecretString& other) {
        if (this != &other) {
            wipe();
            text_ = other.text_;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = other.text_;
            other.wipe();
        }
        return *this;
    }
    ~SecretString() { wipe(); }

    void append(std::string_view text) {
        if (text_.size() + text.size() > text_.capacity()) grow(text_.size() + text.size());
        text_.append(text);
    }
    void reserve(std::size_t size) {
        if (size > text_.capacity()) grow(size);
    }
    void wipe() noexcept {
        secure_wipe(text_.data(), text_.capacity());
        text_.clear();
    }

    std::string_view view() const noexcept { return text_; }
    const char* c_str() const noexcept { return text_.c_str(); }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const SecretString& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SecretString& a, const char* b) noexcept { return a.view() == b; }

private:
    using Text = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

    // The string's own growth would leave short text behind in the object.
    void grow(std::size_t size) {
        Text bigger;
        bigger.reserve(std::max(size, 2 * text_.capacity()));
        bigger.append(text_);
        wipe();
        text_ = std::move(bigger);
    }

    Text text_;
};

}  // namespace quillory
