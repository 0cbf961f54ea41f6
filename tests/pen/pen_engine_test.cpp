/*
 * Drives PenEngine through handle_command and tick with a clock that the fixture moves by hand,
 * and checks the injected actions. Batches, gestures, area updates and session ends are ignored
 * unless they name the current session, and batches are also ignored unless their sequence number
 * is ahead of the last one. 250 ms without an accepted batch releases the pen once, and 200 ms
 * after a zoom ends a pinch. A new session releases the pen, the middle button and any pinch under
 * the old mapping before it configures the pen.
 */
#include <gtest/gtest.h>

#include <vector>

#include <quillory/engine/pen_engine.hpp>

#include "pen_test_util.hpp"

namespace quillory::engine {
namespace {

using namespace test;
using namespace std::chrono_literals;
using A = InjectAction;
using Actions = std::vector<InjectAction>;
using K = PenEventKind;

const Rect screen{0, 0, 1920, 1080};
const protocol::Capabilities caps{true, true, true, true, false};
const protocol::ActiveArea area{1600, 2560, 0, 0};

struct Options {
    bool stretch = true;
    bool pinch = false;
};

class PenEngineTest : public ::testing::Test {
protected:
    void make(Options o) { engine = PenEngine(screen, o.stretch, o.pinch); }

    // Every command is stamped with the fixture's current t, so tests advance t before sending a
    // command in order to move the engine's clock.
    Actions handle(PenCommand::Variant c) {
        Actions out;
        engine.handle_command(PenCommand{std::move(c)}, t, out);
        return out;
    }
    Actions start(SessionId id, protocol::Capabilities c = caps) {
        return handle(PenCommand::SessionStart{id, area, c});
    }
    Actions batch(std::uint32_t seq, std::vector<protocol::PenSample> samples, SessionId id = 1) {
        return handle(PenCommand::PenBatch{id, seq, 0, std::move(samples)});
    }
    Actions gesture(Gesture g, SessionId id = 1) { return handle(PenCommand::Gesture{id, std::move(g)}); }
    // The flag tells whether this tick released the pen; a pinch ended by time returns false, with
    // PinchEnd in the actions.
    std::pair<bool, Actions> tick() {
        Actions out;
        const bool released = engine.tick(t, out);
        return {released, out};
    }

    // Keeps only the pen event kinds, in order, and drops pinch, button and configure actions, so
    // tests can check the pen part of a mixed list.
    static std::vector<K> pen_kinds(const Actions& actions) {
        std::vector<K> out;
        for (const auto& a : actions)
            if (const auto* p = std::get_if<A::Pen>(&a.value)) out.push_back(p->event.kind);
        return out;
    }

