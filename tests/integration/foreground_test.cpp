#include "integration/foreground.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "test_env.hpp"
#include "xvfb.hpp"

namespace quillory::foreground {
namespace {

using Kind = Finding::Kind;

// A scripted machine: our pid is 100, the foreground window belongs to `fg`.
struct FakeMachine {
    ElevationState self = ElevationState::NotElevated;
    std::optional<ProcessId> fg = 200;
    OpenResult open = OpenResult::Opened;
    ElevationState other = ElevationState::Elevated;
    std::optional<std::string> path = std::string("C:\\Windows\\System32\\regedit.exe");

    System system() const {
        return System{
            .own_pid = [] { return ProcessId{100}; },
            .own_elevation = [this] { return self; },
            .foreground_process = [this] { return fg; },
            .open_process = [this](ProcessId) { return open; },
            .elevation = [this](ProcessId) { return other; },
            .image_path = [this](ProcessId) { return path; },
        };
    }
};

TEST(ForegroundCheck, DecisionTable) {
    struct Case {
        const char* what;
        FakeMachine machine;
        Finding expected;
    };
    const Finding none{};
    const Finding unnamed{Kind::Unnamed, {}};
    const Finding regedit{Kind::App, "regedit.exe"};
    const std::vector<Case> cases = {
        {"elevated foreground program", {}, regedit},
        {"token refused counts as elevated", {.other = ElevationState::AccessDenied}, regedit},
        {"not elevated", {.other = ElevationState::NotElevated}, none},
        {"token query error", {.other = ElevationState::Error}, none},
        {"we run elevated ourselves", {.self = ElevationState::Elevated}, none},
        {"no foreground window", {.fg = std::nullopt}, none},
        {"window owner unknown", {.fg = 0}, none},
        {"our own window", {.fg = 100}, none},
        {"process open refused", {.open = OpenResult::AccessDenied}, unnamed},
        {"process gone", {.open = OpenResult::Failed}, none},
        {"image name unreadable", {.path = std::nullopt}, unnamed},
        {"posix path", {.path = std::string("/usr/bin/gparted")}, Finding{Kind::App, "gparted"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.machine.system()), c.expected) << c.what;
    }
}

TEST(ProcessElevation, ReadsEffectiveUser) {
    // Tests run as root; a child that drops to another user is not elevated.
    ASSERT_EQ(::geteuid(), 0u) << "run the suite as root";
    EXPECT_EQ(process_elevation(static_cast<ProcessId>(::getpid())), ElevationState::Elevated);

    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(hold[1]);
        if (::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(process_elevation(static_cast<ProcessId>(child)), ElevationState::NotElevated);
    ::close(hold[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Gone from the process table: an error, not a verdict.
    EXPECT_EQ(process_elevation(static_cast<ProcessId>(child)), ElevationState::Error);
    for (int fd : {ready[0], ready[1], hold[0]}) ::close(fd);
}

TEST(ProcessElevation, RealSystemNamesOurExecutable) {
    const auto sys = real_system();
    EXPECT_EQ(sys.open_process(sys.own_pid()), OpenResult::Opened);
    const auto path = sys.image_path(sys.own_pid());
    ASSERT_TRUE(path);
    EXPECT_EQ(file_name_of(*path), "foreground_test");
}

// The active window comes from a real X server (Xvfb), whose root window
// carries _NET_ACTIVE_WINDOW as a window manager would set it.
class XForeground : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::Xvfb::installed()) GTEST_SKIP() << "no Xvfb";
        server_.emplace(std::vector<std::string>{"-screen", "0", "320x240x24"});
        ASSERT_TRUE(server_->started()) << "Xvfb did not start";
        display_ = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(display_, nullptr);
        env_.emplace("DISPLAY", server_->display());
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
    }
    void set_cardinal(Window w, const char* prop, Atom type, unsigned long value) {
        const Atom atom = XInternAtom(display_, prop, False);
        XChangeProperty(display_, w, atom, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
        XSync(display_, False);
    }

    std::optional<test::Xvfb> server_;
    std::optional<test::ScopedEnv> env_;
    Display* display_ = nullptr;
};

TEST_F(XForeground, ActiveWindowOwner) {
    const Window root = DefaultRootWindow(display_);
    const auto sys = real_system();
    EXPECT_EQ(sys.foreground_process(), std::nullopt) << "no active window yet";

    const Window w = XCreateSimpleWindow(display_, root, 0, 0, 10, 10, 0, 0, 0);
    set_cardinal(root, "_NET_ACTIVE_WINDOW", XA_WINDOW, w);
    EXPECT_EQ(sys.foreground_process(), ProcessId{0}) << "window without _NET_WM_PID";

    set_cardinal(w, "_NET_WM_PID", XA_CARDINAL, 4242);
    EXPECT_EQ(sys.foreground_process(), ProcessId{4242});

    // An active window that has gone must not end the process.
    XDestroyWindow(display_, w);
    XSync(display_, False);
    EXPECT_EQ(sys.foreground_process(), ProcessId{0});

    ::unsetenv("DISPLAY");
    EXPECT_EQ(sys.foreground_process(), std::nullopt);
}

}  // namespace
}  // namespace quillory::foreground
