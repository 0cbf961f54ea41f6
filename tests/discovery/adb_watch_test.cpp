#include <chrono>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "quillory/core/async.hpp"
#include "quillory/core/log.hpp"
#include "quillory/server/adb.hpp"
#include "support.hpp"

namespace quillory::adb {

void PrintTo(const UsbStatus& s, std::ostream* os) {
    if (std::holds_alternative<UsbStatus::AdbMissing>(s.value)) *os << "AdbMissing";
    if (auto* f = std::get_if<UsbStatus::AdbFound>(&s.value)) *os << "AdbFound(" << f->path << ")";
    if (auto* d = std::get_if<UsbStatus::Devices>(&s.value)) {
        *os << "Devices[";
        for (auto& dev : d->devices) {
            *os << dev.serial << " " << dev.state.fmt() << " " << static_cast<int>(dev.reverse.kind) << ":" << dev.reverse.reason << "; ";
        }
        *os << "]";
    }
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::TempDir;

constexpr std::uint16_t port = 47100;
constexpr WatchTimings fast{.missing_pause = 50ms, .restart_pause = 100ms, .retry_interval = 100ms, .call_limit = 300ms};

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

// One track-devices message.
std::string msg(const std::string& payload) { return fmt::format("{:04x}{}", payload.size(), payload); }

UsbStatus found(const fs::path& p) { return UsbStatus{UsbStatus::AdbFound{p}}; }
UsbStatus devices(std::vector<AdbDevice> list) { return UsbStatus{UsbStatus::Devices{std::move(list)}}; }
UsbStatus missing() { return UsbStatus{UsbStatus::AdbMissing{}}; }
AdbDevice active(std::string serial) { return {std::move(serial), ReverseStatus::active(), DeviceState::device()}; }
AdbDevice failed(std::string serial, std::string why) {
    return {std::move(serial), ReverseStatus::failed(std::move(why)), DeviceState::device()};
}

// A stand-in for adb: logs every call, plays a recorded track-devices stream
// and answers `reverse` by the serial's prefix: ok* succeeds, flaky* fails
// twice, quiet* fails silently, out* fails with text on standard output,
// hang* never ends, and anything else fails with an error on standard error.
// A `later` stream follows the first one half a second after it.
class Watcher : public ::testing::Test {
protected:
    TempDir dir;
    fs::path adb = dir.path() / "adb";
    fs::path calls = dir.path() / "calls";
    asio::io_context io;
    std::optional<Receiver<UsbStatus>> rx;
    async::Task task;
    std::thread runner;

    void fake_adb(const std::string& stream, bool keeps_running = true, const std::string& later = {}) {
        testing::write_file(dir.path() / "stream", stream);
        if (!later.empty()) testing::write_file(dir.path() / "later", later);
        const auto d = dir.path().string();
        testing::write_script(adb, fmt::format(R"(#!/bin/sh
echo "ADB_MDNS=$ADB_MDNS $*" >> {0}/calls
if [ "$1" = track-devices ]; then
  echo "pid $$" >> {0}/pids
  cat {0}/stream
  if [ -f {0}/later ]; then sleep 0.5; cat {0}/later; fi
  {1}
fi
if [ "$3" = reverse ]; then
  n=$(cat "{0}/count-$2" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "{0}/count-$2"
  case "$2" in
    ok*) exit 0;;
    flaky*) if [ $n -le 2 ]; then echo "error: closed" >&2; exit 1; fi; exit 0;;
    quiet*) exit 1;;
    out*) echo "  from stdout  "; exit 1;;
    hang*) echo "pid $$" >> {0}/pids; exec sleep 60;;
    *) echo "error: device '$2' not found" >&2; exit 1;;
  esac
fi
exit 3
)",
                                               d, keeps_running ? "exec sleep 60" : "exit 0"));
    }

    void start(std::optional<fs::path> adb_path, std::optional<fs::path> platform_tools = std::nullopt) {
        auto [tx, r] = make_channel<UsbStatus>();
        rx.emplace(std::move(r));
        task = async::Task::spawn(io.get_executor(),
                                  watch(std::move(adb_path), std::move(platform_tools), std::move(tx), port, fast));
        runner = std::thread([this] { io.run(); });
    }

    std::optional<UsbStatus> next(std::chrono::milliseconds timeout = 10s) {
        return rx->recv_until(std::chrono::steady_clock::now() + timeout).second;
    }

    std::vector<std::string> call_lines() {
        std::vector<std::string> out;
        std::istringstream in(testing::read_file(calls));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string reverse_call(const std::string& serial) {
        return fmt::format("ADB_MDNS=0 -s {} reverse tcp:{} tcp:{}", serial, port, port);
    }

    void TearDown() override {
        task.abort();
        EXPECT_TRUE(task.wait_for(10s));
        io.stop();
        if (runner.joinable()) runner.join();
        // No stand-in survives its watcher.
        std::istringstream pids(testing::read_file(dir.path() / "pids"));
        for (std::string word, pid; pids >> word >> pid;) EXPECT_FALSE(testing::process_exists(std::stoi(pid))) << pid;
    }
};

