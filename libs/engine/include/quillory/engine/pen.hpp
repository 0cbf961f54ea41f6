#pragma once
// The pen state machine: turns the stream of pen samples into the discrete
// events a pointer-injection interface understands (Enter, Move, Down, Up,
// Leave). It remembers the last point in range so unchanged samples produce
// nothing and every change of contact, range or pen end gives the right
// sequence.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <quillory/protocol/message.hpp>

namespace quillory::engine {

// Monotonic time as read by the caller; the engines never read a clock.
using Instant = std::chrono::steady_clock::time_point;

enum class PenEventKind : std::uint8_t { Enter = 0, Move = 1, Down = 2, Up = 3, Leave = 4 };

// "Enter", "Move", "Down", "Up", "Leave".
std::string_view kind_name(PenEventKind kind);

// The pen's last point while in range.
struct PenPoint {
    std::uint16_t x = 0;  // 0..65535 across the device's drawing area
    std::uint16_t y = 0;
    std::uint16_t pressure = 0;  // 0 unless `contact`
    std::int8_t tilt_x = 0;      // degrees, -90..90
    std::int8_t tilt_y = 0;
    bool eraser = false;
    bool barrel = false;
    bool contact = false;
    bool operator==(const PenPoint&) const = default;
};

struct PenEvent {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t pressure = 0;
    std::int8_t tilt_x = 0;
    std::int8_t tilt_y = 0;
    bool eraser = false;
    bool barrel = false;
    bool contact = false;
    PenEventKind kind = PenEventKind::Move;
    bool operator==(const PenEvent&) const = default;
};

struct PenState {
    std::optional<std::uint32_t> last_seq;  // last accepted batch (kept by the pen engine)
    std::optional<Instant> last_time;       // when it was accepted
    std::optional<PenPoint> point;          // absent: out of range

    bool in_range() const { return point.has_value(); }
    bool touching() const { return point && point->contact; }

    // Appends zero to five events for one sample and updates `point`.
    void apply_sample(const protocol::PenSample& sample, std::vector<PenEvent>& events);
    // Ends whatever the pen is doing as if it had gone out of range.
    void release(std::vector<PenEvent>& events);
};

}  // namespace quillory::engine
