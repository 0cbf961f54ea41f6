#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "child_process.hpp"
#include "test_files.hpp"
#include "storage/instance.hpp"

namespace quillory::instance {
namespace {

using test::Child;
using test::TempDir;

TEST(InstanceKey, HashOfTheFolderText) {
    // Windows' folder names ignore letter case: the text is lower-cased first.
    EXPECT_EQ(key_of_text("C:\\Users\\Demo\\AppData\\Roaming\\quillory", FolderCase::Fold), "103dcabd9db80fc2");
    EXPECT_EQ(key_of_text("c:\\users\\demo\\appdata\\roaming\\quillory", FolderCase::Fold), "103dcabd9db80fc2");
    EXPECT_EQ(key_of_text("/Données/ÉTÉ", FolderCase::Fold), key_of_text("/données/été", FolderCase::Fold));
    EXPECT_NE(key_of_text("/a", FolderCase::Fold), key_of_text("/b", FolderCase::Fold));
    EXPECT_EQ(object_name("103dcabd9db80fc2", "instance"), "quillory-103dcabd9db80fc2-instance");

    // POSIX names don't: the text is hashed as it is.
    EXPECT_EQ(native_folder_case(), FolderCase::Keep);
    EXPECT_EQ(key_of_text("c:\\users\\demo\\appdata\\roaming\\quillory", FolderCase::Keep), "103dcabd9db80fc2");
    EXPECT_NE(key_of_text("/Données/ÉTÉ", FolderCase::Keep), key_of_text("/données/été", FolderCase::Keep));
}

// Two folders whose names differ only in letter case are two folders here:
// each start takes its own guard and its own socket, so a second start of
// one never reaches the other's window.
TEST(InstanceKey, FoldersDifferingInCaseAreSeparateInstances) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Cfg");
    std::filesystem::create_directories(dir / "cfg");
    EXPECT_NE(instance_key(dir / "Cfg"), instance_key(dir / "cfg"));

    auto upper = acquire(dir / "Cfg", Mode::Window, Signal::Show);
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(upper));
    EXPECT_TRUE(std::get<InstanceGuard>(upper).holds_events());
    auto lower = acquire(dir / "cfg", Mode::Window, Signal::Show);
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(lower));
    EXPECT_TRUE(std::get<InstanceGuard>(lower).holds_events()) << "each folder has a socket of its own";
}

TEST(InstanceKey, OneFolderSpeltSeveralWaysHasOneKey) {
    TempDir dir;
    std::filesystem::create_directories(dir / "cfg");
    std::filesystem::create_directory_symlink(dir / "cfg", dir / "link");
    const std::string key = instance_key(dir / "cfg");
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(instance_key((dir / "cfg").string() + "/"), key);
    EXPECT_EQ(instance_key(dir / "link"), key);
    EXPECT_EQ(instance_key(dir / "cfg" / ".." / "cfg"), key);
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::string relative = instance_key("cfg");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(relative, key);
}

TEST(InstanceGuardTest, SecondAcquireInOneProcessAndRelease) {
    TempDir dir;
    auto first = acquire(dir.path(), Mode::Window, Signal::Show);
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(first));
    auto& guard = std::get<InstanceGuard>(first);
    EXPECT_TRUE(guard.holds_mutex());
    EXPECT_TRUE(guard.holds_events());
    EXPECT_TRUE(held_elsewhere(dir.path()));

    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(acquire(dir.path(), Mode::Console, std::nullopt)));

    auto events = guard.take_events();
    ASSERT_TRUE(events);
    EXPECT_FALSE(guard.holds_events());
    std::vector<bool> forwarded;
    std::mutex mutex;
    std::jthread listener(listener_thread, std::move(*events), [&](bool pair) {
        std::lock_guard lock(mutex);
        forwarded.push_back(pair);
    });
    const std::string key = instance_key(dir.path());
    std::vector<std::string> warnings;
    EXPECT_TRUE(signal_running(key, Signal::Pair, warnings));
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(mutex);
            if (!forwarded.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    guard.release();  // stops the listener
    listener.join();
    EXPECT_EQ(forwarded, std::vector<bool>{true});
    EXPECT_FALSE(held_elsewhere(dir.path()));
    EXPECT_FALSE(signal_running(key, Signal::Show, warnings));  // nobody listens any more
    EXPECT_TRUE(std::filesystem::exists(dir / "instance.lock"));  // the lock file is never deleted

    auto console = acquire(dir.path(), Mode::Console, Signal::Show);
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(console));
    EXPECT_FALSE(std::get<InstanceGuard>(console).holds_events());
    EXPECT_FALSE(signal_running(key, Signal::Show, warnings));
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

