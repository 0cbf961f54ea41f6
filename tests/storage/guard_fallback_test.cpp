// The single-instance guard where its usual places fail: a configuration
// folder this user can't write, and a runtime folder in /tmp that another
// user made first. The guard must still hold, or say that it can't.

#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "storage/instance.hpp"

namespace quillory::instance {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::TempDir;
using ::testing::HasSubstr;

// The program's starts here never see a runtime folder of the session.
std::vector<std::string> without_runtime_dir(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR"});
    return args;
}

test::Finished run_quillory(std::vector<std::string> args) {
    args.insert(args.begin(), QUILLORY_BINARY);
    return test::run(without_runtime_dir(std::move(args)), {"NO_COLOR=1"});
}

// A configuration folder on a file system mounted read-only, holding the
// settings a first start wrote.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(fs::path at) : at_(std::move(at)) {
        fs::create_directories(at_);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "mode=0700") != 0) return;
        auto first = test::run_quillory({"--config-dir", at_.string(), "paths"});
        ready_ = first.status == 0 && ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyFolder() { ::umount2(at_.c_str(), MNT_DETACH); }
    bool ready() const { return ready_; }
    const fs::path& path() const { return at_; }

private:
    fs::path at_;
    bool ready_ = false;
};

// /tmp/quillory-{uid} made first by another user, as the fallback runtime
// folder would be named (this binary's /tmp is its own).
class TakenRuntimeFolder {
public:
    TakenRuntimeFolder() : at_("/tmp/quillory-" + std::to_string(::geteuid())) {
        fs::remove_all(at_);
        fs::create_directory(at_);
        fs::permissions(at_, fs::perms::owner_all);
        taken_ = ::chown(at_.c_str(), 65534, 65534) == 0;
    }
    ~TakenRuntimeFolder() { fs::remove_all(at_); }
    bool taken() const { return taken_; }
    const fs::path& path() const { return at_; }

private:
    fs::path at_;
    bool taken_ = false;
};

// A holder of the guard started in the folder; the holder binary prints "ready".
Child holder(const fs::path& dir, const char* mode) {
    return Child(without_runtime_dir({GUARD_HOLDER_BINARY, dir.string(), mode}));
}

TEST(GuardFallback, AReadOnlyFolderIsStillGuarded) {
    TempDir dir;
    ReadOnlyFolder folder(dir / "cfg");
    ASSERT_TRUE(folder.ready());
    Child first = holder(folder.path(), "console");
    ASSERT_EQ(first.read_line(), "ready");
    Child second = holder(folder.path(), "console");
    EXPECT_EQ(second.read_line(), "console-conflict");
    EXPECT_TRUE(held_elsewhere(folder.path()));
    EXPECT_EQ(first.finish().status, 0);
    EXPECT_FALSE(held_elsewhere(folder.path()));

    // Once the first has ended, a new start is the running instance again.
    Child third = holder(folder.path(), "console");
    EXPECT_EQ(third.read_line(), "ready");
}

TEST(GuardFallback, ARuntimeFolderAnotherUserMadeIsNotUsedAndTheProgramSaysSo) {
    TempDir dir;
    TakenRuntimeFolder taken;
    ASSERT_TRUE(taken.taken());
    const std::string refusal = taken.path().string() + " belongs to another user, so it can't hold the instance socket";

    // The window's start can't make its socket: it says so once logging is up.
    auto window = run_quillory({"--config-dir", (dir / "a").string(), "--dry-run"});
    EXPECT_THAT(window.err, HasSubstr("WARN quillory::instance::windows: can't create the instance events: " + refusal));
    EXPECT_THAT(test::read_file(dir / "a" / "quillory.log"), HasSubstr("can't create the instance events: " + refusal));

    // A second start can't reach the running one, and says so.
    fs::create_directories(dir / "b");
    Child running = holder(dir / "b", "console");
    ASSERT_EQ(running.read_line(), "ready");
    auto second = run_quillory({"--config-dir", (dir / "b").string(), "console"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "Warning: can't reach the running Quillory: " + refusal + "\n" + std::string(already_running_text) + "\n");
    EXPECT_EQ(taken.path().parent_path(), fs::path("/tmp"));
    EXPECT_EQ(fs::status(taken.path()).permissions(), fs::perms::owner_all) << "the other user's folder is left alone";
}

TEST(GuardFallback, NoPlaceForTheGuardIsShownAndTheConsoleStillRuns) {
    TempDir dir;
    ReadOnlyFolder folder(dir / "cfg");
    ASSERT_TRUE(folder.ready());
    TakenRuntimeFolder taken;
    ASSERT_TRUE(taken.taken());
    Child console(without_runtime_dir({QUILLORY_BINARY, "--config-dir", folder.path().string(), "--dry-run", "console"}),
                  {"NO_COLOR=1"});
    console.write_stdin("quit\n");
    auto r = console.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("WARN quillory::instance::windows: single-instance check failed: " +
                                 (folder.path() / "instance.lock").string() +
                                 " can't be written (Read-only file system (os error 30)): " + taken.path().string() +
                                 " belongs to another user, so it can't hold the instance socket\n"));
}

}  // namespace
}  // namespace quillory::instance
