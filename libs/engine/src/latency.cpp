#include "quillory/engine/latency.hpp"

#include <algorithm>
#include <vector>

namespace quillory::latency {

namespace {

bool same_pen_state(const protocol::PenSample& a, const protocol::PenSample& b) {
    return a.x == b.x && a.y == b.y && a.pressure == b.pressure && a.tilt_x == b.tilt_x && a.tilt_y == b.tilt_y &&
           a.flags == b.flags;
}

}  // namespace

std::optional<Percentiles> percentiles(const History& values) {
    const std::size_t n = values.size();
    if (n == 0) return std::nullopt;
    std::vector<std::int64_t> sorted(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = values[i];
    std::sort(sorted.begin(), sorted.end());
    // round(f * (n - 1)) with halves away from zero, in exact integers.
    const std::size_t last = n - 1;
    const std::size_t median_index = (last + 1) / 2;
    const std::size_t p99_index = (99 * last + 50) / 100;
    return Percentiles{sorted[median_index], sorted[p99_index], n};
}

void LatencyTracker::record_round_trip(std::int64_t rtt_us, std::int64_t clock_offset_us) {
    round_trips_.push({rtt_us, clock_offset_us});
    rtt_history_.push(rtt_us);
}

void LatencyTracker::record_pen_batch(std::uint64_t batch_time, std::span<const protocol::PenSample> samples,
                                      std::int64_t received_us) {
    // A pen held still resends its one sample; counting those would measure
    // the device's resend interval, not the latency.
    if (samples.size() == 1 && last_sample_ && same_pen_state(samples[0], *last_sample_)) {
        last_sample_ = samples[0];
        return;
    }
    if (!samples.empty()) last_sample_ = samples.back();
    if (round_trips_.empty()) return;

    // The offset of the shortest recent round trip is the least disturbed by
    // queueing; the oldest wins a tie.
    std::size_t best = 0;
    for (std::size_t i = 1; i < round_trips_.size(); ++i)
        if (round_trips_[i].rtt_us < round_trips_[best].rtt_us) best = i;
    const auto offset = static_cast<std::uint64_t>(round_trips_[best].clock_offset_us);

    // Wrapping arithmetic, done unsigned: the device clock is outside input.
    const auto received = static_cast<std::uint64_t>(received_us);
    for (const auto& sample : samples) {
        const std::uint64_t sampled = batch_time + sample.dt;
        pen_history_.push(static_cast<std::int64_t>(received + offset - sampled));
    }
}

}  // namespace quillory::latency