// A window takes the lock a moment before it listens, and may never listen:
// a second start gives it time and calls the instance a console only when
// the console says so.
TEST(InstanceGuardTest, OnlyAConsoleIsTakenForAConsole) {
    TempDir dir;
    const auto lock_path = dir / "instance.lock";
    // The lock as a window holds it before its socket listens.
    auto hold_bare = [&] {
        const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &range), 0);
        return fd;
    };
    const int never_listens = hold_bare();
    auto second = acquire(dir.path(), Mode::Window, Signal::Show);
    ASSERT_TRUE(std::holds_alternative<AlreadyRunning>(second));
    EXPECT_EQ(std::get<AlreadyRunning>(second).warnings,
              std::vector<std::string>{"can't reach the running Quillory: it takes no signals from a second start"});
    close(never_listens);

    // The window listens a while after the second start first looked.
    const int late = hold_bare();
    std::optional<AcquireOutcome> window;
    std::jthread starting([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(late);
        window.emplace(acquire(dir.path(), Mode::Window, std::nullopt));
    });
    auto signalled = acquire(dir.path(), Mode::Window, Signal::Show);
    starting.join();
    ASSERT_TRUE(std::holds_alternative<AlreadyRunning>(signalled));
    EXPECT_EQ(std::get<AlreadyRunning>(signalled).warnings, std::vector<std::string>{});
    ASSERT_TRUE(window && std::holds_alternative<InstanceGuard>(*window));
    std::get<InstanceGuard>(*window).release();

    // A console says so; the sign it leaves behind is cleared by the next holder.
    {
        auto console = acquire(dir.path(), Mode::Console, std::nullopt);
        ASSERT_TRUE(std::holds_alternative<InstanceGuard>(console));
        EXPECT_TRUE(std::holds_alternative<ConsoleConflict>(acquire(dir.path(), Mode::Window, Signal::Show)));
    }
    auto next = acquire(dir.path(), Mode::Window, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(next));
    auto reached = acquire(dir.path(), Mode::Window, Signal::Show);
    ASSERT_TRUE(std::holds_alternative<AlreadyRunning>(reached));
    EXPECT_EQ(std::get<AlreadyRunning>(reached).warnings, std::vector<std::string>{});
}

// The window stops its listener when it closes, before main releases the
// guard: the stop alone ends the thread, and the events go with it.
TEST(InstanceGuardTest, AStopEndsTheListenerWhileTheGuardIsHeld) {
    TempDir dir;
    auto acquired = acquire(dir.path(), Mode::Window, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(acquired));
    auto& guard = std::get<InstanceGuard>(acquired);
    auto events = guard.take_events();
    ASSERT_TRUE(events);
    const auto stop = events->stop_request();
    std::jthread listener(listener_thread, std::move(*events), [](bool) {});
    stop();
    listener.join();
    EXPECT_TRUE(guard.holds_mutex());
    std::vector<std::string> warnings;
    EXPECT_FALSE(signal_running(instance_key(dir.path()), Signal::Show, warnings)) << "nobody listens any more";
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

// `devices` and `paths` ask whether the guard is held while a console may be
// starting: asking must never make that start look like a second one.
TEST(InstanceGuardTest, AskingWhetherTheGuardIsHeldNeverRefusesAStart) {
    TempDir dir;
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::thread prober([&] {
        while (!stop) {
            held_elsewhere(dir.path());
            ++asked;
        }
    });
    int refused = 0;
    // At least 300 starts, and on until the prober has asked 300 times among them.
    for (int i = 0; i < 300 || asked < 300; ++i) {
        // Each guard is released when its outcome goes at the end of the round.
        if (!std::holds_alternative<InstanceGuard>(acquire(dir.path(), Mode::Console, std::nullopt))) ++refused;
    }
    stop = true;
    prober.join();
    EXPECT_EQ(refused, 0);
}

// A process holding the guard of `dir`, in window or console mode.
struct Holder {
    Child child;
    Holder(const std::filesystem::path& dir, const char* mode) : child({GUARD_HOLDER_BINARY, dir.string(), mode}) {
        EXPECT_EQ(child.read_line(), "ready");
    }
};

TEST(InstanceAcrossProcesses, SecondStartsSignalTheRunningWindow) {
    TempDir dir;
    Holder holder(dir.path(), "window");

    auto console = test::run_quillory({"--config-dir", dir.path().string(), "console"});
    EXPECT_EQ(console.status, 0);
    EXPECT_EQ(console.err, std::string(already_running_text) + "\n");
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(holder.child.read_line(), "show");

    // The same folder spelt with a trailing separator and a dot.
    auto pair = test::run_quillory({"--config-dir", (dir.path() / ".").string() + "/", "--pair"});
    EXPECT_EQ(pair.status, 0);
    EXPECT_EQ(pair.err, "");
    EXPECT_EQ(holder.child.read_line(), "pair");

    auto minimized = test::run_quillory({"--config-dir", dir.path().string(), "--minimized"});
    EXPECT_EQ(minimized.status, 0);
    EXPECT_EQ(minimized.err, "");
    EXPECT_FALSE(holder.child.read_line(std::chrono::milliseconds(300)));

    // A second start never touches the running instance's log.
    EXPECT_FALSE(std::filesystem::exists(dir / "quillory.log"));
    EXPECT_EQ(holder.child.finish().status, 0);
}

TEST(InstanceAcrossProcesses, ConsoleConflict) {
    TempDir dir;
    Holder holder(dir.path(), "console");
    auto window = test::run_quillory({"--config-dir", dir.path().string()});
    EXPECT_EQ(window.status, 0);
    EXPECT_EQ(window.err, std::string(console_conflict_text) + "\n");
    auto console = test::run_quillory({"--config-dir", dir.path().string(), "console"});
    EXPECT_EQ(console.status, 0);
    EXPECT_EQ(console.err, std::string(console_conflict_text) + "\n");
    auto helper = Child({GUARD_HOLDER_BINARY, dir.path().string(), "window"});
    EXPECT_EQ(helper.read_line(), "console-conflict");
}

TEST(InstanceAcrossProcesses, AKilledHolderReleasesTheGuard) {
    TempDir dir;
    {
        Holder holder(dir.path(), "window");
        EXPECT_TRUE(held_elsewhere(dir.path()));
        holder.child.kill_hard();
        EXPECT_EQ(holder.child.wait(), 128 + SIGKILL);
    }
    EXPECT_FALSE(held_elsewhere(dir.path()));
    // Its socket is left behind; the new window replaces it and is reachable.
    auto outcome = acquire(dir.path(), Mode::Window, Signal::Show);
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(outcome));
    EXPECT_TRUE(std::get<InstanceGuard>(outcome).holds_events());
    Child second({GUARD_HOLDER_BINARY, dir.path().string(), "window"});
    EXPECT_EQ(second.read_line(), "already-running");
}

