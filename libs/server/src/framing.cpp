/*
 * Frames a byte stream with a two-byte length prefix, low byte first. encode builds one prefixed
 * frame. StreamReader gathers read bytes through append and cuts whole frames off the front
 * through next, keeping an offset so that consumed bytes are dropped only when room is needed.
 */
#include "quillory/server/framing.hpp"

#include <fmt/format.h>

namespace quillory::framing {

std::string StreamFrameError::text() const {
    switch (kind) {
    case Kind::TooLarge:
        return fmt::format("message too large for a stream frame ({} bytes)", length);
    case Kind::TooShort:
        break;
    }
    return fmt::format("frame shorter than a message header ({} bytes)", length);
}

std::expected<std::vector<std::uint8_t>, StreamFrameError> encode(std::span<const std::uint8_t> frame) {
    if (frame.size() > max_frame_length) return std::unexpected(StreamFrameError{StreamFrameError::Kind::TooLarge, frame.size()});
    std::vector<std::uint8_t> out;
    out.reserve(frame.size() + length_prefix_size);
    out.push_back(static_cast<std::uint8_t>(frame.size() & 0xFF));
    out.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

void StreamReader::append(std::span<const std::uint8_t> bytes) {
    // Move the unread rest to the front before the buffer would grow.
    if (start_ > 0 && buffer_.size() + bytes.size() > buffer_.capacity()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<std::vector<std::uint8_t>>, StreamFrameError> StreamReader::next() {
    const std::size_t available = buffer_.size() - start_;
    if (available < length_prefix_size) return std::nullopt;
    // Example: bytes 0x2c 0x01 give 0x2c | 0x01 << 8 = 300, so 302 bytes must be available.
    const std::size_t length = static_cast<std::size_t>(buffer_[start_]) | (static_cast<std::size_t>(buffer_[start_ + 1]) << 8);
    // A short length is refused as soon as the prefix arrives, before its body.
    if (length < min_frame_length) return std::unexpected(StreamFrameError{StreamFrameError::Kind::TooShort, length});
    if (available < length + length_prefix_size) return std::nullopt;
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + length_prefix_size);
    std::vector<std::uint8_t> frame(first, first + static_cast<std::ptrdiff_t>(length));
    start_ += length + length_prefix_size;
    // Once everything is consumed, the buffer empties and start_ resets.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return frame;
}

}  // namespace quillory::framing
