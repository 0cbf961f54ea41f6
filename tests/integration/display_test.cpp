#include <gtest/gtest.h>

#include "integration/display.hpp"
#include "quillory/core/channel.hpp"
#include "quillory/inject/winapi_recording.hpp"
#include "startup/monitors.hpp"

namespace quillory::display {
namespace {

Monitor mon(std::string name, std::int32_t left, std::int32_t top, std::uint32_t w, std::uint32_t h, bool primary = false) {
    return Monitor{std::move(name), Rect{left, top, w, h}, primary};
}

const std::vector<Monitor> two = {
    mon("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true),
    mon("\\\\.\\DISPLAY2", 1920, -200, 2560, 1440),
};

TEST(DisplayTarget, ResolutionTable) {
    struct Case {
        const char* what;
        std::vector<Monitor> monitors;
        std::optional<std::string> requested;
        MonitorTarget expected;
    };
    const Aspect keep = Aspect::KeepProportions;
    const Case cases[] = {
        {"union, mixed case", two, "All", {"All monitors", {0, -200, 4480, 1440}, keep, false}},
        {"union, capitals", two, "ALL", {"All monitors", {0, -200, 4480, 1440}, keep, false}},
        {"union of nothing", {}, "all", {std::nullopt, default_rect, keep, false}},
        {"no setting: primary", two, std::nullopt, {"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, keep, false}},
        {"name in other case", two, "\\\\.\\display2", {"\\\\.\\DISPLAY2", {1920, -200, 2560, 1440}, keep, false}},
        {"missing name: primary stands in", two, "\\\\.\\DISPLAY9", {"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, keep, true}},
        {"no primary: first", {mon("B", 5, 5, 10, 10), mon("C", 0, 0, 1, 1)}, std::nullopt, {"B", {5, 5, 10, 10}, keep, false}},
        {"no monitors, a name", {}, "X", {std::nullopt, default_rect, keep, true}},
        {"no monitors", {}, std::nullopt, {std::nullopt, default_rect, keep, false}},
        {"prefix is not a match", two, "\\\\.\\DISPLAY", {"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, keep, true}},
        {"huge union is capped", {mon("A", INT32_MIN, 0, UINT32_MAX, 1), mon("B", INT32_MAX, 0, UINT32_MAX, 1)}, "all",
         {"All monitors", {INT32_MIN, 0, UINT32_MAX, 1}, keep, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(resolve_target(c.monitors, c.requested, keep), c.expected);
    }
    EXPECT_EQ(resolve_target(two, std::nullopt, Aspect::Stretch).aspect, Aspect::Stretch);
}

class DisplayWatch : public testing::Test {
protected:
    std::pair<injector::InjectorSender, Receiver<injector::InjectorCommand>> channel =
        make_channel<injector::InjectorCommand>();
    status::SharedStatus status;

    std::vector<injector::InjectorCommand::Display> sent() {
        std::vector<injector::InjectorCommand::Display> out;
        while (auto cmd = channel.second.try_recv()) out.push_back(std::get<injector::InjectorCommand::Display>(cmd->value));
        return out;
    }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& e : status.snapshot().events) out.push_back(e.text);
        return out;
    }
};

TEST_F(DisplayWatch, ResizedTargetIsSentAndAnnounced) {
    auto display = share(DisplayState::create(two, "\\\\.\\DISPLAY2", Aspect::Stretch));
    auto changed = two;
    changed[1].rect.width = 3840;
    changed[1].rect.height = 2160;
    auto target = watch_round(display, changed, channel.first, status);
    ASSERT_TRUE(target);
    const auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].rect, (Rect{1920, -200, 3840, 2160}));
    EXPECT_EQ(commands[0].aspect, Aspect::Stretch);
    EXPECT_EQ(events(), std::vector<std::string>{"Display layout changed: drawing on \\\\.\\DISPLAY2"});
    EXPECT_EQ(current_target(display).rect.width, 3840u);
    EXPECT_EQ(display->state.monitors, changed);
}

TEST_F(DisplayWatch, OtherMonitorMovesOrEmptyListChangeNothing) {
    auto display = share(DisplayState::create(two, "\\\\.\\DISPLAY1", Aspect::KeepProportions));
    auto moved = two;
    moved[1].rect.left = 3000;
    EXPECT_FALSE(watch_round(display, moved, channel.first, status));
    EXPECT_EQ(display->state.monitors, moved);  // the list is kept
    EXPECT_FALSE(watch_round(display, {}, channel.first, status));
    EXPECT_FALSE(watch_round(display, moved, channel.first, status));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(status.changes(), 0u);
}

TEST_F(DisplayWatch, ChosenMonitorGoesAndComesBack) {
    auto display = share(DisplayState::create(two, "\\\\.\\DISPLAY2", Aspect::KeepProportions));
    ASSERT_TRUE(watch_round(display, {two[0]}, channel.first, status));
    ASSERT_TRUE(current_target(display).not_found);
    ASSERT_TRUE(watch_round(display, two, channel.first, status));
    EXPECT_FALSE(current_target(display).not_found);
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "Display layout changed: the chosen monitor is gone, drawing on \\\\.\\DISPLAY1",
                            "Display layout changed: drawing on \\\\.\\DISPLAY2"}));
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(DisplayWatch, NewPrimaryMovesTheDefaultTarget) {
    auto display = share(DisplayState::create(two, std::nullopt, Aspect::KeepProportions));
    auto swapped = two;
    swapped[0].primary = false;
    swapped[1].primary = true;
    ASSERT_TRUE(watch_round(display, swapped, channel.first, status));
    EXPECT_EQ(sent().at(0).rect, two[1].rect);
}

TEST_F(DisplayWatch, SavedSettingsAreSentOnlyWhenTheTargetChanges) {
    auto display = share(DisplayState::create(two, std::nullopt, Aspect::KeepProportions));
    EXPECT_FALSE(apply_settings(display, "\\\\.\\DISPLAY1", Aspect::KeepProportions, channel.first));
    auto changed = apply_settings(display, "all", Aspect::Stretch, channel.first);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->name, "All monitors");
    const auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].rect, (Rect{0, -200, 4480, 1440}));
    EXPECT_EQ(commands[0].aspect, Aspect::Stretch);
}

TEST_F(DisplayWatch, LoopRunsRoundsWithTheListedMonitorsUntilStopped) {
    auto display = share(DisplayState::create(two, std::nullopt, Aspect::KeepProportions));
    std::stop_source stop;
    int rounds = 0;
    auto swapped = two;
    std::swap(swapped[0].primary, swapped[1].primary);
    watch_loop(display, channel.first, status, [&] {
        if (++rounds == 1) stop.request_stop();
        return swapped;
    }, stop.get_token());
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(sent().size(), 1u);
}

TEST(Monitors, ListedFromTheSystemsEnumeration) {
    winapi::recording::reset();
    winapi::recording::set_monitors({
        {u"\\\\.\\DISPLAY1", RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}, MONITORINFOF_PRIMARY},
        {u"\\\\.\\DISPLAY2", RECT{-1280, 0, 0, 1024}, RECT{-1280, 0, 0, 1024}, 0},
    });
    const auto listed = main::list_monitors();
    winapi::recording::reset();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1], mon("\\\\.\\DISPLAY2", -1280, 0, 1280, 1024));
    EXPECT_TRUE(listed[0].primary);
}

TEST(Monitors, DryRunInjectorStartsAndStops) {
    auto injector = main::start_injector(MonitorTarget{"X", {0, 0, 100, 100}, Aspect::KeepProportions, false}, true);
    ASSERT_TRUE(injector) << injector.error().joined();
    EXPECT_TRUE(injector->sender().send(injector::InjectorCommand{injector::InjectorCommand::Display{{0, 0, 10, 10}}}));
    std::move(*injector).stop();
}

}  // namespace
}  // namespace quillory::display
