/*
 * Tests the foreground check in two ways. A decision table feeds check() a System of lambdas built
 * from FakeMachine fields. An X11 test starts Xvfb, makes a window owned by this root process
 * active, and runs real_system() in a forked child that has dropped to uid and gid 65534.
 * FakeMachine's defaults describe an elevated program in the foreground, and each table row
 * changes that description.
 */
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
    // 200 differs from our own pid of 100, so by default the foreground window belongs to another
    // process.
    std::optional<ProcessId> fg = 200;
    OpenResult open = OpenResult::Opened;
    ElevationState other = ElevationState::Elevated;
    // The check reports only the file name, "regedit.exe", of this path.
    std::optional<std::string> path = std::string("C:\\Windows\\System32\\regedit.exe");
    bool rights = true;

    // The lambdas capture this, so the System must not outlive its FakeMachine; each c.machine
    // stays alive in cases for the whole loop.
    System system() const {
        return System{
            .rights_keep_input_out = rights,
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
    // Designated initializers leave the other fields at their defaults, so each row changes only
    // the fields it names. A refused open still yields an Unnamed finding, while a refused token
    // query counts as elevated.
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
        {"rights keep no input out", {.rights = false}, none},
    };
    for (const auto& c : cases) {
        // The case text labels any failing row.
        EXPECT_EQ(check(c.machine.system()), c.expected) << c.what;
    }
}

// On X11 a window of root's takes the input of any client, so the check
// finds nothing there, even for a program that runs as another user while
// root's window is active.
class XForeground : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::Xvfb::installed()) GTEST_SKIP() << "no Xvfb";
        server_.emplace(std::vector<std::string>{"-screen", "0", "320x240x24"});
        ASSERT_TRUE(server_->started()) << "Xvfb did not start";
        display_ = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(display_, nullptr);
        // DISPLAY is set so that real_system() in the forked child reaches this Xvfb server.
        env_.emplace("DISPLAY", server_->display());
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
    }
    void set_cardinal(Window w, const char* prop, Atom type, unsigned long value) {
        const Atom atom = XInternAtom(display_, prop, False);
        // Format 32 takes the data as an array of long in Xlib, hence the unsigned long value.
        // XSync makes the server hold the property before the child reads it.
        XChangeProperty(display_, w, atom, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
        XSync(display_, False);
    }

    std::optional<test::Xvfb> server_;
    std::optional<test::ScopedEnv> env_;
    Display* display_ = nullptr;
};

TEST_F(XForeground, RootsActiveWindowIsNoProblemForAnotherUser) {
    // Root is needed both to drop to 65534 in the child and to make the window's owner root.
    ASSERT_EQ(::geteuid(), 0u) << "run the suite as root";
    const Window root = DefaultRootWindow(display_);
    const Window w = XCreateSimpleWindow(display_, root, 0, 0, 10, 10, 0, 0, 0);
    // _NET_WM_PID is this test process's pid, which runs as root.
    set_cardinal(w, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(::getpid()));  // root's process
    // _NET_ACTIVE_WINDOW on the root window names the active window.
    set_cardinal(root, "_NET_ACTIVE_WINDOW", XA_WINDOW, w);

    // The check in a child that runs as nobody; its exit code is the finding's kind.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The gid is dropped before the uid because the process can no longer change its gid after
        // setresuid. Exit code 100 reports that dropping privileges failed. _exit skips the
        // parent's exit handlers in the child.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
        ::_exit(static_cast<int>(check(real_system()).kind));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Finding{}.kind is the kind of an empty finding, so the child must report none.
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(Finding{}.kind));  // none
}

}  // namespace
}  // namespace quillory::foreground
