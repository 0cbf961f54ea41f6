/*
 * Tests the latency module: percentiles() over a History, History's bounded window, and
 * LatencyTracker. The tracker turns round trips (duration and clock offset) and timestamped pen
 * batches into per-sample pen latencies and summary stats. It needs at least one round trip before
 * any batch yields a value.
 */
#include "quillory/engine/latency.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillory::latency {
namespace {

using protocol::PenSample;

History history_of(const std::vector<std::int64_t>& values) {
    History h;
    for (auto v : values) h.push(v);
    return h;
}

struct PercentileCase {
    std::vector<std::int64_t> values;
    std::int64_t median;
    std::int64_t p99;
};

class PercentilesTable : public ::testing::TestWithParam<PercentileCase> {};

// The expected figures match index round(q × (n − 1)) into the sorted values: for {5, 1, 3}, 0.5 ×
// 2 = 1 gives 3, and 0.99 × 2 = 1.98 rounds to 2, giving 5.
TEST_P(PercentilesTable, PicksRoundedIndexOfSortedCopy) {
    const auto& c = GetParam();
    auto p = percentiles(history_of(c.values));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->median, c.median);
    EXPECT_EQ(p->p99, c.p99);
    EXPECT_EQ(p->count, c.values.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, PercentilesTable,
                         ::testing::Values(PercentileCase{{42}, 42, 42},
                                           // Two values: both figures are the larger one.
                                           PercentileCase{{9, 3}, 9, 9},
                                           PercentileCase{{5, 1, 3}, 3, 5},
                                           // Negative values sort as signed numbers.
                                           PercentileCase{{-7, 4, -100, 0}, 0, 4},
                                           PercentileCase{{INT64_MIN, INT64_MAX}, INT64_MAX, INT64_MAX}));

// With 1000 values, 0.5 × 999 = 499.5 rounds to 500 and 0.99 × 999 = 989.01 to 989; since value i
// sits at index i once sorted, the figures equal the indices.
TEST(Percentiles, EmptyGivesNothingAndThousandUsesIndices500And989) {
    EXPECT_FALSE(percentiles(History{}));
    History h;
    for (std::int64_t i = 999; i >= 0; --i) h.push(i);  // pushed in reverse: the sort matters
    auto p = percentiles(h);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->median, 500);
    EXPECT_EQ(p->p99, 989);
    EXPECT_EQ(p->count, 1000u);
}

TEST(Percentiles, HistoryKeepsTheLastThousand) {
    History h;
    // The 1001st push evicts the oldest value 0, so index 0 then holds 1.
    for (std::int64_t i = 0; i < 1001; ++i) h.push(i);
    EXPECT_EQ(h.size(), 1000u);
    EXPECT_EQ(h[0], 1);
    EXPECT_EQ(h[999], 1000);
}

PenSample sample(std::uint16_t dt, std::uint16_t x, std::uint8_t flags = PenSample::in_range) {
    PenSample s;
    s.dt = dt;
    s.x = x;
    s.y = 100;
    s.pressure = 7;
    s.flags = flags;
    return s;
}

TEST(LatencyTracker, NothingRecordedBeforeTheFirstRoundTrip) {
    LatencyTracker t;
    std::vector<PenSample> batch{sample(0, 1), sample(10, 2)};
    // With no round trip there is no clock offset yet, so the batch is dropped and every stat
    // stays empty.
    t.record_pen_batch(1000, batch, 5000);
    EXPECT_EQ(t.stats(), LatencyStats{});
}

// The two 300-unit trips tie and the first one's offset wins. Each latency is arrival − (batch
// time + that sample's dt − offset), with dt counted from the batch time, not summed: 2000 −
// (1'001'000 + 25 − 1'000'000) = 975.
TEST(LatencyTracker, UsesOffsetOfShortestRecentRoundTripOldestOnTie) {
    LatencyTracker t;
    t.record_round_trip(900, 1);
    t.record_round_trip(300, 1'000'000);  // the shortest, first of the tie
    t.record_round_trip(300, 7);
    t.record_round_trip(500, -5);
    std::vector<PenSample> batch{sample(0, 1), sample(10, 2), sample(25, 3)};
    // Device clock = PC clock + 1'000'000: batch time 1'001'000 is PC time 1000.
    t.record_pen_batch(1'001'000, batch, 2000);
    const auto& pen = t.pen_history();
    ASSERT_EQ(pen.size(), 3u);
    EXPECT_EQ(pen[0], 2000 + 1'000'000 - 1'001'000);
    EXPECT_EQ(pen[1], 990);
    EXPECT_EQ(pen[2], 975);
    EXPECT_EQ(t.stats().rtt->count, 4u);
}

TEST(LatencyTracker, NinthRoundTripPushesTheFirstOut) {
    LatencyTracker t;
    t.record_round_trip(1, 111);  // shortest, but will fall out
    for (int i = 0; i < 8; ++i) t.record_round_trip(50, 0);
    EXPECT_EQ(t.round_trips().size(), 8u);
    std::vector<PenSample> batch{sample(0, 1)};
    // Only eight round trips are kept, so offset 111 is gone: 10 − (0 + 0 − 0) = 10.
    t.record_pen_batch(0, batch, 10);
    EXPECT_EQ(t.pen_history()[0], 10);  // offset 0, not 111
}

TEST(LatencyTracker, RepeatedSingleSampleIsSkippedButFlagChangeCounts) {
    LatencyTracker t;
    t.record_round_trip(10, 0);
    std::vector<PenSample> first{sample(0, 5)};
    t.record_pen_batch(0, first, 100);
    // A one-sample batch equal to the last one except for dt adds nothing; the added tip flag
    // makes the next one differ.
    std::vector<PenSample> same_but_dt{sample(99, 5)};
    t.record_pen_batch(0, same_but_dt, 200);
    EXPECT_EQ(t.pen_history().size(), 1u);
    std::vector<PenSample> touching{sample(99, 5, PenSample::in_range | PenSample::tip)};
    t.record_pen_batch(0, touching, 300);
    EXPECT_EQ(t.pen_history().size(), 2u);
}

TEST(LatencyTracker, WrapsInsteadOfOverflowingOnHostileClocks) {
    LatencyTracker t;
    t.record_round_trip(-40, INT64_MAX);  // negative round trips are kept too
    std::vector<PenSample> batch{sample(65535, 1)};
    t.record_pen_batch(UINT64_MAX, batch, INT64_MAX);
    ASSERT_EQ(t.pen_history().size(), 1u);
    // In unsigned 64-bit arithmetic, (2^63 − 1) × 2 = 2^64 − 2; subtracting 2^64 − 1 + 65535 wraps
    // to 2^64 − 65536, which reads as −65536 once cast to signed.
    const std::uint64_t expected = static_cast<std::uint64_t>(INT64_MAX) + static_cast<std::uint64_t>(INT64_MAX) -
                                   (UINT64_MAX + 65535u);
    EXPECT_EQ(t.pen_history()[0], static_cast<std::int64_t>(expected));
    EXPECT_EQ(t.stats().rtt->median, -40);
}

}  // namespace
}  // namespace quillory::latency
