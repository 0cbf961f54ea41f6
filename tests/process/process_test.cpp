// The process helper on every system, with child_tool as the child.
#include "quillory/core/process.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process_support.hpp"
#include "scoped_env.hpp"
#include "test_program.hpp"
#include "test_files.hpp"

namespace quillory::process {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(Process, RunCapturesBothStreamsAndTheExitCode) {
    // The child writes one line to each stream and exits with 3. A nonzero exit is still a
    // successful run: it shows up as a status whose success() is false, not as an error.
    auto r = run(tool({"out", "out\n", "err", "err\n", "exit", "3"}), 10s);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->status.code, 3);
    EXPECT_FALSE(r->status.success());
}

// Whatever the arguments hold reaches the child unchanged: no shell sees
// them, and on Windows the command line is quoted so that the C runtime's
// and CommandLineToArgvW's parsing give them back.
TEST(Process, ArgumentsReachTheProgramVerbatim) {
    // The cases cover an empty argument, whitespace, shell syntax, lone and doubled quotes,
    // trailing and leading backslashes, Windows metacharacters and non-ASCII bytes. The child
    // prints each one as "[arg]" on its own line, so an empty, split or merged argument changes
    // the output.
    const std::vector<std::string> cases = {
        "plain",
        "",
        "a b",
        "\ttab",
        "a b; $(id) `x` \"q\" *",
        "\"",
        "\"\"",
        "back\\slash",
        "trailing\\",
        "trailing two\\\\",
        "quote after backslash\\\"",
        "\\\\server\\share\\",
        "%PATH% ^& | < >",
        "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
    };
    // The "args" step must come first, because it consumes every argument after it.
    std::vector<std::string> args = {"args"};
    args.insert(args.end(), cases.begin(), cases.end());
    auto r = run(tool(args), 10s);
    ASSERT_TRUE(r) << r.error().joined();
    std::string expected;
    for (const auto& c : cases) expected += "[" + c + "]\n";
    EXPECT_EQ(r->out, expected);
}

TEST(Process, EnvironmentAdditionsAndWorkingFolder) {
    test::TempDir dir;
    auto c = tool({"env", "QUILLORY_T1", "env", "QUILLORY_T2", "env", "QUILLORY_T3", "cwd"});
    // T2's value contains '=', and it must arrive whole.
    c.env = {{"QUILLORY_T1", "one"}, {"QUILLORY_T2", "two=2"}};
    c.cwd = dir.path();
    // T1 is also set in the parent, yet the child sees the command's "one", so the command's
    // variables win. T3 is set only in the parent and still arrives, so the command's variables
    // are added to the inherited environment rather than replacing it.
    test::ScopedEnv inherited("QUILLORY_T1", "overridden");
    test::ScopedEnv kept("QUILLORY_T3", "three");
    auto r = run(c, 10s);
    ASSERT_TRUE(r) << r.error().joined();
    // Compared in canonical form, so a temporary folder reached through a link still matches the
    // folder the child reports.
    const auto cwd = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(r->out, "one\ntwo=2\nthree\n" + cwd + "\n");
}

// The child reads until end of input and gets 0 bytes straight away, so the caller's own input is
// not handed on.
TEST(Process, StandardInputIsTheNullDevice) {
    auto r = run(tool({"stdin"}), 10s);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out, "0\n");
}

// 300000 bytes on each stream is more than a pipe usually buffers. Both streams must therefore be
// drained while the child runs, or the 10 s limit would end it.
TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
    auto r = run(tool({"bytes", "300000"}), 10s);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out.size(), 300000u);
    EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Process, CaptureIsCapped) {
    // The third argument caps each stream's capture at 1000 bytes. The child still writes all
    // 100000 and exits normally, so output past the cap is read and dropped rather than stalling
    // the child.
    auto r = run(tool({"bytes", "100000"}), 10s, 1000);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out.size(), 1000u);
    EXPECT_EQ(r->err.size(), 1000u);
    EXPECT_TRUE(r->status.success());
}

