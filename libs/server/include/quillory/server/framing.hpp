#pragma once
// The TCP stream format of the link: every frame is preceded by its length,
// an unsigned 16-bit little-endian number that does not count itself. UDP
// does not use it (one datagram carries one frame).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillory::framing {

// A frame is never shorter than its 4-byte header.
inline constexpr std::size_t min_frame_length = 4;
inline constexpr std::size_t max_frame_length = 65535;
inline constexpr std::size_t length_prefix_size = 2;

struct StreamFrameError {
    enum class Kind : std::uint8_t { TooLarge, TooShort };
    Kind kind = Kind::TooShort;
    std::size_t length = 0;

    // "message too large for a stream frame (70000 bytes)",
    // "frame shorter than a message header (3 bytes)".
    std::string text() const;
    bool operator==(const StreamFrameError&) const = default;
};

// One frame with its length in front, as one buffer; TooLarge from 65536 bytes on.
std::expected<std::vector<std::uint8_t>, StreamFrameError> encode(std::span<const std::uint8_t> frame);

// Cuts the incoming byte stream into frames. Bytes of an incomplete frame stay
// pending until more arrive.
class StreamReader {
public:
    void append(std::span<const std::uint8_t> bytes);

    // The next complete frame; nullopt when more bytes are needed; TooShort
    // when the next length is below 4 (the stream is then unusable).
    std::expected<std::optional<std::vector<std::uint8_t>>, StreamFrameError> next();

    std::size_t pending() const { return buffer_.size() - start_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;  // bytes before it are already cut
};

}  // namespace quillory::framing
