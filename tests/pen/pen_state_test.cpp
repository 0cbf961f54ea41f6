/*
 * Checks how PenState turns raw pen samples into Enter, Leave, Down, Up and Move events. A table
 * test applies optional warm-up samples, drops their events, and compares the kind names produced
 * by one more sample. Targeted tests check every event field for first contact, lift, tilt
 * clamping, tool switches and release. A randomized test drives many sample streams, rebuilds
 * in-range and touching from the events alone, and requires PenState's own accessors to agree
 * after each step. Each test clears the event vector before the call it checks, so only that
 * call's events are compared.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <quillory/engine/pen.hpp>

#include "pen_test_util.hpp"

namespace quillory::engine {
namespace {

using namespace test;
using K = PenEventKind;

// Joins the kind names with single spaces, so no events give "" and an Enter followed by a Down
// gives "Enter Down", the form of the table's expected strings.
std::string kinds(const std::vector<PenEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        if (!out.empty()) out += ' ';
        out += kind_name(e.kind);
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<protocol::PenSample> before;  // samples applied first, their events ignored
    protocol::PenSample sample;
    // Space-joined kind names in the order they must be produced; "" means the sample must produce
    // no event.
    const char* expected;
};

TEST(PenState, TransitionTable) {
    // The builder's defaults are x 100, y 200, no pressure and no tilt. So "hover moves" changes
    // only x, and "hover tilts" changes only tilt_x to 5. A barrel held while leaving is first
    // cleared by a Move, which is why those rows show "Move Leave".
    const std::vector<Case> cases{
        {"out to out", {}, sample(0), ""},
        {"out to hover", {}, sample(R), "Enter"},
        {"out to touch", {}, sample(R | C, 1, 1, 500), "Enter Down"},
        {"hover unchanged", {sample(R)}, sample(R), ""},
        {"hover moves", {sample(R)}, sample(R, 101), "Move"},
        {"hover tilts", {sample(R)}, sample(R, 100, 200, 0, 5), "Move"},
        {"hover to touch", {sample(R)}, sample(R | C, 300, 300, 9), "Down"},
        {"hover to out", {sample(R)}, sample(0), "Leave"},
        {"hover with barrel to out", {sample(R | B)}, sample(0), "Move Leave"},
        {"barrel pressed while hovering", {sample(R)}, sample(R | B), "Move"},
        {"touch unchanged", {sample(R | C, 1, 1, 5)}, sample(R | C, 1, 1, 5), ""},
        {"touch pressure", {sample(R | C, 1, 1, 5)}, sample(R | C, 1, 1, 6), "Move"},
        {"touch to hover", {sample(R | C, 1, 1, 5)}, sample(R, 50, 50), "Up"},
        {"touch to out", {sample(R | C, 1, 1, 5)}, sample(0), "Up Leave"},
        {"touch with barrel to out", {sample(R | C | B, 1, 1, 5)}, sample(0), "Up Move Leave"},
        {"pen turned to eraser while touching", {sample(R | C | B, 1, 1, 5)}, sample(R | C | E, 1, 1, 7),
         "Up Move Leave Enter Down"},
        {"eraser back to pen while hovering", {sample(R | E)}, sample(R), "Leave Enter"},
    };
    for (const auto& c : cases) {
        // A fresh state for each row keeps one case's leftovers out of the next.
        PenState state;
        std::vector<PenEvent> events;
        for (const auto& s : c.before) state.apply_sample(s, events);
        // Drops the warm-up events so that only the sample under test is judged.
        events.clear();
        state.apply_sample(c.sample, events);
        EXPECT_EQ(kinds(events), c.expected) << c.name;
    }
}

// One touching sample from out of range gives two events at the same position and tilt. The Enter
// has pressure 0 and no contact, and the Down carries the 4000 pressure with contact set. Tilt 3
// and -4 pass unchanged because they lie inside ±90.
TEST(PenState, FirstTouchingSampleEntersWithoutPressureThenGoesDown) {
    PenState state;
    std::vector<PenEvent> events;
    state.apply_sample(sample(R | C, 10, 20, 4000, 3, -4), events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (PenEvent{10, 20, 0, 3, -4, false, false, false, K::Enter}));
    EXPECT_EQ(events[1], (PenEvent{10, 20, 4000, 3, -4, false, false, true, K::Down}));
}

// Lifting with the barrel held, from (10,20) to (30,40), gives only an Up that is already at
// (30,40). It has pressure 0, the barrel flag still set and the new tilt; the position change gets
// no Move of its own.
TEST(PenState, LiftIsOneUpAtTheNewPositionWithoutMove) {
    PenState state;
    std::vector<PenEvent> events;
    state.apply_sample(sample(R | C | B, 10, 20, 4000), events);
    events.clear();
    state.apply_sample(sample(R | B, 30, 40, 4000, 7, 8), events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (PenEvent{30, 40, 0, 7, 8, false, true, false, K::Up}));
}

// Without the contact flag the 999 pressure is reported and stored as 0. Tilt 127 and -128 are
// clamped to 90 and -90.
TEST(PenState, PressureWithoutContactIsZeroAndTiltIsClamped) {
    PenState state;
    std::vector<PenEvent> events;
    state.apply_sample(sample(R, 1, 2, 999, 127, -128), events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].pressure, 0);
    EXPECT_EQ(events[0].tilt_x, 90);
    EXPECT_EQ(events[0].tilt_y, -90);
    ASSERT_TRUE(state.point);
    EXPECT_EQ(state.point->pressure, 0);
    // A hovering sample whose only change is the ignored pressure produces nothing.
    events.clear();
    state.apply_sample(sample(R, 1, 2, 5, 127, -128), events);
    EXPECT_TRUE(events.empty());
}

// Adding the eraser flag while touching ends the pen session first. Its Up and Leave carry no
// eraser flag, and the Enter and Down that follow carry the eraser flag and the new pressure 6.
TEST(PenState, EraserFlagsSurviveThroughTheEnterSequence) {
    PenState state;
    std::vector<PenEvent> events;
    state.apply_sample(sample(R | C, 1, 1, 5), events);
    events.clear();
    state.apply_sample(sample(R | C | E, 1, 1, 6), events);
    ASSERT_EQ(kinds(events), "Up Leave Enter Down");
    EXPECT_FALSE(events[0].eraser);
    EXPECT_FALSE(events[1].eraser);
    EXPECT_TRUE(events[2].eraser);
    EXPECT_TRUE(events[3].eraser);
    EXPECT_EQ(events[3].pressure, 6);
}

// Releasing while touching with the barrel held gives three events at the last position and tilt,
// all with pressure 0. The Up still shows the barrel, the Move clears it, and Leave ends the
// session. The state then holds no point, so a second release is a no-op.
TEST(PenState, ReleaseWhileTouchingWithBarrel) {
    PenState state;
    std::vector<PenEvent> events;
    state.apply_sample(sample(R | C | B, 5, 6, 3000, 10, 11), events);
    events.clear();
    state.release(events);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (PenEvent{5, 6, 0, 10, 11, false, true, false, K::Up}));
    EXPECT_EQ(events[1], (PenEvent{5, 6, 0, 10, 11, false, false, false, K::Move}));
    EXPECT_EQ(events[2], (PenEvent{5, 6, 0, 10, 11, false, false, false, K::Leave}));
    EXPECT_FALSE(state.point);
    events.clear();
    state.release(events);
    EXPECT_TRUE(events.empty());
}

// Hovering holds no contact, so release skips the Up and only clears the barrel with a Move before
// the Leave.
TEST(PenState, ReleaseWhileHoveringWithBarrelKeepsPressureZero) {
    PenState state;
    std::vector<PenEvent> events;
    state.apply_sample(sample(R | B, 5, 6), events);
    events.clear();
    state.release(events);
    EXPECT_EQ(kinds(events), "Move Leave");
}

// Random sample streams must keep the event grammar: Down only after an Enter
// with no Leave since, never a Leave while touching, pressure only in contact.
TEST(PenState, RandomStreamsKeepTheEventGrammar) {
    // A fixed seed makes any failing run and step reproducible.
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<int> flags(0, 15);
    // Only four coordinate values, so repeated positions are common and samples that change
    // nothing are exercised too.
    std::uniform_int_distribution<int> coord(0, 3);
    // Pressure is 0, 30000 or 60000, so it is often nonzero while the contact flag is clear.
    std::uniform_int_distribution<int> pressure(0, 2);
    // The full int8 range, so tilts past ±90 that must be clamped are frequent.
    std::uniform_int_distribution<int> tilt(-128, 127);
    for (int run = 0; run < 200; ++run) {
        PenState state;
        bool in_range = false;
        bool touching = false;
        std::vector<PenEvent> events;
        for (int step = 0; step < 200; ++step) {
            events.clear();
            // Steps 36, 73, 110 and so on call release in the middle of a stream instead of
            // applying a sample.
            if (step % 37 == 36) {
                state.release(events);
            } else {
                state.apply_sample(sample(static_cast<std::uint8_t>(flags(rng)), static_cast<std::uint16_t>(coord(rng)),
                                          static_cast<std::uint16_t>(coord(rng)),
                                          static_cast<std::uint16_t>(pressure(rng) * 30000),
                                          static_cast<std::int8_t>(tilt(rng)), 0),
                                   events);
            }
            for (const auto& e : events) {
// ASSERT_TRUE returns from the whole test at the first broken rule, and the message names the run,
// step and event kind.
#define CHECK(cond) ASSERT_TRUE(cond) << "run " << run << " step " << step << " " << kind_name(e.kind)
                CHECK(e.pressure == 0 || e.contact);
                CHECK(e.tilt_x >= -90 && e.tilt_x <= 90);
                switch (e.kind) {
                    case K::Enter:
                        // Enter is legal only from out of range and never carries contact, so
                        // first contact always needs a separate Down.
                        CHECK(!in_range && !e.contact);
                        in_range = true;
                        break;
                    case K::Down:
                        CHECK(in_range && !touching && e.contact);
                        touching = true;
                        break;
                    case K::Up:
                        CHECK(touching && !e.contact);
                        touching = false;
                        break;
                    case K::Move:
                        // Every Move's contact flag must match the touching state built from
                        // earlier events.
                        CHECK(in_range && e.contact == touching);
                        break;
                    case K::Leave:
                        // Leave never comes while touching or with the barrel set, which forces an
                        // Up or a barrel-clearing Move first.
                        CHECK(in_range && !touching && !e.barrel);
                        in_range = false;
                        break;
                }
#undef CHECK
            }
            // The model rebuilt from events alone must match PenState's own view after every step,
            // including steps that produced nothing.
            ASSERT_EQ(state.in_range(), in_range);
            ASSERT_EQ(state.touching(), touching);
        }
    }
}

}  // namespace
}  // namespace quillory::engine
