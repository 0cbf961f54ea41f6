#pragma once
// Readers and writers of the JSON message bodies. Readers take the whole body
// (the frame after its header) and give the record or nothing: which rule
// rejected a body is never reported. Writers append compact JSON with the keys
// in the record's fixed order and cannot fail.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillory/protocol/message.hpp"

namespace quillory::json {

// Nesting deeper than this (objects and arrays together) rejects a body.
inline constexpr int max_depth = 64;

// Defined for Hello, HelloAck, Bye, Config, Action, Scroll and Zoom.
template <class T>
std::optional<T> read(std::span<const std::uint8_t> body);

void write(const protocol::Hello& value, std::vector<std::uint8_t>& out);
void write(const protocol::HelloAck& value, std::vector<std::uint8_t>& out);
void write(const protocol::Bye& value, std::vector<std::uint8_t>& out);
void write(const protocol::Config& value, std::vector<std::uint8_t>& out);
void write(const protocol::Action& value, std::vector<std::uint8_t>& out);
void write(const protocol::Scroll& value, std::vector<std::uint8_t>& out);
void write(const protocol::Zoom& value, std::vector<std::uint8_t>& out);

}  // namespace quillory::json
