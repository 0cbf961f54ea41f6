/*
 * Checks how GestureState turns scroll, zoom and named-action gestures into InjectAction lists. It
 * carries fractional wheel and Ctrl+wheel steps between calls, runs a pinch through start, move
 * and end with its spread, fires shortcuts, and keeps a middle button held across calls. Each call
 * passes a time and a flag that allows pinching, and the tests then read the state's public fields
 * to see what it carries forward.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <quillory/engine/gesture.hpp>

namespace quillory::engine {
namespace {

using A = InjectAction;
using Actions = std::vector<InjectAction>;

// Every call that names no time uses this default-constructed instant; only PinchSequence varies
// it, to see pinch_time follow the latest zoom.
const Instant t0{};

protocol::Action action(const char* id, const char* state) { return protocol::Action{id, state}; }

class Gestures : public ::testing::Test {
protected:
    // Runs one gesture against the fixture's shared state, so calls within a test build on each
    // other; pinching stays off unless asked for.
    Actions apply(Gesture g, bool pinch = false, Instant now = t0) {
        Actions out;
        state.apply(std::move(g), now, pinch, out);
        return out;
    }
    GestureState state;
};

TEST_F(Gestures, ScrollCarriesFractions) {
    EXPECT_TRUE(apply(protocol::Scroll{0, 0.4}).empty());
    EXPECT_TRUE(apply(protocol::Scroll{0, 0.4}).empty());
    // 0.4 + 0.4 + 0.4 = 1.2 sends one whole step and leaves 0.2. Below, -1.5 sends -1 and keeps
    // -0.5, so the fraction is cut toward zero, not rounded.
    EXPECT_EQ(apply(protocol::Scroll{0, 0.4}), (Actions{{A::Wheel{0, 1}}}));
    EXPECT_NEAR(state.scroll_y, 0.2, 1e-9);

    EXPECT_EQ(apply(protocol::Scroll{-1.5, 0}), (Actions{{A::Wheel{-1, 0}}}));
    EXPECT_NEAR(state.scroll_x, -0.5, 1e-12);
}

TEST_F(Gestures, ScrollClampsAndIgnoresNonFinite) {
    // 1e9 is cut to 6000 and the NaN axis sends nothing. The infinite x below is dropped too,
    // which leaves scroll_x at 0 instead of carrying a non-finite value.
    EXPECT_EQ(apply(protocol::Scroll{1e9, std::numeric_limits<double>::quiet_NaN()}), (Actions{{A::Wheel{6000, 0}}}));
    EXPECT_EQ(apply(protocol::Scroll{-std::numeric_limits<double>::infinity(), -1e300}),
              (Actions{{A::Wheel{0, -6000}}}));
    EXPECT_EQ(state.scroll_x, 0);
}

TEST_F(Gestures, CtrlWheelRemainders) {
    struct Step {
        double factor;
        std::int32_t delta;  // 0: no action
        double remainder;
    };
    // The expected values fit 120 per factor of 1.1 on a log scale. 1.05 gives 120 × ln 1.05 / ln
    // 1.1 ≈ 61.43, too little to send, and a second 1.05 reaches 122.86, sending 120 and keeping
    // 2.86. A factor of 100 sends only 1200 and keeps no remainder, so the clamped excess is
    // dropped.
    const std::vector<std::vector<Step>> sequences{
        {{1.1, 120, 0}},
        {{1.05, 0, 61.43}, {1.05, 120, 2.86}},
        {{0.5, -840, -32.70}},
        {{100, 1200, 0}},
        {{0.9, -120, -12.65}},
    };
    for (const auto& seq : sequences) {
        GestureState s;
        for (const auto& step : seq) {
            Actions out;
            s.apply(protocol::Zoom{step.factor}, t0, false, out);
            if (step.delta == 0) {
                EXPECT_TRUE(out.empty()) << step.factor;
            } else {
                EXPECT_EQ(out, (Actions{{A::CtrlWheel{step.delta}}})) << step.factor;
            }
            EXPECT_NEAR(s.zoom_remainder, step.remainder, 0.01) << step.factor;
        }
    }
}

TEST_F(Gestures, InvalidZoomFactorsDoNothingEvenDuringAPinch) {
    ASSERT_FALSE(apply(protocol::Zoom{1.5}, true).empty());
    // Zero, negative and non-finite factors emit nothing, whether pinching is allowed or not, and
    // the pinch begun above keeps running.
    for (double f : {0.0, -2.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_TRUE(apply(protocol::Zoom{f}, true).empty()) << f;
        EXPECT_TRUE(apply(protocol::Zoom{f}, false).empty()) << f;
        EXPECT_TRUE(state.pinch_active());
    }
}

TEST_F(Gestures, PinchSequence) {
    const Instant t1 = t0 + std::chrono::milliseconds(10);
    // A pinch opens at spread 300, and the first zoom moves it to 300 × 1.5 = 450.
    EXPECT_EQ(apply(protocol::Zoom{1.5}, true, t0), (Actions{{A::PinchStart{300}}, {A::PinchMove{450}}}));
    EXPECT_EQ(state.pinch_time, t0);
    EXPECT_EQ(apply(protocol::Zoom{3.0}, true, t1), (Actions{{A::PinchMove{900}}}));
    EXPECT_EQ(state.pinch_time, t1);
    // A 2.0 zoom from 900 ends the pinch and opens a new one at 300, which then moves to 600.
    EXPECT_EQ(apply(protocol::Zoom{2.0}, true),
              (Actions{{A::PinchEnd{}}, {A::PinchStart{300}}, {A::PinchMove{600}}}));
    EXPECT_EQ(state.pinch_spread, 600);
    // Shrinking below 60 restarts too: 300 * 0.5^3 = 37.5.
    GestureState s;
    Actions out;
    for (int i = 0; i < 3; ++i) s.apply(protocol::Zoom{0.5}, t0, true, out);
    EXPECT_EQ(out, (Actions{{A::PinchStart{300}},
                            {A::PinchMove{150}},
                            {A::PinchMove{75}},
                            {A::PinchEnd{}},
                            {A::PinchStart{300}},
                            {A::PinchMove{150}}}));
}

TEST_F(Gestures, OtherGesturesEndAPinchFirst) {
    apply(protocol::Zoom{1.5}, true);
    EXPECT_EQ(apply(protocol::Scroll{0, 2}), (Actions{{A::PinchEnd{}}, {A::Wheel{0, 2}}}));
    EXPECT_FALSE(state.pinch_active());
    apply(protocol::Zoom{1.5}, true);
    EXPECT_EQ(apply(action("NEXT_APP", "tap")), (Actions{{A::PinchEnd{}}, {A::Shortcut{Shortcut::NextApp}}}));
    // A zoom that may not pinch ends the pinch and goes to Ctrl+wheel.
    apply(protocol::Zoom{1.5}, true);
    EXPECT_EQ(apply(protocol::Zoom{1.1}, false), (Actions{{A::PinchEnd{}}, {A::CtrlWheel{120}}}));
}

TEST_F(Gestures, Shortcuts) {
    struct Case {
        const char* id;
        const char* state;
        Actions expected;
    };
    // Only tap and down fire a shortcut. Up, lower-case ids, upper-case states and unknown ids
    // emit nothing.
    const std::vector<Case> cases{
        {"TASK_VIEW", "tap", {{A::Shortcut{Shortcut::TaskView}}}},
        {"TASK_VIEW", "down", {{A::Shortcut{Shortcut::TaskView}}}},
        {"TASK_VIEW", "up", {}},
        {"SHOW_DESKTOP", "tap", {{A::Shortcut{Shortcut::ShowDesktop}}}},
        {"PREVIOUS_APP", "down", {{A::Shortcut{Shortcut::PreviousApp}}}},
        {"NEXT_APP", "tap", {{A::Shortcut{Shortcut::NextApp}}}},
        {"task_view", "tap", {}},
        {"NEXT_APP", "TAP", {}},
        {"UNKNOWN", "tap", {}},
    };
    for (const auto& c : cases) {
        GestureState s;
        Actions out;
        s.apply(action(c.id, c.state), t0, false, out);
        EXPECT_EQ(out, c.expected) << c.id << " " << c.state;
    }
}

TEST_F(Gestures, MiddleButton) {
    // The button is pressed once however many downs arrive. A tap releases it when held and clicks
    // it when not, and up or an unknown state does nothing while it is released.
    EXPECT_EQ(apply(action("MIDDLE_CLICK", "down")), (Actions{{A::MiddleButton{true}}}));
    EXPECT_TRUE(apply(action("MIDDLE_CLICK", "down")).empty());
    EXPECT_EQ(apply(action("MIDDLE_CLICK", "tap")), (Actions{{A::MiddleButton{false}}}));
    EXPECT_FALSE(state.middle_down);
    EXPECT_TRUE(apply(action("MIDDLE_CLICK", "up")).empty());
    EXPECT_EQ(apply(action("MIDDLE_CLICK", "tap")), (Actions{{A::MiddleButton{true}}, {A::MiddleButton{false}}}));
    apply(action("MIDDLE_CLICK", "down"));
    EXPECT_EQ(apply(action("MIDDLE_CLICK", "up")), (Actions{{A::MiddleButton{false}}}));
    EXPECT_TRUE(apply(action("MIDDLE_CLICK", "hold")).empty());
}

}  // namespace
}  // namespace quillory::engine
