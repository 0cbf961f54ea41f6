#pragma once
// The adb watcher's test fixture: the watcher task on a runtime of its own,
// with fake_adb (the same stand-in program on every system) as adb.

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillory/core/async.hpp"
#include "quillory/core/process.hpp"
#include "quillory/server/adb.hpp"
#include "test_env.hpp"
#include "test_files.hpp"

namespace quillory::adb {

inline void PrintTo(const UsbStatus& s, std::ostream* os) {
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

namespace watcher_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::uint16_t port = 47100;
// A call's limit leaves room for a slow start (Wine takes a good part of a
// second to start a program); the hung calls have a test of their own.
inline constexpr WatchTimings fast{.missing_pause = 50ms, .restart_pause = 100ms, .retry_interval = 100ms, .call_limit = 5s};

// One track-devices message.
inline std::string msg(const std::string& payload) { return fmt::format("{:04x}{}", payload.size(), payload); }

inline UsbStatus found(const fs::path& p) { return UsbStatus{UsbStatus::AdbFound{p}}; }
inline UsbStatus devices(std::vector<AdbDevice> list) { return UsbStatus{UsbStatus::Devices{std::move(list)}}; }
inline UsbStatus missing() { return UsbStatus{UsbStatus::AdbMissing{}}; }
inline AdbDevice active(std::string serial) { return {std::move(serial), ReverseStatus::active(), DeviceState::device()}; }
inline AdbDevice failed(std::string serial, std::string why) {
    return {std::move(serial), ReverseStatus::failed(std::move(why)), DeviceState::device()};
}

class Watcher : public ::testing::Test {
protected:
#ifndef _WIN32
    test::NoInstalledAdb no_installed_adb;  // only the stand-in counts
#endif
    test::TempDir dir;
    fs::path adb = dir / executable_name;
    fs::path calls = dir / "calls";
    asio::io_context io;
    std::optional<Receiver<UsbStatus>> rx;
    async::Task task;
    std::thread runner;

    // Puts fake_adb in place with the stream it plays (see fake_adb.cpp).
    void fake_adb(const std::string& stream, bool keeps_running = true, const std::string& later = {}) {
        test::write_file(dir / "stream", stream);
        if (!later.empty()) test::write_file(dir / "later", later);
        if (keeps_running) test::write_file(dir / "keeps-running", "");
        // Whole or not at all: the watcher may look for it at any moment.
        const auto partial = dir / "adb.partial";
        fs::copy_file(fs::absolute(QUILLORY_FAKE_ADB), partial, fs::copy_options::overwrite_existing);
        fs::rename(partial, adb);
    }
    // Windows keeps a running program's file until it has ended.
    static void remove_once_ended(const fs::path& file) {
        std::error_code ec;
        for (int i = 0; i < 500 && !fs::remove(file, ec) && ec; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(fs::exists(file));
    }

    void start(std::optional<fs::path> adb_path, std::optional<fs::path> platform_tools = std::nullopt,
               WatchTimings timings = fast) {
        auto [tx, r] = make_channel<UsbStatus>();
        rx.emplace(std::move(r));
        task = async::Task::spawn(io.get_executor(),
                                  watch(std::move(adb_path), std::move(platform_tools), std::move(tx), port, timings));
        runner = std::thread([this] { io.run(); });
    }

    std::optional<UsbStatus> next(std::chrono::milliseconds timeout = 10s) {
        return rx->recv_until(std::chrono::steady_clock::now() + timeout).second;
    }

    std::vector<std::string> call_lines() {
        std::vector<std::string> out;
        std::istringstream in(test::read_file(calls));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string reverse_call(const std::string& serial) {
        return fmt::format("ADB_MDNS=0 -s {} reverse tcp:{} tcp:{}", serial, port, port);
    }
    int count(const std::string& serial) {
        const auto text = test::read_file(dir / ("count-" + serial));
        return text.empty() ? 0 : std::stoi(text);
    }

    void TearDown() override {
        task.abort();
        EXPECT_TRUE(task.wait_for(10s));
        io.stop();
        if (runner.joinable()) runner.join();
        // No stand-in survives its watcher.
        std::istringstream pids(test::read_file(dir / "pids"));
        for (std::string word, pid; pids >> word >> pid;) EXPECT_FALSE(process::Process::open(std::stoi(pid))) << pid;
    }
};

}  // namespace watcher_test
}  // namespace quillory::adb
