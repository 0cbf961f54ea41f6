/*
 * Runs real programs through process::run and Child and checks what comes back: both captured
 * streams, exit codes and killing signals, arguments and environment as given, the working folder,
 * byte caps, time limits, and which descriptors the child inherits. run takes a Command, a time
 * limit and an optional cap, and yields either a result with out, err and status or an error whose
 * joined() text is compared. Child::spawn gives a handle whose pid, exit_fd, try_wait, kill and
 * wait are used directly, and whose destruction must leave no process or zombie behind.
 */
#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillory/core/process.hpp"
#include "support.hpp"

namespace quillory::process {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;

// Runs the script through sh -c with stdout and stderr piped so the test can read them; stdin
// keeps Command's default.
Command sh(std::string script) {
    Command c{.program = "/bin/sh", .args = {"-c", std::move(script)}};
    c.out = Stdio::Pipe;
    c.err = Stdio::Pipe;
    return c;
}

TEST(Process, RunCapturesBothStreamsAndTheExitCode) {
    auto r = run(sh("echo out; echo err >&2; exit 3"), 10s);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->status.code, 3);
    EXPECT_FALSE(r->status.success());
}

TEST(Process, ArgumentsReachTheProgramVerbatim) {
    // printf receives the argument as one word with no shell in between, so $( ), backticks,
    // quotes and * come back unchanged inside the brackets.
    Command c{.program = "/usr/bin/printf", .args = {"[%s]", "a b; $(id) `x` \"q\" *"}};
    c.out = Stdio::Pipe;
    auto r = run(c, 10s);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out, "[a b; $(id) `x` \"q\" *]");
}

TEST(Process, EnvironmentAdditionsAndWorkingFolder) {
    TempDir dir;
    auto c = sh("printf '%s|%s|' \"$QUILLORY_T1\" \"$QUILLORY_T2\"; pwd");
    c.env = {{"QUILLORY_T1", "one"}, {"QUILLORY_T2", "two=2"}};
    c.cwd = dir.path();
    // The parent also sets QUILLORY_T1; the expected "one" shows the Command's own env wins over
    // the inherited value, and "two=2" shows a value may itself contain '='.
    testing::ScopedEnv inherited("QUILLORY_T1", "overridden");
    auto r = run(c, 10s);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out, "one|two=2|" + dir.path().string() + "\n");
}

TEST(Process, StandardInputIsTheNullDevice) {
    // cat ends at once with no output only if its stdin reads as empty.
    auto r = run(sh("cat; echo done"), 10s);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out, "done\n");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
    // 300000 bytes on each stream is more than a pipe buffer holds, so run must drain both pipes
    // at once; otherwise the child blocks on one while the parent waits on the other.
    auto r = run(sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"), 10s);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out.size(), 300000u);
    EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Process, CaptureIsCapped) {
    // The third argument caps each captured stream at 1000 bytes; the child still writes all
    // 100000 and exits with success, so it was not left blocked on a full pipe.
    auto r = run(sh("head -c 100000 /dev/zero"), 10s, 1000);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out.size(), 1000u);
    EXPECT_TRUE(r->status.success());
}

TEST(Process, TimeLimitKillsTheChild) {
    TempDir dir;
    const auto pidfile = dir.path() / "pid";
    // exec lets sleep take over the shell's pid, so the pid in the file is exactly the process run
    // must kill.
    auto c = sh("echo $$ > " + pidfile.string() + "; exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    auto r = run(c, 300ms);
    ASSERT_FALSE(r);
    // The 300 ms limit is reported in seconds, as 0.3 s.
    EXPECT_EQ(r.error().joined(), "didn't finish within 0.3 s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const int pid = std::stoi(testing::read_file(pidfile));
    // process_exists also sees zombies through /proc, so false shows the child was both killed and
    // reaped.
    EXPECT_FALSE(testing::process_exists(pid)) << "killed and reaped";
}

TEST(Process, EndsWhenTheChildEndsEvenIfAGrandchildHoldsThePipe) {
    // The backgrounded sleep keeps stdout open for 20 s; run must end when sh exits rather than at
    // end of file. Its pid is printed so the test can kill it afterwards.
    auto r = run(sh("sleep 20 & echo $!"), 10s);
    ASSERT_TRUE(r) << r.error().joined();
    const int grandchild = std::stoi(r->out);
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(r->status.success());
}

TEST(Process, MissingProgramIsAnError) {
    auto r = run(Command{.program = "/nonexistent/adb"}, 10s);
    ASSERT_FALSE(r);
    // The error carries the system's errno text for the missing file.
    EXPECT_THAT(r.error().joined(), HasSubstr("No such file or directory"));
}

TEST(Process, DroppedChildIsKilledAndReaped) {
    auto child = Child::spawn(Command{.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error().joined();
    const int pid = child->pid();
    EXPECT_TRUE(testing::process_exists(pid));
    { auto dropped = std::move(*child); }
    EXPECT_FALSE(testing::process_exists(pid));
    // waitpid returning -1 shows no child with this pid is left to reap.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
}

TEST(Process, ExitFdSignalsTheEndAndWaitReportsSignals) {
    auto child = Child::spawn(Command{.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    ASSERT_GE(child->exit_fd(), 0);
    // An error or an optional status; empty while the child still runs.
    auto still = child->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still);
    child->kill();
    auto status = child->wait();
    ASSERT_TRUE(status);
    // A child ended by a signal has no exit code, only the signal number.
    EXPECT_FALSE(status->code);
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Process, OnlyTheStandardStreamsAreInherited) {
    // A descriptor without close-on-exec, as a careless library might leave one.
    const int fd = ::open("/dev/null", O_RDONLY);
    // dup2 gives descriptor 100 without close-on-exec, so only run's own handling can keep it from
    // the child.
    const int leaked = ::dup2(fd, 100);
    ::close(fd);
    ASSERT_EQ(leaked, 100);
    auto r = run(sh("ls /proc/self/fd"), 10s);
    ::close(leaked);
    ASSERT_TRUE(r);
    // The child lists its own open descriptors; 100 must not be among them.
    EXPECT_THAT(r->out, ::testing::Not(HasSubstr("100")));
}

}  // namespace
}  // namespace quillory::process
