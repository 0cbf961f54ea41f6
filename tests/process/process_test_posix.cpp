// What only POSIX has: signals, descriptors, zombies, and children of a shell.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process_support.hpp"

namespace quillory::process {

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

Command sh(std::string script) {
    Command c{.program = "/bin/sh", .args = {"-c", std::move(script)}};
    c.out = Stdio::Pipe;
    c.err = Stdio::Pipe;
    return c;
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(ProcessPosix, EndsWhenTheChildEndsEvenIfAGrandchildHoldsThePipe) {
    auto r = run(sh("sleep 20 & echo $!"), 10s);
    ASSERT_TRUE(r) << r.error().joined();
    const int grandchild = std::stoi(r->out);
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(r->status.success());
}

TEST(ProcessPosix, MissingProgramNamesTheSystemError) {
    auto r = run(Command{.program = "/nonexistent/adb"}, 10s);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().joined(), HasSubstr("No such file or directory"));
}

TEST(ProcessPosix, DroppedChildLeavesNoZombie) {
    auto child = Child::spawn(Command{.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error().joined();
    const int pid = child->pid();
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid)));
    { auto dropped = std::move(*child); }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid)));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
}

TEST(ProcessPosix, ExitHandleSignalsTheEndAndWaitReportsSignals) {
    auto child = Child::spawn(Command{.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    auto exit = child->exit_handle();
    ASSERT_TRUE(exit) << exit.error().joined();
    // Ours alone: a child started in between by anything else must not keep it.
    EXPECT_TRUE(close_on_exec(static_cast<int>(exit->get())));
    auto still = child->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still);
    child->kill();
    pollfd p{.fd = static_cast<int>(exit->get()), .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1) << "readable once the child has ended";
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->code);
    EXPECT_EQ(status->signal, SIGKILL);
}

// With no descriptor left to make, the duplicate is an error value, never
// an exception or an invalid descriptor handed on.
TEST(ProcessPosix, ExitHandleReportsWhenNoneCanBeMade) {
    auto child = Child::spawn(Command{.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor number becomes the limit: no new one fits.
    const int lowest_free = ::fcntl(0, F_DUPFD, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto exit = child->exit_handle();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(exit);
    EXPECT_THAT(exit.error().joined(), HasSubstr("duplicating the child's pidfd"));
}

TEST(ProcessPosix, OnlyTheStandardStreamsAreInherited) {
    // A descriptor without close-on-exec, as a careless library might leave one.
    const int fd = ::open("/dev/null", O_RDONLY);
    const int leaked = ::dup2(fd, 100);
    ::close(fd);
    ASSERT_EQ(leaked, 100);
    auto r = run(sh("ls /proc/self/fd"), 10s);
    ::close(leaked);
    ASSERT_TRUE(r);
    EXPECT_THAT(r->out, ::testing::Not(HasSubstr("100")));
}

TEST(ProcessPosix, PipeEndsAreNotInherited) {
    auto child = Child::spawn(sh("exit 0"));
    ASSERT_TRUE(child);
    const auto out = child->take_stdout();
    const auto err = child->take_stderr();
    EXPECT_TRUE(close_on_exec(static_cast<int>(out.get())));
    EXPECT_TRUE(close_on_exec(static_cast<int>(err.get())));
}

}  // namespace
}  // namespace quillory::process
