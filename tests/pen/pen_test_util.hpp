/*
 * Gives the four pen flag constants one-letter names and builds samples with defaults of x 100, y
 * 200, no pressure and no tilt. Tests then state only the flags, combined with |, and whatever
 * fields a case changes.
 */
#pragma once
// Builders shared by the pen tests.

#include <cstdint>

#include <quillory/protocol/message.hpp>

namespace quillory::engine::test {

inline constexpr std::uint8_t R = protocol::PenSample::in_range;
inline constexpr std::uint8_t C = protocol::PenSample::tip;
inline constexpr std::uint8_t B = protocol::PenSample::barrel;
inline constexpr std::uint8_t E = protocol::PenSample::eraser;

inline protocol::PenSample sample(std::uint8_t flags, std::uint16_t x = 100, std::uint16_t y = 200,
                                  std::uint16_t pressure = 0, std::int8_t tilt_x = 0, std::int8_t tilt_y = 0) {
    protocol::PenSample s;
    s.flags = flags;
    s.x = x;
    s.y = y;
    s.pressure = pressure;
    s.tilt_x = tilt_x;
    s.tilt_y = tilt_y;
    return s;
}

}  // namespace quillory::engine::test
