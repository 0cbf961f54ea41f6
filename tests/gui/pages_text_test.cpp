// What the pages compute before they draw: the pen settings in words, the
// pairing countdown, the drawing target's line, the help topics and the lines
// of the licence texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "gui/help_text.hpp"
#include "gui/licenses.hpp"
#include "gui/pages.hpp"

namespace quillory::test {
namespace {

using namespace std::chrono_literals;
using protocol::Crop;
using protocol::PenConfig;
using protocol::PressureCurve;

// Each row starts from a default-constructed PenConfig, applies its setter and compares
// pen_summary's text; the row name is streamed into the failure message, so a mismatch names its
// row. Taken together, the rows show the rules: defaults print nothing, crop and trackpad speed
// allow a small tolerance, and the speed appears only in trackpad mode.
TEST(PenSummary, NamesOnlyWhatDiffersFromTheDefaults) {
    const struct {
        const char* name;
        std::function<void(PenConfig&)> set;
        const char* expected;
    } cases[] = {
        {"nothing sent", [](PenConfig&) {}, ""},
        {"all at their defaults",
         [](PenConfig& p) {
             // Sets each field explicitly to a default value, so a pen that was sent with its
             // defaults must read the same as an untouched one: an empty summary.
             p.rotation = 0;
             p.crop = Crop{0, 0, 1, 1};
             p.pressure_curve = PressureCurve{};
             p.smoothing = 0;
         },
         ""},
        {"turned", [](PenConfig& p) { p.rotation = 270; }, "turned 270°"},
        {"a crop of 99.6 % is the whole screen", [](PenConfig& p) { p.crop = Crop{0.002f, 0, 0.998f, 1}; }, ""},
        {"cropped across", [](PenConfig& p) { p.crop = Crop{0.1f, 0, 0.9f, 1}; }, "area 80 × 100 %"},
        {"cropped down", [](PenConfig& p) { p.crop = Crop{0, 0.25f, 1, 0.75f}; }, "area 100 × 50 %"},
        {"smoothing", [](PenConfig& p) { p.smoothing = 0.3f; }, "smoothing 30 %"},
        {"curve moved", [](PenConfig& p) { p.pressure_curve = PressureCurve{0.2f, 0.25f, 0.75f, 0.75f, 1}; },
         "custom pressure"},
        {"maximum input lowered",
         [](PenConfig& p) { p.pressure_curve = PressureCurve{0.25f, 0.25f, 0.75f, 0.75f, 0.8f}; }, "custom pressure"},
        {"fingers draw, speed ignored",
         [](PenConfig& p) {
             // With fingers set to draw, the trackpad speed of 2 must not appear, because the
             // speed is printed only together with trackpad mode.
             p.fingers = "draw";
             p.trackpad_speed = 2;
         },
         "fingers draw"},
        {"trackpad at normal speed", [](PenConfig& p) { p.fingers = "trackpad"; }, "finger trackpad"},
        {"trackpad a hair faster",
         [](PenConfig& p) {
             p.fingers = "trackpad";
             // 1.005 lies inside the tolerance around the normal speed, so the text shows trackpad
             // mode with no speed suffix.
             p.trackpad_speed = 1.005f;
         },
         "finger trackpad"},
        {"trackpad faster",
         [](PenConfig& p) {
             // 1.25 is clearly off the normal speed, so it is printed with two decimals and a
             // multiplication sign.
             p.fingers = "trackpad";
             p.trackpad_speed = 1.25f;
         },
         "finger trackpad at 1.25×"},
        {"fingers off", [](PenConfig& p) { p.fingers = "off"; }, ""},
        {"everything, in order",
         [](PenConfig& p) {
             // Aggregate assignment in member order: rotation, crop, curve, smoothing, fingers,
             // speed. The expected text joins the parts in the same order with commas, and the 0.5
             // speed prints as 0.50×.
             p = {90, Crop{0.1f, 0, 0.9f, 1}, PressureCurve{0.1f, 0.3f, 0.7f, 0.9f, 1}, 0.5f, "trackpad", 0.5f};
         },
         "turned 90°, area 80 × 100 %, smoothing 50 %, custom pressure, finger trackpad at 0.50×"},
    };
    // A fresh PenConfig for each row keeps one row's setter from carrying over into the next.
    for (const auto& c : cases) {
        PenConfig pen;
        c.set(pen);
        EXPECT_EQ(pages::pen_summary(pen), c.expected) << c.name;
    }
}

// The text counts whole seconds rounded down (119.6 s reads 1:59, and 0.999 s reads 0:00). The bar
// fraction is the unrounded remainder over 120 s, and a negative remainder gives 0:00 and an empty
// bar.
TEST(PairingCountdown, WholeSecondsAndAFullBarAtTwoMinutes) {
    const auto now = std::chrono::steady_clock::now();
    const struct {
        std::chrono::nanoseconds left;
        const char* text;
        float fraction;
    } cases[] = {
        {120s, "valid for 2:00, one device", 1.0f},
        {119600ms, "valid for 1:59, one device", 119.6f / 120},
        {61s, "valid for 1:01, one device", 61.0f / 120},
        {999ms, "valid for 0:00, one device", 0.999f / 120},
        {-3s, "valid for 0:00, one device", 0.0f},  // expired, not yet closed by the service
    };
    for (const auto& c : cases) {
        // remaining takes an expiry and a now. A single fixed now keeps the numbers exact: now +
        // 61 s gives 61 s, which reads "1:01" with a fraction of 61/120 ≈ 0.508.
        const auto left = pages::remaining(now + c.left, now);
        EXPECT_EQ(pages::countdown_text(left), c.text);
        EXPECT_NEAR(pages::countdown_fraction(left), c.fraction, 1e-6f) << c.text;
    }
    // 150 s is longer than the two-minute window, so the fraction is clamped to 1 rather than
    // reaching 1.25.
    EXPECT_EQ(pages::countdown_fraction(pages::remaining(now + 150s, now)), 1.0f);
}

// Each row pairs the resolved MonitorTarget with the configured monitor name. No configured name,
// or no resolved name, gives "primary monitor" even when not_found is set. Only a named target
// that isn't found warns, and a found name without configuration gets the primary suffix.
TEST(DrawingTarget, FirstRuleThatApplies) {
    // Builds a MonitorTarget with just the two fields that drawing_target_text reads in these
    // rows.
    auto target = [](std::optional<std::string> name, bool not_found) {
        display::MonitorTarget t;
        t.name = std::move(name);
        t.not_found = not_found;
        return t;
    };
    const struct {
        display::MonitorTarget target;
        std::optional<std::string> monitor;
        const char* text;
        bool warning;
    } cases[] = {
        {target(std::nullopt, false), std::nullopt, "primary monitor", false},
        {target(std::nullopt, true), "DP-3", "primary monitor", false},
        {target("DP-3", true), "DP-3", "DP-3: the chosen monitor isn't connected", true},
        {target("DP-1", false), std::nullopt, "DP-1 (primary)", false},
        {target("All monitors", false), "all", "All monitors", false},
    };
    for (const auto& c : cases) {
        // Both the line and the warning flag are compared, because the same text could be drawn
        // plain or as a warning.
        const auto shown = pages::drawing_target_text(c.target, c.monitor);
        EXPECT_EQ(shown.text, c.text);
        EXPECT_EQ(shown.warning, c.warning) << c.text;
    }
}

// Splits at '\n' and removes a single '\r' directly before it. Only the empty piece after a final
// line feed is dropped: "one\n\n" keeps one empty line, and in "a\r\r\nb\r" the first '\r' and the
// trailing one stay.
TEST(LicenceLines, BreakAtLineFeedsWithoutATrailingEmptyLine) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(pages::licence_lines(""), Lines{});
    EXPECT_EQ(pages::licence_lines("one\ntwo\n"), (Lines{"one", "two"}));
    EXPECT_EQ(pages::licence_lines("one\r\n\r\ntwo"), (Lines{"one", "", "two"}));
    EXPECT_EQ(pages::licence_lines("one\n\n"), (Lines{"one", ""}));
    EXPECT_EQ(pages::licence_lines("a\r\r\nb\r"), (Lines{"a\r", "b\r"}));  // only the one before the line feed

