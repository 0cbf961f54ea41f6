#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "integration/display.hpp"
#include "log_capture.hpp"
#include "quillory/core/channel.hpp"
#include "startup/monitors.hpp"
#include "test_env.hpp"
#include "xvfb.hpp"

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

// Sent while the display lock is still held, so a watcher round and a
// settings save can't deliver their targets in the other order. The channel's
// waker runs inside each send, on the sending thread, and asks another
// thread whether the lock is free.
TEST_F(DisplayWatch, TargetsAreSentUnderTheDisplayLock) {
    auto display = share(DisplayState::create(two, "\\\\.\\DISPLAY2", Aspect::KeepProportions));
    std::vector<bool> held;
    std::size_t received = 0;
    channel.second.set_waker([&] {
        std::thread([&] {
            const bool free = display->mutex.try_lock();
            if (free) display->mutex.unlock();
            held.push_back(!free);
        }).join();
        // Taken at once, so that the next send wakes again.
        while (channel.second.try_recv()) ++received;
    });
    auto resized = two;
    resized[1].rect.width = 3840;
    ASSERT_TRUE(watch_round(display, resized, channel.first, status));
    ASSERT_TRUE(apply_settings(display, "all", Aspect::Stretch, channel.first));
    channel.second.set_waker(nullptr);
    EXPECT_EQ(held, (std::vector<bool>{true, true}));
    EXPECT_EQ(received, 2u);
}

// A round after each announced change, and none without one.
TEST_F(DisplayWatch, LoopListsOnceForEachAnnouncedChangeUntilStopped) {
    auto display = share(DisplayState::create(two, std::nullopt, Aspect::KeepProportions));
    StopSignal stop;
    int rounds = 0;
    int waits = 0;
    auto swapped = two;
    std::swap(swapped[0].primary, swapped[1].primary);
    watch_loop(
        display, channel.first, status,
        [&]() -> Result<std::vector<Monitor>> {
            ++rounds;
            return swapped;
        },
        [&](StopSignal&) {
            if (++waits == 3) stop.request();
            return waits < 3;
        },
        stop);
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(rounds, 2);
    EXPECT_EQ(sent().size(), 1u) << "the second round found nothing new";
}

// The watcher as the program runs it (a lister and the server's change
// announcements, each on a connection of its own), on a thread of its own,
// counting its listings.
class CountingWatcher {
public:
    CountingWatcher(DisplayHandle display, injector::InjectorSender injector, status::SharedStatus& status)
        : thread_([this, display, injector, &status](StopSignal& stop) {
              monitors::Lister lister;
              monitors::LayoutChanges changes;
              watch_loop(
                  display, injector, status,
                  [&] {
                      ++rounds;
                      return lister.list();
                  },
                  [&](StopSignal& s) { return changes.wait(s); }, stop);
          }) {}
    // Waits until `n` listings have been made (six seconds at the most).
    void wait_for_rounds(int n) const {
        for (int i = 0; i < 600 && rounds < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void stop() {
        thread_.stop();
    }

    std::atomic<int> rounds = 0;

private:
    StoppableThread thread_;
};

// A real X server whose RandR monitors the test defines itself.
class XDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
        server_.emplace(std::vector<std::string>{"-screen", "0", "1920x1080x24"});
        ASSERT_TRUE(server_->started());
        env_.emplace("DISPLAY", server_->display());
        x_ = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(x_, nullptr);
    }
    void TearDown() override {
        if (x_ != nullptr) XCloseDisplay(x_);
    }

    // Defines (or redefines) a monitor at once: no client sees it missing.
    void set_monitor(const char* name, int x, int y, int w, int h, bool primary = false) {
        const Atom atom = XInternAtom(x_, name, False);
        XGrabServer(x_);
        if (!defined_.insert(name).second) XRRDeleteMonitor(x_, DefaultRootWindow(x_), atom);
        XRRMonitorInfo* m = XRRAllocateMonitor(x_, 0);
        m->name = atom;
        m->primary = primary;
        m->x = x;
        m->y = y;
        m->width = w;
        m->height = h;
        m->mwidth = w / 4;
        m->mheight = h / 4;
        XRRSetMonitor(x_, DefaultRootWindow(x_), m);
        XFree(m);
        XUngrabServer(x_);
        XSync(x_, False);
    }

    // Sets the output's one CRTC to a mode of `width` x `height`, as a
    // monitor's resolution changes: the server announces it to every client
    // that asked (a monitor defined by a client comes with no announcement).
    void set_mode(unsigned width, unsigned height, unsigned long dot_clock = 65'000'000) {
        const Window root = DefaultRootWindow(x_);
        XRRScreenResources* resources = XRRGetScreenResources(x_, root);
        ASSERT_NE(resources, nullptr);
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(x_, resources, resources->crtcs[0]);
        std::string name = std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(dot_clock);
        XRRModeInfo wanted{};
        wanted.width = width;
        wanted.height = height;
        wanted.name = name.data();
        wanted.nameLength = static_cast<unsigned>(name.size());
        wanted.dotClock = dot_clock;
        wanted.hTotal = width + 320;
        wanted.vTotal = height + 38;
        const RRMode mode = XRRCreateMode(x_, root, &wanted);
        XRRAddOutputMode(x_, resources->outputs[0], mode);
        EXPECT_EQ(XRRSetCrtcConfig(x_, resources, resources->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0,
                                   crtc->outputs, crtc->noutput),
                  0);
        XRRFreeCrtcInfo(crtc);
        XRRFreeScreenResources(resources);
        XSync(x_, False);
    }

    std::optional<test::Xvfb> server_;
    std::optional<test::ScopedEnv> env_;
    Display* x_ = nullptr;
    std::set<std::string> defined_;
};

