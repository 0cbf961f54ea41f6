#include "quillory/core/console_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quillory::console_output {
namespace {

// Standard output on a pipe nobody drains blocks its writer; a log line on
// standard error (a file) still goes out, and both texts arrive whole.
TEST(ConsoleOutput, AStalledPipeHoldsUpNoOtherStream) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    char log_name[] = "/tmp/quillory-console-output-XXXXXX";
    const int log_fd = ::mkstemp(log_name);
    ASSERT_GE(log_fd, 0);
    ::unlink(log_name);
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(STDOUT_FILENO);
    const int saved_err = ::dup(STDERR_FILENO);
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);

    const std::string big(1 << 20, 'x');  // far beyond what a pipe holds
    auto stalled = std::async(std::launch::async, [&] { return write(stdout, big); });
    auto logged = std::async(std::launch::async, [] { return write(stderr, "a log line\n"); });
    const bool log_went_out = logged.wait_for(std::chrono::seconds(60)) == std::future_status::ready;

    // Drained, the stalled text goes out whole.
    std::string drained;
    char buffer[65536];
    while (drained.size() < big.size()) {
        const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (n <= 0) break;
        drained.append(buffer, static_cast<std::size_t>(n));
    }
    const bool written = stalled.get();
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);

    EXPECT_TRUE(log_went_out) << "the log waited for the stalled pipe";
    EXPECT_TRUE(logged.get());
    EXPECT_TRUE(written);
    EXPECT_EQ(drained, big);
    char back[32] = {};
    EXPECT_EQ(::pread(log_fd, back, sizeof back, 0), 11);
    EXPECT_EQ(std::string(back), "a log line\n");
    ::close(log_fd);
}

}  // namespace
}  // namespace quillory::console_output