TEST(InstanceAcrossProcesses, InformationCommandsLeaveTheRunningLogAlone) {
    TempDir dir;
    Holder holder(dir.path(), "window");
    test::write_file(dir / "quillory.log", "running instance's lines\n");
    auto paths = test::run_quillory({"--config-dir", dir.path().string(), "paths"});
    EXPECT_EQ(paths.status, 0) << paths.err;
    auto devices = test::run_quillory({"--config-dir", dir.path().string(), "devices"});
    EXPECT_EQ(devices.status, 0) << devices.err;
    EXPECT_EQ(test::read_file(dir / "quillory.log"), "running instance's lines\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "quillory.old.log"));
    EXPECT_NE(paths.err.find("created"), std::string::npos);  // logged to the console instead
    holder.child.finish();

    // With nobody running, they rotate the log as usual.
    auto alone = test::run_quillory({"--config-dir", dir.path().string(), "paths"});
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(test::read_file(dir / "quillory.old.log"), "running instance's lines\n");
}

// A kill midway through a save leaves config.tmp or phones.tmp. Only the
// start that holds the guard, and so alone writes the files, removes them:
// anyone else's removal could take a file the running instance is writing.
TEST(InstanceAcrossProcesses, OnlyTheGuardsHolderRemovesLeftTemporaryFiles) {
    TempDir dir;
    test::write_file(dir / "config.toml", "pc-id = \"AAECAwQFBgcICQoLDA0ODw\"\n");
    test::write_file(dir / "config.tmp", "half");
    test::write_file(dir / "phones.tmp", "half");
    auto both_left = [&] {
        return std::filesystem::exists(dir / "config.tmp") && std::filesystem::exists(dir / "phones.tmp");
    };
    {
        Holder holder(dir.path(), "window");
        auto second = test::run_quillory({"--config-dir", dir.path().string(), "console"});
        EXPECT_EQ(second.err, std::string(already_running_text) + "\n");
        EXPECT_TRUE(both_left());
        holder.child.finish();
    }
    auto paths = test::run_quillory({"--config-dir", dir.path().string(), "paths"});
    EXPECT_EQ(paths.status, 0) << paths.err;
    EXPECT_TRUE(both_left());

    // This start fails later (Linux has no synthetic pen without --dry-run),
    // but it held the guard first.
    auto start = test::run_quillory({"--config-dir", dir.path().string(), "console"});
    EXPECT_NE(start.err.find("this system has no synthetic pen input"), std::string::npos) << start.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "config.tmp"));
    EXPECT_FALSE(std::filesystem::exists(dir / "phones.tmp"));
}

}  // namespace
}  // namespace quillory::instance
