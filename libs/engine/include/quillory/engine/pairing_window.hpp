#pragma once
// The pairing window: while it is open a new device may pair, using either
// its 32-byte secret (read from the QR code) or its 12-character code (typed).
// Five failed attempts replace both, so guessing the code costs a new look
// at the screen every five tries.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillory/core/secret.hpp"

namespace quillory::pairing_window {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds lifetime{120};
inline constexpr std::uint32_t attempts_before_rotation = 5;
inline constexpr std::size_t code_length = 12;

struct PairingWindowCloseReason {
    enum class Kind : std::uint8_t { Paired, Expired, Cancelled };
    Kind kind = Kind::Expired;
    std::string device_name;  // Paired only

    static PairingWindowCloseReason paired(std::string name) { return {Kind::Paired, std::move(name)}; }
    static PairingWindowCloseReason expired() { return {Kind::Expired, {}}; }
    static PairingWindowCloseReason cancelled() { return {Kind::Cancelled, {}}; }
    friend bool operator==(const PairingWindowCloseReason&, const PairingWindowCloseReason&) = default;
};

// "paired", "expired", "cancelled".
std::string_view to_string(PairingWindowCloseReason::Kind kind);

class PairingWindow {
public:
    // A new secret and code from the random source; expires `lifetime` after `now`.
    static PairingWindow open(std::uint64_t id, Instant now);

    // The secret a Pair handshake must use: the code's 12 ASCII bytes when the
    // device sent an all-zero PC id (the user typed the code), otherwise the
    // 32-byte secret (the device read the QR code). The caller wipes the copy.
    SecretBytes handshake_secret(bool typed_code) const;

    // Counts one failed attempt; at the fifth replaces secret and code,
    // restarts the count and returns true.
    bool record_failed_attempt();

    std::uint64_t id() const { return id_; }
    Instant expires_at() const { return expires_at_; }
    std::uint32_t failed_attempts() const { return failed_attempts_; }
    const Secret<32>& secret() const { return secret_; }
    // The code's 12 characters, undecorated.
    std::string_view code() const {
        return {reinterpret_cast<const char*>(code_.data()), code_.size()};
    }

private:
    PairingWindow() = default;
    void draw_secrets();

    Secret<32> secret_;
    Secret<code_length> code_;
    std::uint64_t id_ = 0;
    Instant expires_at_{};
    std::uint32_t failed_attempts_ = 0;
};

}  // namespace quillory::pairing_window
