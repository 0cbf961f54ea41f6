#pragma once
// Frames to messages and back. Pure functions: no I/O, no state.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "quillory/protocol/message.hpp"

namespace quillory::codec {

using protocol::Message;
using protocol::PenBatch;
using protocol::WireError;

// Why a message could not be encoded.
struct EncodeError {
    enum class Kind : std::uint8_t { TooManySamples, UnknownType };
    Kind kind = Kind::TooManySamples;
    std::uint64_t value = 0;  // the sample count, or the type byte
    // "TooManySamples(97)", "UnknownType(6)".
    std::string text() const;
    bool operator==(const EncodeError&) const = default;
};

// One complete frame, header included, to the message it carries. The result
// owns all its data. Unknown type bytes decode to `Unknown`, not an error.
std::expected<Message, WireError> decode(std::span<const std::uint8_t> frame);

// One message to one complete frame, header included.
std::expected<std::vector<std::uint8_t>, EncodeError> encode(const Message& message);

// The same, appended to `out` (which keeps its capacity between calls).
std::expected<void, EncodeError> encode_into(const Message& message, std::vector<std::uint8_t>& out);

// The PenBatch body reader: `body` is the frame after its 4-byte header,
// `type` is reported in errors.
std::expected<PenBatch, WireError> decode_pen_batch(std::span<const std::uint8_t> body, std::uint8_t type);

// The same into an existing batch, reusing its sample storage (the hot path
// of every pen record). On failure `out` is left in an unspecified state.
std::expected<void, WireError> decode_pen_batch_into(std::span<const std::uint8_t> body, std::uint8_t type,
                                                     PenBatch& out);

}  // namespace quillory::codec