TEST(Process, OutputsNotAskedForAreNotCaptured) {
    Command c = tool({"out", "x", "err", "y"});
    c.out = Stdio::Null;
    c.err = Stdio::Null;
    auto r = run(c, 10s);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "");
    EXPECT_TRUE(r->status.success());
}

// The child writes its pid to a file before sleeping for 30 s. The 1.5 s limit turns the run into
// an error, and once run returns, Process::open must fail on that pid.
TEST(Process, TimeLimitKillsTheChild) {
    test::TempDir dir;
    const auto pidfile = dir / "pid";
    const auto start = std::chrono::steady_clock::now();
    auto r = run(tool({"pid", pidfile.string(), "sleep", "30000"}), 1500ms);
    ASSERT_FALSE(r);
    // The error text gives the limit in seconds with one decimal.
    EXPECT_EQ(r.error().joined(), "didn't finish within 1.5 s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(Process::open(std::stoi(test::read_file(pidfile)))) << "killed and reaped";
}

TEST(Process, MissingProgramIsAnError) {
    test::TempDir dir;
    auto r = run(Command{.program = dir / "nonexistent" / "adb"}, 10s);
    ASSERT_FALSE(r);
    // The code is compared through default_error_condition, so the system's own "file not found"
    // code matches the portable condition.
    EXPECT_EQ(r.error().code().default_error_condition(), std::errc::no_such_file_or_directory) << r.error().joined();
}

// The moved-to local's destructor runs at the closing brace, and it must kill and reap the child
// before returning.
TEST(Process, DroppedChildIsKilledAndReaped) {
    auto child = Child::spawn(tool({"sleep", "30000"}));
    ASSERT_TRUE(child) << child.error().joined();
    const int pid = child->pid();
    EXPECT_TRUE(Process::open(pid));
    { auto dropped = std::move(*child); }
    EXPECT_FALSE(Process::open(pid));
}

TEST(Process, KilledChildReportsItsEnd) {
    auto child = Child::spawn(tool({"sleep", "30000"}));
    ASSERT_TRUE(child);
    auto exit = child->exit_handle();
    ASSERT_TRUE(exit) << exit.error().joined();
    // try_wait reports two things: the outer result is whether the check worked, the inner one
    // whether the child has ended.
    auto still = child->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still);
    child->kill();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->success());
    // After wait has reaped the child, try_wait keeps reporting it as ended rather than failing.
    auto again = child->try_wait();
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again) << "the status stays once reaped";
}

// stderr is Null, so there is no pipe end to take for it. The stdout end can be taken only once.
TEST(Process, PipeEndsAreHandedOutOnce) {
    Command c = tool({"out", "hello"});
    c.err = Stdio::Null;
    auto child = Child::spawn(c);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->take_stdout());
    EXPECT_FALSE(child->take_stdout()) << "handed out once";
    EXPECT_FALSE(child->take_stderr()) << "not asked for";
    EXPECT_TRUE(child->wait());
}

// The process table: a child of ours is listed, named by its executable,
// and can be ended through a handle of our own.
TEST(ProcessTable, FindsAndEndsAProcess) {
    auto child = Child::spawn(tool({"sleep", "30000"}));
    ASSERT_TRUE(child);
    auto ids = process_ids();
    ASSERT_TRUE(ids) << ids.error().joined();
    EXPECT_THAT(*ids, ::testing::Contains(child->pid()));
    // The list leaves out the calling process itself.
    EXPECT_THAT(*ids, ::testing::Not(::testing::Contains(test::own_pid())));

    auto held = Process::open(child->pid());
    ASSERT_TRUE(held);
    const auto exe = held->executable();
    ASSERT_TRUE(exe);
    EXPECT_EQ(std::filesystem::canonical(*exe), std::filesystem::canonical(tool_path()));
    // A zero wait only polls, and is false while the child still sleeps.
    EXPECT_FALSE(held->wait_for(0ms));
    EXPECT_TRUE(held->kill());
    EXPECT_TRUE(held->wait_for(10s));
    EXPECT_TRUE(held->kill()) << "an ended process counts as ended";
    // Ending the child through the separate handle still leaves this Child to reap it.
    EXPECT_TRUE(child->wait());
}

}  // namespace
}  // namespace quillory::process