TEST_F(XDisplay, MonitorsAreListedFromTheXServer) {
    set_monitor("LEFT", 0, 0, 1280, 1080, true);
    set_monitor("RIGHT", 1280, 0, 640, 480);
    const auto listed = main::list_monitors();
    ASSERT_GE(listed.size(), 2u);
    EXPECT_EQ(listed[1], mon("RIGHT", 1280, 0, 640, 480));
    EXPECT_TRUE(listed[0].primary);
    EXPECT_EQ(listed[0].name, "LEFT");
}

// The watcher as the program runs it, over one real X connection: a resized
// target is sent, and a server that dies mid-run changes nothing and ends
// nothing, whatever Xlib would do by default.
TEST_F(XDisplay, WatcherFollowsTheServerAndOutlivesIt) {
    set_monitor("LEFT", 0, 0, 1280, 1080, true);
    set_monitor("RIGHT", 1280, 0, 640, 480);
    auto display = share(DisplayState::create(main::list_monitors(), "RIGHT", Aspect::KeepProportions));
    ASSERT_EQ(current_target(display).rect, (Rect{1280, 0, 640, 480}));
    auto [tx, rx] = make_channel<injector::InjectorCommand>();
    status::SharedStatus status;
    test::LogCapture log("warn");
    CountingWatcher watcher(display, tx, status);
    watcher.wait_for_rounds(1);
    set_monitor("RIGHT", 1280, 0, 320, 240);
    set_mode(1920, 1080, 66'000'000);  // any announced change has the monitors listed again
    const auto [got, command] = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_EQ(got, RecvStatus::Value);
    const auto* sent = std::get_if<injector::InjectorCommand::Display>(&command->value);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->rect, (Rect{1280, 0, 320, 240}));

    // The server goes away; a new connection finds nobody (its number may
    // be reused by another server meanwhile). The watcher reads DISPLAY only
    // when it connects, never while its connection works.
    XCloseDisplay(x_);
    x_ = nullptr;
    test::NoXServer nobody;
    const std::string gone = server_->display();
    env_.reset();
    env_.emplace("DISPLAY", nobody.display());
    server_->stop();
    watcher.wait_for_rounds(watcher.rounds + 3);
    watcher.stop();
    EXPECT_FALSE(rx.try_recv()) << "a failed listing sends nothing";
    std::vector<std::string> events;
    for (const auto& e : status.snapshot().events) events.push_back(e.text);
    EXPECT_EQ(events, std::vector<std::string>{"Display layout changed: drawing on RIGHT"});
    EXPECT_EQ(current_target(display).rect, (Rect{1280, 0, 320, 240}));
    EXPECT_EQ(log.count("listing the monitors: lost the connection to the X server " + gone), 1u) << log.text();
    EXPECT_EQ(log.count("listing the monitors: "), 1u) << "one warning until it works again: " << log.text();
}

// Nothing is listed while nothing changes; a change of the layout (here
// the output's mode, as a monitor's resolution changes) is announced by the
// X server and listed at once.
TEST_F(XDisplay, WatcherListsOnlyWhenTheServerAnnouncesAChange) {
    auto display = share(DisplayState::create(main::list_monitors(), std::nullopt, Aspect::KeepProportions));
    ASSERT_EQ(current_target(display).rect, (Rect{0, 0, 1920, 1080}));
    auto [tx, rx] = make_channel<injector::InjectorCommand>();
    status::SharedStatus status;
    CountingWatcher watcher(display, tx, status);
    watcher.wait_for_rounds(1);
    ASSERT_EQ(watcher.rounds, 1) << "one listing as the watcher starts";
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(watcher.rounds, 1) << "nothing changed, nothing listed";

    set_mode(1024, 768);
    const auto [got, command] = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_EQ(got, RecvStatus::Value);
    EXPECT_EQ(std::get<injector::InjectorCommand::Display>(command->value).rect, (Rect{0, 0, 1024, 768}));
    EXPECT_GE(watcher.rounds, 2);
    watcher.stop();  // a stop request ends the wait at once
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out.push_back(name);
    }
    return out;
}

// The watcher thread belongs to its handle: releasing it stops the thread
// and waits for it, so it never outlives what it reads (the status, the log).
TEST(DisplayWatcherThread, EndsWithItsHandle) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);  // it would wait for ever
    auto display = share(DisplayState::create({}, std::nullopt, Aspect::KeepProportions));
    auto [tx, rx] = make_channel<injector::InjectorCommand>();
    status::SharedStatus status;
    const auto running = [] {
        const auto names = thread_names();
        return std::find(names.begin(), names.end(), "quillory-displa") != names.end();
    };
    {
        StoppableThread watcher = spawn_watcher(display, tx, status);
        ASSERT_TRUE(watcher.joinable());
        for (int i = 0; i < 500 && !running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(running());
    }
    EXPECT_FALSE(running()) << "joined when its handle went";
}

TEST(Monitors, WithoutADisplayNoMonitorIsMadeUpAndTheTargetIsTheDefault) {
    test::ScopedEnv display("DISPLAY", std::nullopt);
    const auto listed = main::list_monitors();
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(DisplayState::create(listed, std::nullopt, Aspect::KeepProportions).target,
              (MonitorTarget{std::nullopt, default_rect, Aspect::KeepProportions, false}));
}

TEST(Monitors, DryRunInjectorStartsAndStops) {
    auto injector = main::start_injector(MonitorTarget{"X", {0, 0, 100, 100}, Aspect::KeepProportions, false}, true);
    ASSERT_TRUE(injector) << injector.error().joined();
    EXPECT_TRUE(injector->sender().send(injector::InjectorCommand{injector::InjectorCommand::Display{{0, 0, 10, 10}}}));
    std::move(*injector).stop();
}

}  // namespace
}  // namespace quillory::display
