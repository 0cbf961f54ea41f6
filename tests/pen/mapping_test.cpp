/*
 * Checks fit_area, which picks the screen rectangle that a tablet's active area lands on, and
 * map_point, which carries 16-bit pen coordinates into that rectangle. With stretch, the target is
 * the monitor. Otherwise the area's millimetre ratio, or its pixel ratio when the millimetres are
 * unusable, sets a centred target that may overhang the monitor, while bounds stay the monitor.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <quillory/engine/mapping.hpp>

namespace quillory::mapping {
namespace {

using engine::Rect;

const Rect monitor{0, 0, 1920, 1080};

protocol::ActiveArea area(std::uint32_t wpx, std::uint32_t hpx, float wmm, float hmm) {
    return protocol::ActiveArea{wpx, hpx, wmm, hmm};
}

TEST(Mapping, StretchMapsEndsAndRoundsToNearestPixel) {
    const Mapping m = fit_area(monitor, area(1600, 2560, 100, 160), true);
    EXPECT_EQ(m.target, monitor);
    struct Case {
        std::uint16_t in;
        std::int32_t out;
    };
    // Full scale is 65535 over 1919 pixels: 17 × 1919 / 65535 ≈ 0.498 rounds to 0, 18 gives 0.527
    // and so 1, and 32768 gives 959.5 and so 960.
    for (const Case c : {Case{0, 0}, Case{65535, 1919}, Case{32768, 960}, Case{17, 0}, Case{18, 1}}) {
        EXPECT_EQ(map_point(m, c.in, 0).x, c.out) << c.in;
    }
    EXPECT_EQ(map_point(m, 0, 65535).y, 1079);
}

TEST(Mapping, FitExamples) {
    struct Case {
        const char* name;
        std::optional<protocol::ActiveArea> area;
        Rect target;
    };
    // A 1.6 ratio against the monitor's 1.78 keeps the width and grows the height to 1920 / 1.6 =
    // 1200, centred 60 rows above the top; the extreme ratio caps the width at 536870911.
    const std::vector<Case> cases{
        {"216 x 135 mm is taller than the monitor", area(0, 0, 216, 135), Rect{0, -60, 1920, 1200}},
        {"ratio 2.0 is wider", area(0, 0, 200, 100), Rect{-120, 0, 2160, 1080}},
        {"pixels when millimetres are 0", area(1600, 2560, 0, 0), Rect{0, -996, 1920, 3072}},  // 1920 / 0.625
        {"nothing usable", area(0, 0, 0, 0), monitor},
        {"no area", std::nullopt, monitor},
        {"extreme ratio", area(0, 0, 1e9f, 1), Rect{static_cast<std::int32_t>((1920 - 536870911LL) / 2), 0,
                                                   536870911, 1080}},
        {"non-finite millimetre ratio falls back to pixels", area(1920, 1080, std::numeric_limits<float>::infinity(), 1),
         monitor},
    };
    for (const auto& c : cases) {
        const Mapping m = fit_area(monitor, c.area, false);
        EXPECT_EQ(m.target, c.target) << c.name;
        EXPECT_EQ(m.bounds, monitor) << c.name;
    }
}

TEST(Mapping, KeepProportionsClampsTheOverhangOntoTheEdges) {
    const Mapping m = fit_area(monitor, area(0, 0, 216, 135), false);
    EXPECT_EQ(map_point(m, 0, 0), (ScreenPoint{0, 0}));
    // The top and bottom 60/1200 of the area land on rows 0 and 1079.
    EXPECT_EQ(map_point(m, 0, 60 * 65535 / 1200 - 100).y, 0);
    EXPECT_EQ(map_point(m, 65535, 65535), (ScreenPoint{1919, 1079}));
    // Mid-scale lands at -60 + 32768 × 1199 / 65535 ≈ 540, the monitor's middle row.
    EXPECT_EQ(map_point(m, 0, 32768).y, 540);
}

TEST(Mapping, OffsetMonitorsAndDegenerateSizes) {
    const Rect left_monitor{-1280, -200, 1280, 1024};
    const Mapping m = fit_area(left_monitor, std::nullopt, false);
    EXPECT_EQ(map_point(m, 0, 0), (ScreenPoint{-1280, -200}));
    // The far corner is the monitor's last pixel: -1280 + 1279 and -200 + 1023.
    EXPECT_EQ(map_point(m, 65535, 65535), (ScreenPoint{-1, 823}));

    // A monitor of zero height keeps its rectangle and maps every point to its origin.
    const Mapping thin = fit_area(Rect{50, 0, 1, 0}, area(0, 0, 100, 100), false);
    EXPECT_EQ(thin.target, (Rect{50, 0, 1, 0}));
    for (std::uint16_t x : {0, 30000, 65535}) EXPECT_EQ(map_point(thin, x, x), (ScreenPoint{50, 0}));
}

TEST(Mapping, CoordinatesSaturateAtTheEdgeOfTheRange) {
    const Rect far{std::numeric_limits<std::int32_t>::max() - 10, 0, 100, 100};
    const Mapping m = fit_area(far, std::nullopt, true);
    // INT_MAX - 10 + 99 would overflow, so the result stops at the int32 maximum.
    EXPECT_EQ(map_point(m, 65535, 0).x, std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace quillory::mapping
