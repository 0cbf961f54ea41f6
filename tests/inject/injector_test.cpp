/*
 * Runs the injector's thread against a recording backend and a clock moved by hand: the backend
 * writes each action it is given into a Journal shared with the test, and the injector reads its
 * time from the FakeClock through its config. Tests send pen commands through the injector's
 * sender, wait on the journal's condition variable for a count of actions, then compare the
 * journal's snapshot and the captured log. Timeout cases advance the clock and then nudge the loop
 * with a command, since the loop only looks at the clock when it wakes. Further cases cover
 * factory failures, the bounded sink, runs of refusals, the thread's name and a loop that ends by
 * an exception.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include <quillory/inject/injector.hpp>

#include "log_capture.hpp"
#include "thread_names.hpp"

namespace quillory::injector {
namespace {

using namespace std::chrono_literals;
using engine::InjectAction;
using engine::PenCommand;
using A = InjectAction;
using K = engine::PenEventKind;

// What a test backend saw, shared with the test after the thread owns the backend.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<InjectAction> actions;
    bool destroyed = false;
    std::set<std::size_t> failing;   // indexes of actions that fail
    bool throw_on_inject = false;

    // Waits up to ten seconds for at least n actions, returning false on timeout so the assertion
    // fails rather than the test hanging.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return actions.size() >= n; });
    }
    bool wait_destroyed() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return destroyed; });
    }
    std::vector<InjectAction> snapshot() {
        std::lock_guard lock(mutex);
        return actions;
    }
};

class RecordingBackend final : public Backend {
public:
    RecordingBackend(std::shared_ptr<Journal> j, bool pinch) : journal_(std::move(j)), pinch_(pinch) {}
    // Marking destruction under the journal's lock and notifying lets a test wait for the injector
    // to drop its backend.
    ~RecordingBackend() override {
        std::lock_guard lock(journal_->mutex);
        journal_->destroyed = true;
        journal_->changed.notify_all();
    }
    BackendResult inject(const InjectAction& action) override {
        std::lock_guard lock(journal_->mutex);
        // Throws before recording, so an action that threw never appears in the journal.
        if (journal_->throw_on_inject) throw std::runtime_error("broken backend");
        // The index is the action's position in the journal; a failing index is still recorded
        // before its error is returned, so refused actions show up in the snapshot.
        const std::size_t index = journal_->actions.size();
        journal_->actions.push_back(action);
        journal_->changed.notify_all();
        if (journal_->failing.contains(index)) return std::unexpected(BackendError{"refused " + std::to_string(index)});
        return {};
    }
    bool supports_pinch() const override { return pinch_; }

private:
    std::shared_ptr<Journal> journal_;
    bool pinch_;
};

// A monotonic clock the test moves by hand.
struct FakeClock {
    // Atomic because the injector's thread reads the time while the test moves it; it starts an
    // hour past Instant{}.
    std::atomic<std::int64_t> ns{3'600'000'000'000};
    Instant now() const { return Instant{} + std::chrono::nanoseconds(ns.load()); }
    void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

const engine::Rect screen{0, 0, 1920, 1080};
const protocol::Capabilities caps{true, true, true, true, true};

// The session's capabilities are all true; the test expects them back in the backend's
// ConfigurePen.
PenCommand session_start(SessionId id) { return PenCommand{PenCommand::SessionStart{id, {}, caps}}; }
PenCommand batch(std::uint32_t seq, std::uint8_t flags, std::uint16_t x = 0, SessionId id = 1) {
    protocol::PenSample s;
    s.flags = flags;
    s.x = x;
    // A sample with the tip flag gets pressure 1000, any other gets 0; each batch holds one
    // sample, for session 1 unless given.
    s.pressure = flags & protocol::PenSample::tip ? 1000 : 0;
    return PenCommand{PenCommand::PenBatch{id, seq, 0, {s}}};
}

class InjectorTest : public ::testing::Test {
protected:
    // The lambdas copy the shared pointers, so backend and clock keep the journal and clock alive
    // on the injector's thread; a failed start throws to fail the test.
    Injector start(bool pinch = false, mapping::Aspect aspect = mapping::Aspect::Stretch) {
        auto clock = clock_;
        auto j = journal;
        auto made = Injector::start(
            [j, pinch]() -> std::expected<std::unique_ptr<Backend>, BackendError> {
                return std::make_unique<RecordingBackend>(j, pinch);
            },
            screen, aspect, InjectorConfig{.now = [clock] { return clock->now(); }});
        if (!made) throw std::runtime_error(made.error().display());
        return std::move(*made);
    }
    void send(const Injector& injector, PenCommand c) {
        ASSERT_TRUE(injector.sender().send(InjectorCommand{InjectorCommand::Pen{std::move(c)}}));
    }
    // Wakes the loop without changing anything, so it looks at the clock again.
    void nudge(const Injector& injector) {
        // Restates the default screen with Stretch, which changes nothing for injectors started
        // with the default aspect, as every caller's is.
        ASSERT_TRUE(injector.sender().send(InjectorCommand{InjectorCommand::Display{screen, mapping::Aspect::Stretch}}));
    }
    // Keeps only pen events from `from` on, skipping ConfigurePen and pinch actions.
    static std::vector<K> pen_kinds(const std::vector<InjectAction>& actions, std::size_t from = 0) {
        std::vector<K> out;
        for (std::size_t i = from; i < actions.size(); ++i)
            if (const auto* p = std::get_if<A::Pen>(&actions[i].value)) out.push_back(p->event.kind);
        return out;
    }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
};

TEST_F(InjectorTest, FailingFactoryEndsTheStart) {
    const auto made = Injector::start(
        []() -> std::expected<std::unique_ptr<Backend>, BackendError> {
            return std::unexpected(BackendError{"CreateSyntheticPointerDevice: no"});
        },
        screen, mapping::Aspect::KeepProportions);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().display(), "pen backend: CreateSyntheticPointerDevice: no");
    // display() prefixes "pen backend: ", debug() shows the nested error form, and to_error() can
    // take further context in front.
    EXPECT_EQ(made.error().debug(), "Backend(BackendError(\"CreateSyntheticPointerDevice: no\"))");
    EXPECT_EQ(made.error().to_error().context("creating the synthetic pen").joined(),
              "creating the synthetic pen: pen backend: CreateSyntheticPointerDevice: no");
}

TEST_F(InjectorTest, AbnormalFactoryIsReportedAsPanicked) {
    std::vector<BackendFactory> factories;
    factories.push_back([]() -> std::expected<std::unique_ptr<Backend>, BackendError> {
        throw std::runtime_error("boom");
    });
    // A factory that succeeds with a null backend is reported the same way as one that throws.
    factories.push_back([]() -> std::expected<std::unique_ptr<Backend>, BackendError> { return nullptr; });
    for (auto& factory : factories) {
        const auto made = Injector::start(std::move(factory), screen, mapping::Aspect::KeepProportions);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().display(), "pen backend: backend factory panicked");
    }
}

TEST_F(InjectorTest, SilentPenIsReleasedOnceAfter250ms) {
    test::LogCapture log;
    {
        Injector injector = start();
        send(injector, session_start(1));
        send(injector, batch(1, protocol::PenSample::in_range | protocol::PenSample::tip));
        ASSERT_TRUE(journal->wait_for(3));  // ConfigurePen, Enter, Down

        // At 249 ms nothing is released; one more millisecond reaches 250 ms, which adds Up and
        // Leave for five actions.
        clock_->advance(249ms);
        nudge(injector);
        clock_->advance(1ms);
        nudge(injector);
        ASSERT_TRUE(journal->wait_for(5));
        // Ten more seconds of silence must not release the pen again: the log count stays at one.
        clock_->advance(10s);
        nudge(injector);
        std::move(injector).stop();
    }
    const auto actions = journal->snapshot();
    EXPECT_EQ(pen_kinds(actions), (std::vector<K>{K::Enter, K::Down, K::Up, K::Leave}));
    EXPECT_EQ(log.count("no pen data for 250 ms, released the pen"), 1u);
    EXPECT_NE(log.text().find("WARN quillory_inject::injector: no pen data"), std::string::npos) << log.text();
}

TEST_F(InjectorTest, PinchEndsAfter200msWithoutAStep) {
    Injector injector = start(true);
    send(injector, session_start(1));
    send(injector, PenCommand{PenCommand::Gesture{1, protocol::Zoom{1.5}}});
    ASSERT_TRUE(journal->wait_for(3));  // ConfigurePen, PinchStart, PinchMove
    // 200 ms after the last step the pinch ends, as the fourth action.
    clock_->advance(200ms);
    nudge(injector);
    ASSERT_TRUE(journal->wait_for(4));
    EXPECT_EQ(journal->snapshot()[3], (A{A::PinchEnd{}}));
}

TEST_F(InjectorTest, StopLiftsThePenAndDestroysTheBackend) {
    Injector injector = start();
    send(injector, session_start(1));
    send(injector, batch(1, protocol::PenSample::in_range | protocol::PenSample::tip));
    ASSERT_TRUE(journal->wait_for(3));
    // A copy of the sender kept past shutdown, to show sends after the end fail without harm.
    const InjectorSender kept = injector.sender();
    injector.shutdown();
    injector.shutdown();  // a second call returns at once
    EXPECT_TRUE(journal->wait_destroyed());
    EXPECT_EQ(pen_kinds(journal->snapshot()), (std::vector<K>{K::Enter, K::Down, K::Up, K::Leave}));
    // Commands after the end are dropped without complaint.
    EXPECT_FALSE(kept.send(InjectorCommand{InjectorCommand::Shutdown{}}));
    // A sink over the ended sender drops the command without throwing.
    sink_for(kept)(session_start(2));
}

TEST_F(InjectorTest, SinkForwardsPenCommands) {
    Injector injector = start();
    const InjectSink sink = sink_for(injector.sender());
    // The batch uses session 4 to match the session started; in range without the tip gives
    // ConfigurePen then Enter.
    sink(session_start(4));
    sink(batch(1, protocol::PenSample::in_range, 0, 4));
    ASSERT_TRUE(journal->wait_for(2));
    EXPECT_EQ(journal->snapshot()[0], (A{A::ConfigurePen{caps}}));
}

// A backend that stalls must not make the program grow: the sink stops
// queueing pen batches at the limit (one warning for the episode), while
// session changes still go.
TEST(InjectSink, PenBatchesWaitingForTheThreadAreBounded) {
    // Nothing reads the channel while sending, so every batch stays queued as a stalled backend
    // would leave them.
    test::LogCapture log("warn");
    auto [tx, rx] = make_channel<InjectorCommand>();
    const auto sink = sink_for(tx);
    for (std::uint32_t seq = 1; seq <= 3 * max_waiting_commands; ++seq) {
        sink(PenCommand{PenCommand::PenBatch{1, seq, 0, {}}});
    }
    sink(PenCommand{PenCommand::SessionEnd{1}});
    std::size_t batches = 0;
    bool ended = false;
    while (auto command = rx.try_recv()) {
        const auto& pen = std::get<InjectorCommand::Pen>(command->value).command;
        if (std::holds_alternative<PenCommand::PenBatch>(pen.value)) ++batches;
        // Holds for the last command received, which must be the SessionEnd sent past the limit.
        ended = std::holds_alternative<PenCommand::SessionEnd>(pen.value);
    }
    EXPECT_EQ(batches, max_waiting_commands);
    EXPECT_TRUE(ended) << "the session's end still went";
    EXPECT_EQ(log.count("the pen backend is falling behind: pen batches dropped"), 1u) << log.text();
    // Caught up: batches go again, and a later episode is told again.
    sink(PenCommand{PenCommand::PenBatch{1, 1, 0, {}}});
    EXPECT_TRUE(rx.try_recv());
}

TEST_F(InjectorTest, FailedActionIsLoggedAndTheRestStillInjected) {
    test::LogCapture log;
    // Index 1 is Enter, after ConfigurePen at 0; the refusal is logged once and Down, then Up and
    // Leave from stop, still reach the backend.
    journal->failing = {1};
    {
        Injector injector = start();
        send(injector, session_start(1));
        send(injector, batch(1, protocol::PenSample::in_range | protocol::PenSample::tip));
        ASSERT_TRUE(journal->wait_for(3));
        std::move(injector).stop();
    }
    EXPECT_EQ(pen_kinds(journal->snapshot()), (std::vector<K>{K::Enter, K::Down, K::Up, K::Leave}));
    EXPECT_EQ(log.count("WARN quillory_inject::injector: pen backend: refused 1"), 1u) << log.text();
}

// A locked desktop refuses every frame: one warning for the first refusal
// of a run, then one line with the count once the backend takes input again
// (or stops).
TEST_F(InjectorTest, ARunOfRefusalsLogsItsFirstAndItsCount) {
    test::LogCapture log;
    // Index 3 is the Move to 200 and 5 the Move to 400: refusals 1–3 give one warning and "3 …
    // refused in a row" once the Move at 4 is accepted; refusal 5 gives a warning and "1 …" once
    // stop's Up at 6 is accepted.
    journal->failing = {1, 2, 3, 5};
    {
        Injector injector = start();
        const auto tip = protocol::PenSample::in_range | protocol::PenSample::tip;
        send(injector, session_start(1));
        send(injector, batch(1, tip, 100));
        send(injector, batch(2, tip, 200));
        send(injector, batch(3, tip, 300));
        send(injector, batch(4, tip, 400));
        ASSERT_TRUE(journal->wait_for(6));
        std::move(injector).stop();
    }
    EXPECT_EQ(pen_kinds(journal->snapshot()), (std::vector<K>{K::Enter, K::Down, K::Move, K::Move, K::Move, K::Up, K::Leave}));
    EXPECT_EQ(log.count("WARN quillory_inject::injector: pen backend: refused 1"), 1u) << log.text();
    EXPECT_EQ(log.count("refused 2"), 0u) << log.text();
    EXPECT_EQ(log.count("refused 3"), 0u) << log.text();
    EXPECT_EQ(log.count("INFO quillory_inject::injector: pen backend: 3 action(s) refused in a row before the pen "
                        "backend accepted input again"),
              1u)
        << log.text();
    EXPECT_EQ(log.count("WARN quillory_inject::injector: pen backend: refused 5"), 1u) << log.text();
    EXPECT_EQ(log.count("pen backend: 1 action(s) refused in a row before the pen backend accepted input again"), 1u)
        << log.text();
}

TEST_F(InjectorTest, DisplayBeforeASessionMovesTheNextSessionsPen) {
    Injector injector = start();
    // A display set before any session applies to the next one: full-scale x 65535 lands at 299
    // rather than on the default screen's 1919.
    ASSERT_TRUE(injector.sender().send(
        InjectorCommand{InjectorCommand::Display{engine::Rect{100, 0, 200, 100}, mapping::Aspect::Stretch}}));
    send(injector, session_start(1));
    send(injector, batch(1, protocol::PenSample::in_range, 65535));
    ASSERT_TRUE(journal->wait_for(2));
    EXPECT_EQ(std::get<A::Pen>(journal->snapshot()[1].value).x, 299);
}

TEST_F(InjectorTest, TrackpadActionsAreLoggedBeforeTheSessionCheck) {
    test::LogCapture log;
    {
        Injector injector = start();
        // Session 9 was never started, so the action is logged but nothing reaches the backend.
        send(injector, PenCommand{PenCommand::Gesture{9, protocol::Action{"NEXT_APP", "tap"}}});
        std::move(injector).stop();
    }
    EXPECT_EQ(log.count("DEBUG quillory_inject::injector: trackpad action id=NEXT_APP state=tap"), 1u) << log.text();
    EXPECT_TRUE(journal->snapshot().empty());
}

TEST_F(InjectorTest, ThreadIsNamed) {
    Injector injector = start();
    const std::string full = "quillory-injector";
    const auto names = test::thread_names();
    // Linux keeps 15 characters, Windows the whole name.
    EXPECT_TRUE(std::ranges::any_of(names, [&](const std::string& name) {
        return name.size() >= 15 && full.starts_with(name);
    })) << ::testing::PrintToString(names);
}

TEST_F(InjectorTest, AbnormalEndOfTheLoopIsLoggedWhenJoined) {
    test::LogCapture log;
    {
        Injector injector = start();
        // Set after start, so ConfigurePen for the session throws; the loop ends, the backend is
        // destroyed, and joining in stop logs the error.
        journal->throw_on_inject = true;
        send(injector, session_start(1));
        ASSERT_TRUE(journal->wait_destroyed());
        std::move(injector).stop();
    }
    EXPECT_EQ(log.count("ERROR quillory_inject::injector: injector thread panicked"), 1u) << log.text();
}

}  // namespace
}  // namespace quillory::injector
