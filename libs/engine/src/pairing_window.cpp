#include "quillory/engine/pairing_window.hpp"

#include <algorithm>

#include "quillory/core/random.hpp"
#include "quillory/protocol/pairing.hpp"

namespace quillory::pairing_window {

std::string_view to_string(PairingWindowCloseReason::Kind kind) {
    switch (kind) {
        case PairingWindowCloseReason::Kind::Paired: return "paired";
        case PairingWindowCloseReason::Kind::Expired: return "expired";
        case PairingWindowCloseReason::Kind::Cancelled: return "cancelled";
    }
    return "unknown";
}

PairingWindow PairingWindow::open(std::uint64_t id, Instant now) {
    PairingWindow window;
    window.id_ = id;
    // Saturating: an absurd `now` must not overflow.
    window.expires_at_ = now > Instant::max() - lifetime ? Instant::max() : now + lifetime;
    window.draw_secrets();
    return window;
}

// Both secrets are overwritten in place, so no stale copy is left behind.
void PairingWindow::draw_secrets() {
    random::fill(secret_.span());
    SecretBytes code = pairing::generate_code();  // wiped when it goes out of scope
    code_.wipe();
    std::copy_n(code.data(), std::min(code.size(), code_length), code_.data());
}

SecretBytes PairingWindow::handshake_secret(bool typed_code) const {
    if (typed_code) return SecretBytes(std::span<const std::uint8_t>(code_.span()));
    return SecretBytes(std::span<const std::uint8_t>(secret_.span()));
}

bool PairingWindow::record_failed_attempt() {
    ++failed_attempts_;
    if (failed_attempts_ < attempts_before_rotation) return false;
    draw_secrets();
    failed_attempts_ = 0;
    return true;
}

}  // namespace quillory::pairing_window