TEST_F(Watcher, AuthorisedDeviceGetsReverseUnauthorisedWaits) {
    fake_adb(msg("ok1\tdevice\nB\tunauthorized\n"));
    start(adb);
    EXPECT_EQ(next(), found(adb));
    EXPECT_EQ(next(), devices({active("ok1"), {"B", ReverseStatus::pending(), DeviceState::unauthorized()}}));
    EXPECT_THAT(call_lines(), ElementsAre("ADB_MDNS=0 track-devices", reverse_call("ok1")));
}

TEST_F(Watcher, ActiveDeviceIsNotReversedAgainUntilItLeaves) {
    fake_adb(msg("ok1\tdevice\n") + msg("ok1\tdevice\nok2\toffline\n") + msg("ok1\toffline\n") + msg("ok1\tdevice\n"));
    start(adb);
    EXPECT_EQ(next(), found(adb));
    EXPECT_EQ(next(), devices({active("ok1")}));
    EXPECT_EQ(next(), devices({active("ok1"), {"ok2", ReverseStatus::pending(), DeviceState::offline()}}));
    EXPECT_EQ(next(), devices({{"ok1", ReverseStatus::pending(), DeviceState::offline()}}));
    EXPECT_EQ(next(), devices({active("ok1")}));
    EXPECT_THAT(call_lines(), ElementsAre("ADB_MDNS=0 track-devices", reverse_call("ok1"), reverse_call("ok1")));
}

TEST_F(Watcher, FailedReverseIsRetriedAndReportedOnlyWhenItChanges) {
    fake_adb(msg("flaky1\tdevice\n"));
    start(adb);
    EXPECT_EQ(next(), found(adb));
    EXPECT_EQ(next(), devices({failed("flaky1", "error: closed")}));
    // The second failure has the same text and is not reported.
    EXPECT_EQ(next(), devices({active("flaky1")}));
    EXPECT_FALSE(next(400ms)) << "no retry once everything is active";
    EXPECT_EQ(call_lines().size(), 4u);
    EXPECT_EQ(testing::read_file(dir.path() / "count-flaky1"), "3\n");
}

TEST_F(Watcher, FailureTexts) {
    fake_adb(msg("quiet1\tdevice\nout1\tdevice\nlost1\tdevice\n"));
    start(adb);
    EXPECT_EQ(next(), found(adb));
    EXPECT_EQ(next(), devices({failed("quiet1", ""), failed("out1", "from stdout"),
                               failed("lost1", "error: device 'lost1' not found")}));
    // Retries keep failing the same way: nothing more is reported.
    const auto count = [&] { return std::stoi(testing::read_file(dir.path() / "count-quiet1")); };
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (count() < 3 && std::chrono::steady_clock::now() < give_up) EXPECT_FALSE(next(100ms));
    EXPECT_GE(count(), 3);
}