    // The built-in texts: one row per line feed, the last row not empty.
    for (std::string_view text : {licenses::agreement(), licenses::notices()}) {
        const auto lines = pages::licence_lines(text);
        // The row count equals the number of '\n', which holds only if each built-in text ends
        // with a line feed and has nothing after it.
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
        ASSERT_FALSE(lines.empty());
        EXPECT_FALSE(lines.back().empty());
        // The first view starts at the input's own first byte, so the lines point into the text,
        // which has to outlive them.
        EXPECT_EQ(lines.front().data(), text.data());  // views into the text, nothing copied
    }
}

// Pins the topic titles in order, the bullet count per topic and the bullet prefix on every line.
// Bullet 1 of topic 3 is compared in full, which shows that the ** markup is kept in the stored
// text for the renderer.
TEST(HelpText, SixTopicsOfBullets) {
    const auto& topics = help::topics();
    std::vector<std::string_view> titles;
    std::vector<std::size_t> counts;
    for (const auto& topic : topics) {
        titles.push_back(topic.title);
        counts.push_back(topic.bullets.size());
        for (std::string_view bullet : topic.bullets) EXPECT_TRUE(bullet.starts_with("• ")) << bullet;
    }
    EXPECT_EQ(titles, (std::vector<std::string_view>{"The mobile device can't find or reach this PC", "Wi-Fi or USB?",
                                                     "USB connection isn't working",
                                                     "The pen moves but doesn't draw in an app", "Lag or jumpy lines",
                                                     "Safety"}));
    EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 3, 3, 2, 2}));
    EXPECT_EQ(topics[3].bullets[1],
              "• Krita: Settings > Configure Krita > Tablet settings > choose **Windows 8+ Pointer Input**.");
}

TEST(HelpText, MalformedTextIsRefused) {
    EXPECT_TRUE(help::parse("Title\n• one\n\nOther\r\n• two\r\n"));
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"• orphan\nTitle\n• one\n", "line 1: a bullet before the first title"},
        {"Title\n\nNext\n• one\n", "line 3: the topic \"Title\" has no bullets"},
        {"Title\n• one\nLast\n", "the topic \"Last\" has no bullets"},
    };
    for (const auto& c : cases) {
        const auto parsed = help::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().joined(), c.error);
    }
}

}  // namespace
}  // namespace quillory::test
