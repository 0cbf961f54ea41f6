// What only POSIX shows of the watcher: descriptors, and Debian's real adb.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "watcher_fixture.hpp"

namespace quillory::adb::watcher_test {
namespace {

using testing::TempDir;

// Descriptors opened since `before` that a child would inherit.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        fds.push_back(std::stoi(it->path().filename().string()));
    }
    return fds;
}
// Those that stay open across two looks: the sanitizers' runtime opens and
// closes files of its own for a moment.
std::vector<std::string> inheritable_since(const std::vector<int>& before) {
    const auto look = [&] {
        std::vector<std::string> found;
        for (const int fd : open_descriptors()) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (std::ranges::find(before, fd) != before.end() || flags < 0 || (flags & FD_CLOEXEC)) continue;
            std::error_code ec;
            found.push_back(std::to_string(fd) + " -> " + fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string());
        }
        return found;
    };
    const auto first = look();
    std::this_thread::sleep_for(5ms);
    std::vector<std::string> out;
    for (const auto& entry : look()) {
        if (std::ranges::find(first, entry) != first.end()) out.push_back(entry);
    }
    return out;
}

// While a reverse hangs, every descriptor of ours stays close-on-exec (the
// duplicate of the child's pidfd once lost it).
TEST_F(Watcher, DescriptorsStayCloseOnExecWhileAReverseHangs) {
    fake_adb(msg("hang1\tdevice\n"));
    const auto before = open_descriptors();
    start(adb, std::nullopt, WatchTimings{.missing_pause = 50ms, .restart_pause = 100ms, .retry_interval = 100ms, .call_limit = 300ms});
    EXPECT_EQ(next(), found(adb));
    for (const auto until = std::chrono::steady_clock::now() + 250ms; std::chrono::steady_clock::now() < until;) {
        ASSERT_THAT(inheritable_since(before), ::testing::IsEmpty());
    }
    EXPECT_EQ(next(), devices({failed("hang1", "didn't finish within 0.3 s")}));
}

// Debian's adb, with its server on a port of our own inside this test's
// private network namespace, and a home folder of its own for its keys.
TEST(AdbWatcherReal, DebiansAdbReportsNoDevices) {
    TempDir dir;
    const auto server_port = std::to_string(testing::free_port());
    testing::ScopedEnv home("HOME", dir.path().string());
    testing::ScopedEnv tmp("TMPDIR", dir.path().string());
    testing::ScopedEnv adb_port("ANDROID_ADB_SERVER_PORT", server_port);

    asio::io_context io;
    auto [tx, rx] = make_channel<UsbStatus>();
    auto task = async::Task::spawn(io.get_executor(), watch(fs::path("/usr/bin/adb"), std::nullopt, std::move(tx), port));
    std::thread runner([&] { io.run(); });

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    EXPECT_EQ(rx.recv_until(deadline).second, found("/usr/bin/adb"));
    EXPECT_EQ(rx.recv_until(deadline).second, devices({}));

    task.abort();
    EXPECT_TRUE(task.wait_for(10s));
    io.stop();
    runner.join();

    // The adb server the watcher started goes with the test.
    auto killed = process::run(process::Command{.program = "/usr/bin/adb", .args = {"kill-server"}}, 10s);
    ASSERT_TRUE(killed) << killed.error().joined();
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(server_port)));
        gone = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
        ::close(fd);
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "adb server still listening";
}

// A system's own adb (a Debian package, say) counts when Quillory has none of
// its own; its own places still come first.
TEST(AdbLocate, AnInstalledAdbIsTheLastResort) {
    TempDir dir;
    test::NoInstalledAdb no_installed_adb;
    const auto bin = dir.path() / "bin";
    const auto tools = dir.path() / "platform-tools";
    fs::create_directories(bin);
    fs::create_directories(tools);
    testing::write_script(bin / "adb", "#!/bin/sh\n");
    testing::ScopedEnv path("PATH", (dir.path() / "elsewhere").string() + ":" + bin.string());
    EXPECT_EQ(locate(dir.path() / "missing", dir.path() / "empty"), bin / "adb");
    testing::write_script(tools / "adb", "#!/bin/sh\n");
    EXPECT_EQ(locate(dir.path() / "missing", tools), tools / "adb");
}

}  // namespace
}  // namespace quillory::adb::watcher_test