// A hung `adb reverse` is killed at its time limit and counts as failed
// (and is tried again), and the watcher goes on reporting what adb sends.
TEST_F(Watcher, HungReverseIsKilledAndTheWatcherGoesOn) {
    fake_adb(msg("hang1\tdevice\n"), true, msg("hang1\tdevice\nok2\tdevice\n"));
    const auto before = open_descriptors();
    start(adb);
    EXPECT_EQ(next(), found(adb));
    // While the reverse hangs, every descriptor of ours stays close-on-exec
    // (the duplicate of the child's pidfd once lost it).
    for (const auto until = std::chrono::steady_clock::now() + 250ms; std::chrono::steady_clock::now() < until;) {
        ASSERT_THAT(inheritable_since(before), ::testing::IsEmpty());
    }
    const std::string timed_out = "didn't finish within 0.3 s";
    EXPECT_EQ(next(), devices({failed("hang1", timed_out)}));
    EXPECT_EQ(next(), devices({failed("hang1", timed_out), active("ok2")}));
    EXPECT_GE(std::stoi(testing::read_file(dir.path() / "count-hang1")), 2);
    // TearDown checks that no hung stand-in is left running.
}

TEST_F(Watcher, TrackingRunEndsThenStartsOverWithFreshForwarding) {
    std::ostringstream logged;
    logging::install(logging::default_filter(), {std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)});
    fake_adb(msg("ok1\tdevice\n"), false);
    start(adb);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(next(), found(adb));
        EXPECT_EQ(next(), devices({active("ok1")}));
        EXPECT_EQ(next(), devices({}));
    }
    EXPECT_THAT(logged.str(), ::testing::HasSubstr("adb track-devices: exited"));
    EXPECT_EQ(testing::read_file(dir.path() / "count-ok1"), "2\n");
    logging::init_console_only();
}

TEST_F(Watcher, MalformedHeaderEndsTheRun) {
    std::ostringstream logged;
    logging::install(logging::default_filter(), {std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)});
    fake_adb(msg("") + "zz12");
    start(adb);
    EXPECT_EQ(next(), found(adb));
    // The good message before the bad header came in the same read and is
    // dropped with it: only the run's end is reported.
    EXPECT_EQ(next(), devices({}));
    EXPECT_EQ(next(), found(adb));
    EXPECT_THAT(logged.str(), ::testing::HasSubstr("adb track-devices: unexpected track-devices output: zz12"));
    logging::init_console_only();
}

TEST_F(Watcher, AdbMissingIsReportedOncePerOutage) {
    start(adb);
    EXPECT_EQ(next(), missing());
    EXPECT_FALSE(next(300ms)) << "searched several times, reported once";
    fake_adb(msg(""), false);
    EXPECT_EQ(next(), found(adb));
    EXPECT_EQ(next(), devices({}));  // adb's list
    fs::remove(adb);                 // before the next search, at least 100 ms away
    EXPECT_EQ(next(), devices({}));  // the run's end
    EXPECT_EQ(next(), missing());
    EXPECT_FALSE(next(300ms));
}

TEST_F(Watcher, ConfiguredFolderOrMissingFileFallsBackToPlatformTools) {
    fake_adb(msg(""));
    const auto tools = dir.path() / "platform-tools";
    fs::create_directories(tools);
    fs::rename(adb, tools / "adb");
    start(dir.path(), tools);  // a folder, not a file
    EXPECT_EQ(next(), found(tools / "adb"));
    EXPECT_EQ(next(), devices({}));
}

TEST(AdbLocate, ConfiguredPathFirstThenPlatformTools) {
    TempDir dir;
    const auto configured = dir.path() / "mine" / "adb";
    const auto tools = dir.path() / "platform-tools";
    fs::create_directories(configured.parent_path());
    fs::create_directories(tools);
    testing::write_script(configured, "#!/bin/sh\n");
    testing::write_script(tools / "adb", "#!/bin/sh\n");
    EXPECT_EQ(locate(configured, tools), configured);
    EXPECT_EQ(locate(dir.path() / "missing", tools), tools / "adb");
    EXPECT_EQ(locate(std::nullopt, dir.path() / "empty"), std::nullopt);
}

TEST_F(Watcher, AbortKillsTrackDevices) {
    fake_adb(msg(""));
    start(adb);
    EXPECT_EQ(next(), found(adb));
    EXPECT_EQ(next(), devices({}));
    // TearDown aborts the task and checks that the child is gone.
}

TEST_F(Watcher, EndsByItselfWhenTheServiceStopsListening) {
    fake_adb(msg("ok1\tdevice\n"));
    start(adb);
    EXPECT_EQ(next(), found(adb));
    rx.reset();
    EXPECT_TRUE(task.wait_for(10s));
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

}  // namespace
}  // namespace quillory::adb
