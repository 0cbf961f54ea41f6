#pragma once
// Per-session latency figures: the round-trip time from the PC's pings and
// the pen latency, from the moment the device sampled the pen to the moment
// the PC received the sample. All times are signed microseconds; PC times
// count from the engine's start, device times are on the device's clock.

#include <cstdint>
#include <optional>
#include <span>

#include "quillory/engine/ring.hpp"
#include "quillory/protocol/message.hpp"

namespace quillory::latency {

inline constexpr std::size_t history_size = 1000;
inline constexpr std::size_t round_trip_ring_size = 8;

struct Percentiles {
    std::int64_t median = 0;
    std::int64_t p99 = 0;
    std::uint64_t count = 0;
    friend bool operator==(const Percentiles&, const Percentiles&) = default;
};

struct LatencyStats {
    std::optional<Percentiles> rtt;
    std::optional<Percentiles> pen;
    friend bool operator==(const LatencyStats&, const LatencyStats&) = default;
};

struct RoundTrip {
    std::int64_t rtt_us = 0;
    std::int64_t clock_offset_us = 0;
};

using History = engine::Ring<std::int64_t, history_size>;

// Median (index round(0.5 (n-1))) and 99th percentile (index round(0.99 (n-1)))
// of the values; nothing for an empty ring.
std::optional<Percentiles> percentiles(const History& values);

class LatencyTracker {
public:
    void record_round_trip(std::int64_t rtt_us, std::int64_t clock_offset_us);

    // One pen latency per sample, once a round trip has given a clock offset.
    // A one-sample batch that repeats the last sample (dt aside) adds nothing.
    void record_pen_batch(std::uint64_t batch_time, std::span<const protocol::PenSample> samples,
                          std::int64_t received_us);

    LatencyStats stats() const { return {percentiles(rtt_history_), percentiles(pen_history_)}; }

    const engine::Ring<RoundTrip, round_trip_ring_size>& round_trips() const { return round_trips_; }
    const History& rtt_history() const { return rtt_history_; }
    const History& pen_history() const { return pen_history_; }

private:
    engine::Ring<RoundTrip, round_trip_ring_size> round_trips_;
    History rtt_history_;
    History pen_history_;
    std::optional<protocol::PenSample> last_sample_;
};

}  // namespace quillory::latency