    PenEngine engine{screen, true, false};
    Instant t = Instant{} + 1h;
};

TEST_F(PenEngineTest, OtherSessionsCommandsChangeNothing) {
    EXPECT_TRUE(batch(1, {sample(R)}).empty());  // no session yet
    start(1);
    batch(5, {sample(R | C, 0, 0, 100)});
    // Session 0 and a foreign id are both ignored: no batch, gesture, area change or end touches
    // session 1's state.
    for (SessionId other : {0u, 2u}) {
        EXPECT_TRUE(batch(9, {sample(0)}, other).empty());
        EXPECT_TRUE(gesture(protocol::Scroll{0, 5}, other).empty());
        EXPECT_TRUE(handle(PenCommand::AreaUpdate{other, protocol::ActiveArea{1, 1, 1, 1}}).empty());
        EXPECT_TRUE(handle(PenCommand::SessionEnd{other}).empty());
    }
    EXPECT_EQ(engine.session(), 1u);
    EXPECT_EQ(engine.pen_state().last_seq, 5u);
    EXPECT_TRUE(engine.pen_state().touching());
    EXPECT_EQ(engine.area(), area);
}

TEST_F(PenEngineTest, SequenceNumbers) {
    struct Case {
        const char* name;
        std::uint32_t last;
        std::uint32_t next;
        bool accepted;
    };
    // Numbers compare by wrap-around distance, and up to 2^31 - 1 ahead counts as newer. So
    // 4294967295 → 0 is accepted, while 2^31 ahead counts as older. A refused batch leaves
    // last_seq and last_time as they were.
    const std::vector<Case> cases{
        {"newer", 10, 11, true},
        {"same", 10, 10, false},
        {"older", 10, 9, false},
        {"wraps to 0", 4294967295u, 0, true},
        {"2^31 - 1 ahead", 0, 2147483647u, true},
        {"2^31 ahead counts as older", 0, 2147483648u, false},
    };
    for (const auto& c : cases) {
        make({});
        start(1);
        batch(c.last, {sample(R, 1)});
        const Instant accepted_at = t;
        t += 100ms;
        const Actions out = batch(c.next, {sample(R, 2)});
        EXPECT_EQ(!out.empty(), c.accepted) << c.name;
        EXPECT_EQ(engine.pen_state().last_seq, c.accepted ? c.next : c.last) << c.name;
        EXPECT_EQ(engine.pen_state().last_time, c.accepted ? t : accepted_at) << c.name;
    }
}

TEST_F(PenEngineTest, StaleBatchDoesNotKeepThePenAlive) {
    start(1);
    batch(7, {sample(R | C, 0, 0, 10)});
    t += 200ms;
    // The repeat of 7 is refused, so it does not restart the timer, and 250 ms after the accepted
    // batch the tick releases the pen.
    EXPECT_TRUE(batch(7, {sample(R | C, 0, 0, 10)}).empty());
    t += 50ms;
    const auto [released, out] = tick();
    EXPECT_TRUE(released);
    EXPECT_EQ(pen_kinds(out), (std::vector<K>{K::Up, K::Leave}));
}

TEST_F(PenEngineTest, EmptyBatchRestartsTheTimer) {
    start(1);
    batch(1, {sample(R)});
    t += 200ms;
    // An empty batch with a new number emits nothing, yet it pushes the deadline to 250 ms from
    // now.
    EXPECT_TRUE(batch(2, {}).empty());
    EXPECT_EQ(engine.next_deadline(), t + 250ms);
    t += 100ms;
    EXPECT_FALSE(tick().first);
}

TEST_F(PenEngineTest, SilenceReleasesOnce) {
    start(1);
    EXPECT_FALSE(engine.next_deadline());
    batch(1, {sample(R | C | B, 0, 0, 10)});
    EXPECT_EQ(engine.next_deadline(), t + 250ms);
    t += 249ms;
    // One millisecond short of 250 nothing happens. At 250 the release comes, after which no
    // deadline is set, so later ticks stay silent.
    EXPECT_EQ(tick(), (std::pair<bool, Actions>{false, {}}));
    t += 1ms;
    const auto [released, out] = tick();
    EXPECT_TRUE(released);
    EXPECT_EQ(pen_kinds(out), (std::vector<K>{K::Up, K::Move, K::Leave}));
    EXPECT_FALSE(engine.next_deadline());
    t += 1s;
    EXPECT_EQ(tick(), (std::pair<bool, Actions>{false, {}}));
}

TEST_F(PenEngineTest, SessionStartWhileTouchingReleasesEverythingThenConfigures) {
    make({.pinch = true});
    start(1);
    batch(1, {sample(R | C | B, 65535, 0, 10)});
    gesture(protocol::Action{"MIDDLE_CLICK", "down"});
    gesture(protocol::Scroll{0, 0.5});
    const Actions out = start(2);
    // Three pen events, the middle button's release and the configure come out; the held scroll
    // fraction of 0.5 is cleared, not sent.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(pen_kinds(out), (std::vector<K>{K::Up, K::Move, K::Leave}));
    EXPECT_EQ(std::get<A::Pen>(out[0].value).x, 1919);  // placed with the old mapping
    EXPECT_EQ(out[3], (A{A::MiddleButton{false}}));
    EXPECT_EQ(out[4], (A{A::ConfigurePen{caps}}));
    EXPECT_EQ(engine.gesture_state().scroll_y, 0);
    EXPECT_FALSE(engine.pen_state().last_seq);
    // The first batch of the new session is accepted whatever its number.
    EXPECT_FALSE(batch(0, {sample(R)}, 2).empty());
}

TEST_F(PenEngineTest, SessionStartWhilePinchingEndsThePinch) {
    make({.pinch = true});
    start(1);
    gesture(protocol::Zoom{1.5});
    EXPECT_EQ(start(2), (Actions{{A::PinchEnd{}}, {A::ConfigurePen{caps}}}));
}

TEST_F(PenEngineTest, RepeatedSessionStartKeepsThePen) {
    EXPECT_EQ(start(1), (Actions{{A::ConfigurePen{caps}}}));
    batch(3, {sample(R | C, 0, 0, 5)});
    // The same id with the same capabilities emits nothing and keeps the pen touching; changed
    // capabilities only reconfigure the pen.
    EXPECT_TRUE(start(1).empty());
    EXPECT_EQ(engine.pen_state().last_seq, 3u);
    EXPECT_TRUE(engine.pen_state().touching());
    protocol::Capabilities changed = caps;
    changed.tilt = false;
    EXPECT_EQ(start(1, changed), (Actions{{A::ConfigurePen{changed}}}));
    EXPECT_TRUE(engine.pen_state().touching());
}

TEST_F(PenEngineTest, SessionEndReleasesAndForgetsTheSession) {
    start(1);
    batch(1, {sample(R)});
    // A hovering pen needs only Leave, and the sequence number survives even though the session is
    // gone.
    EXPECT_EQ(pen_kinds(handle(PenCommand::SessionEnd{1})), (std::vector<K>{K::Leave}));
    EXPECT_FALSE(engine.session());
    EXPECT_EQ(engine.pen_state().last_seq, 1u);
}

TEST_F(PenEngineTest, PenEventsEndAPinchFirst) {
    make({.pinch = true});
    start(1);
    gesture(protocol::Zoom{1.2});
    // An empty batch carries no pen events, so the pinch goes on; the first event ends it, ahead
    // of Enter.
    EXPECT_TRUE(batch(1, {}).empty());  // no events: the pinch goes on
    EXPECT_TRUE(engine.gesture_state().pinch_active());
    const Actions out = batch(2, {sample(R)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (A{A::PinchEnd{}}));
    EXPECT_EQ(pen_kinds(out), (std::vector<K>{K::Enter}));
}

TEST_F(PenEngineTest, PinchEndsAfter200ms) {
    make({.pinch = true});
    start(1);
    gesture(protocol::Zoom{1.2});
    EXPECT_EQ(engine.next_deadline(), t + 200ms);
    t += 199ms;
    EXPECT_TRUE(tick().second.empty());
    t += 1ms;
    EXPECT_EQ(tick(), (std::pair<bool, Actions>{false, {{A::PinchEnd{}}}}));
    EXPECT_FALSE(engine.next_deadline());
}

TEST_F(PenEngineTest, ZoomWhileHoveringLeavesFirstWhileTouchingUsesCtrlWheel) {
    make({.pinch = true});
    start(1);
    batch(1, {sample(R)});
    // A hovering pen leaves before the pinch starts. Once the pen touches, zoom falls back to
    // Ctrl+wheel even with pinching allowed.
    const Actions hover = gesture(protocol::Zoom{1.5});
    ASSERT_EQ(hover.size(), 3u);
    EXPECT_EQ(pen_kinds(hover), (std::vector<K>{K::Leave}));
    EXPECT_EQ(hover[1], (A{A::PinchStart{300}}));
    EXPECT_EQ(hover[2], (A{A::PinchMove{450}}));

    batch(2, {sample(R | C, 0, 0, 10)});
    EXPECT_EQ(gesture(protocol::Zoom{1.1}), (Actions{{A::CtrlWheel{120}}}));
}

TEST_F(PenEngineTest, NoPinchWithoutATouchDevice) {
    start(1);
    EXPECT_EQ(gesture(protocol::Zoom{1.1}), (Actions{{A::CtrlWheel{120}}}));
}

TEST_F(PenEngineTest, DisplayChangeWithoutSessionAppliesToTheNextOne) {
    // Without a session, the display is stored for the next one, so 65535 maps to 100 + 199 = 299.
    engine.set_display(Rect{100, 0, 200, 100}, true);
    start(1);
    const Actions out = batch(1, {sample(R, 65535, 0)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<A::Pen>(out[0].value).x, 299);
    // Keeping proportions with a tall area: the target grows taller than the monitor.
    engine.set_display(screen, false);
    // A 1600 × 2560 area has ratio 0.625, so the height becomes 1920 / 0.625 = 3072, centred (3072
    // - 1080) / 2 = 996 rows above the top.
    EXPECT_EQ(engine.current_mapping().target, (Rect{0, -996, 1920, 3072}));
}

}  // namespace
}  // namespace quillory::engine
