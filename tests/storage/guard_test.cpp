// The single-instance guard across processes, the same on every system: a
// holder process takes the guard, this process starts second.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "quillory/core/process.hpp"
#include "storage/instance.hpp"
#include "test_files.hpp"

namespace quillory::instance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// startup_guard_holder driven through a control folder: its lines land in
// "lines", and it lets go of the guard once "stop" exists.
class Holder {
public:
    // Starts the holder with the control folder as its third argument, so it writes its lines to
    // the file "lines" and holds the guard until the file "stop" appears. If the spawn fails, the
    // failure is recorded and child_ stays empty, so stop() later returns nullopt.
    Holder(const fs::path& config_dir, const char* mode) {
        fs::create_directories(control_.path());
        auto child = process::Child::spawn({.program = fs::absolute(GUARD_HOLDER_BINARY),
                                            .args = {config_dir.string(), mode, control_.path().string()}});
        if (!child) ADD_FAILURE() << child.error().joined();
        if (child) child_.emplace(std::move(*child));
    }
    ~Holder() { stop(); }

    // The next line it wrote, if one comes within `timeout`.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            std::string text = test::read_file(control_ / "lines");
            // Keeps only the text up to the last newline. For "ready\nsh" that leaves "ready\n";
            // with no newline at all, nothing is kept and the poll goes on.
            text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);  // a line still being written
            std::istringstream lines(text);
            std::string line;
            // The whole file is read again on each poll; read_ counts the lines already returned,
            // so each call hands out the next unread line exactly once.
            for (std::size_t i = 0; std::getline(lines, line); ++i) {
                if (i == read_) {
                    ++read_;
                    return line;
                }
            }
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }
    // Lets go of the guard and ends; its exit code.
    std::optional<int> stop() {
        if (!child_) return std::nullopt;
        // The holder checks for "stop" every 20 ms, then releases the guard and exits, which
        // wait() then collects.
        test::write_file(control_ / "stop", "");
        auto status = child_->wait();
        // Clearing child_ makes the destructor's later stop() do nothing.
        child_.reset();
        return status ? status->code : std::nullopt;
    }
    // Ends it at once, the guard still held.
    void kill() {
        // No stop file is written, so the guard is freed only because the process ends.
        child_->kill();
        EXPECT_TRUE(child_->wait());
        child_.reset();
    }

private:
    test::TempDir control_;
    std::optional<process::Child> child_;
    std::size_t read_ = 0;
};

TEST(GuardAcrossProcesses, SecondStartsReachTheRunningWindow) {
    test::TempDir dir;
    Holder holder(dir.path(), "window");
    ASSERT_EQ(holder.next_line(), "ready");
    EXPECT_TRUE(held_elsewhere(dir.path()));

    // A second start that isn't a window still sends its signal to the running window, which
    // prints "show".
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(acquire(dir.path(), Mode::Console, Signal::Show)));
    EXPECT_EQ(holder.next_line(), "show");
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(acquire(dir.path(), Mode::Window, Signal::Pair)));
    EXPECT_EQ(holder.next_line(), "pair");
    // A minimised start signals nothing.
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(acquire(dir.path(), Mode::Window, std::nullopt)));
    // The 300 ms timeout shows that no line arrives; the default 20 s would only slow the test.
    EXPECT_FALSE(holder.next_line(300ms));

    EXPECT_EQ(holder.stop(), 0);
    EXPECT_FALSE(held_elsewhere(dir.path()));
    // Once the holder is gone, this process becomes the holder itself.
    auto after = acquire(dir.path(), Mode::Console, Signal::Show);
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(after));
    EXPECT_TRUE(std::get<InstanceGuard>(after).holds_mutex());
}

TEST(GuardAcrossProcesses, ARunningConsoleHasNoEvents) {
    test::TempDir dir;
    Holder holder(dir.path(), "console");
    ASSERT_EQ(holder.next_line(), "ready");
    // Against a running console, any start that is a window or carries a signal gets
    // ConsoleConflict. A console with no signal gets AlreadyRunning instead.
    EXPECT_TRUE(std::holds_alternative<ConsoleConflict>(acquire(dir.path(), Mode::Window, Signal::Show)));
    EXPECT_TRUE(std::holds_alternative<ConsoleConflict>(acquire(dir.path(), Mode::Console, Signal::Pair)));
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(acquire(dir.path(), Mode::Console, std::nullopt)));
    Holder second(dir.path(), "window");
    EXPECT_EQ(second.next_line(), "console-conflict");
}

TEST(GuardAcrossProcesses, AKilledHolderReleasesTheGuard) {
    test::TempDir dir;
    Holder holder(dir.path(), "window");
    ASSERT_EQ(holder.next_line(), "ready");
    // Killed while the guard is still held: the system drops the lock along with the process, so
    // the next window gets the guard and its events.
    holder.kill();
    EXPECT_FALSE(held_elsewhere(dir.path()));
    auto outcome = acquire(dir.path(), Mode::Window, Signal::Show);
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(outcome));
    EXPECT_TRUE(std::get<InstanceGuard>(outcome).holds_events());
}

TEST(GuardAcrossProcesses, DifferentFoldersRunSideBySide) {
    test::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    Holder holder(dir / "a", "window");
    ASSERT_EQ(holder.next_line(), "ready");
    // Each folder has its own key, so this start takes a guard of its own, and the holder in "a"
    // receives no signal.
    auto outcome = acquire(dir / "b", Mode::Window, Signal::Show);
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(outcome));
    EXPECT_TRUE(std::get<InstanceGuard>(outcome).holds_events());
    EXPECT_FALSE(holder.next_line(300ms));
}

}  // namespace
}  // namespace quillory::instance
