/*
 * Checks the logging backend through captured log output. Every action is accepted, and only pen
 * actions raise the frame count. Non-move pen events and most other actions log at DEBUG, while
 * pen moves, wheel steps and pinch moves log at TRACE. The last test runs the backend behind a
 * started injector and expects a zoom gesture to come out as one ctrl+wheel step instead of a
 * pinch.
 */
#include <gtest/gtest.h>

#include <quillory/inject/log_backend.hpp>

#include "log_capture.hpp"

namespace quillory::log_backend {
namespace {

using engine::InjectAction;
using A = InjectAction;
using K = engine::PenEventKind;

// Builds a pen action at column x with the row fixed at 7, which is why every expected line reads
// y=7.
A pen(K kind, std::int32_t x, std::uint16_t pressure = 0) {
    engine::PenEvent e;
    e.kind = kind;
    e.pressure = pressure;
    return A{A::Pen{e, x, 7}};
}

TEST(LogBackend, StrokeCountsFramesAndLogsMovesAtTrace) {
    test::LogCapture log;
    LogBackend backend;
    // The log backend reports no pinch support, which the zoom test below relies on to get a
    // ctrl+wheel instead of a pinch.
    EXPECT_FALSE(backend.supports_pinch());
    for (const auto& a : {pen(K::Enter, 1), pen(K::Down, 2, 500), pen(K::Move, 3, 600), pen(K::Move, 4, 700),
                          pen(K::Move, 5, 800), pen(K::Up, 6), pen(K::Leave, 7)}) {
        EXPECT_TRUE(backend.inject(a));
    }
    // Moves count as frames too, so seven pen actions give 7, and the Up line, the sixth action,
    // shows frames=6.
    EXPECT_EQ(backend.frames(), 7u);
    const std::string text = log.text();
    const char* expected[] = {
        "DEBUG quillory_inject::log_backend: pen kind=Enter x=1 y=7 frames=1",
        "DEBUG quillory_inject::log_backend: pen kind=Down x=2 y=7 frames=2",
        "TRACE quillory_inject::log_backend: pen move x=3 y=7 pressure=600",
        "TRACE quillory_inject::log_backend: pen move x=5 y=7 pressure=800",
        "DEBUG quillory_inject::log_backend: pen kind=Up x=6 y=7 frames=6",
        "DEBUG quillory_inject::log_backend: pen kind=Leave x=7 y=7 frames=7",
    };
    // Each search starts where the previous line was found, so the lines must appear in this order
    // with anything allowed between them; the x=4 move is not required.
    std::size_t at = 0;
    for (const char* line : expected) {
        const auto found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
}

TEST(LogBackend, OtherActions) {
    test::LogCapture log;
    LogBackend backend;
    // The five flags fill pressure, tilt, hover, barrel_button and eraser in the order the
    // expected DEBUG line prints them.
    const protocol::Capabilities caps{true, false, true, false, true};
    for (const auto& a : std::vector<A>{{A::ConfigurePen{caps}},
                                        {A::Wheel{-1, 2}},
                                        {A::CtrlWheel{-240}},
                                        {A::MiddleButton{true}},
                                        {A::Shortcut{engine::Shortcut::PreviousApp}},
                                        {A::PinchStart{300}},
                                        {A::PinchMove{450}},
                                        {A::PinchEnd{}}}) {
        EXPECT_TRUE(backend.inject(a));
    }
    // None of these actions is a pen event, so the frame count stays 0.
    EXPECT_EQ(backend.frames(), 0u);
    std::string text = log.text();
    std::erase(text, '\r');  // Windows' lines end in "\r\n"
    // The trailing "\n" on the pinch end line requires that nothing follows it on that line, which
    // only holds once the '\r' has been erased.
    for (const char* line :
         {"DEBUG quillory_inject::log_backend: pen configured caps=Capabilities { pressure: true, tilt: false, hover: "
          "true, barrel_button: false, eraser: true }",
          "TRACE quillory_inject::log_backend: wheel dx=-1 dy=2",
          "DEBUG quillory_inject::log_backend: ctrl + wheel delta=-240",
          "DEBUG quillory_inject::log_backend: middle button down=true",
          "DEBUG quillory_inject::log_backend: shortcut shortcut=PreviousApp",
          "DEBUG quillory_inject::log_backend: pinch start spread=300",
          "TRACE quillory_inject::log_backend: pinch move spread=450",
          "DEBUG quillory_inject::log_backend: pinch end\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST(LogBackend, DefaultFilterWritesNothingButStillCounts) {
    // An "info" filter hides DEBUG and TRACE, yet the Enter still counts as one frame and the
    // ctrl+wheel adds none.
    test::LogCapture log("info");
    LogBackend backend;
    EXPECT_TRUE(backend.inject(pen(K::Enter, 1)));
    EXPECT_TRUE(backend.inject(A{A::CtrlWheel{120}}));
    EXPECT_EQ(backend.frames(), 1u);
    EXPECT_EQ(log.text(), "");
}

TEST(LogBackend, DryRunZoomIsAlwaysCtrlWheel) {
    test::LogCapture log;
    // Calling the factory directly checks that it can build a backend before the injector is
    // started with it.
    auto made = factory()();
    ASSERT_TRUE(made);
    {
        auto injector = injector::Injector::start(factory(), engine::Rect{0, 0, 100, 100},
                                                  mapping::Aspect::Stretch);
        ASSERT_TRUE(injector);
        const auto sink = injector::sink_for(injector->sender());
        // Session 1 starts and then carries a zoom of 1.21; exactly one ctrl+wheel of 240 and no
        // pinch start must appear.
        sink(engine::PenCommand{engine::PenCommand::SessionStart{1, {}, {}}});
        sink(engine::PenCommand{engine::PenCommand::Gesture{1, protocol::Zoom{1.21}}});
        // Stopping inside the block lets the injector finish all its work before the log is read.
        std::move(*injector).stop();
    }
    EXPECT_EQ(log.count("ctrl + wheel delta=240"), 1u) << log.text();
    EXPECT_EQ(log.count("pinch start"), 0u);
}

}  // namespace
}  // namespace quillory::log_backend
