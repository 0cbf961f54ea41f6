// The adb watcher with a stand-in adb, the same on every system.
#include <chrono>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "quillory/core/log.hpp"
#include "watcher_fixture.hpp"

namespace quillory::adb::watcher_test {
namespace {

using ::testing::ElementsAre;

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
    EXPECT_EQ(count("flaky1"), 3);
}

TEST_F(Watcher, FailureTexts) {
    fake_adb(msg("quiet1\tdevice\nout1\tdevice\nlost1\tdevice\n"));
    start(adb);
    EXPECT_EQ(next(), found(adb));
    EXPECT_EQ(next(), devices({failed("quiet1", ""), failed("out1", "from stdout"),
                               failed("lost1", "error: device 'lost1' not found")}));
    // Retries keep failing the same way: nothing more is reported.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (count("quiet1") < 3 && std::chrono::steady_clock::now() < give_up) EXPECT_FALSE(next(100ms));
    EXPECT_GE(count("quiet1"), 3);
}

// A hung `adb reverse` is killed at its time limit and counts as failed
// (and is tried again), and the watcher goes on reporting what adb sends.
// The limit is the fixture's: the good call after a hung one must finish
// within it on a loaded machine too, and the hung one never ends.
TEST_F(Watcher, HungReverseIsKilledAndTheWatcherGoesOn) {
    fake_adb(msg("hang1\tdevice\n"), true, msg("hang1\tdevice\nok2\tdevice\n"));
    start(adb);
    EXPECT_EQ(next(), found(adb));
    const std::string timed_out = "didn't finish within 5 s";
    // Each report waits for a hung call to reach the limit.
    EXPECT_EQ(next(30s), devices({failed("hang1", timed_out)}));
    EXPECT_EQ(next(30s), devices({failed("hang1", timed_out), active("ok2")}));
    EXPECT_GE(count("hang1"), 2);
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
    EXPECT_EQ(count("ok1"), 2);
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
    remove_once_ended(adb);          // before the next search, at least 100 ms away
    EXPECT_EQ(next(), devices({}));  // the run's end
    EXPECT_EQ(next(), missing());
    EXPECT_FALSE(next(300ms));
}

TEST_F(Watcher, ConfiguredFolderOrMissingFileFallsBackToPlatformTools) {
    fake_adb(msg(""));
    const auto tools = dir.path() / "platform-tools";
    fs::create_directories(tools);
    fs::rename(adb, tools / executable_name);
    start(dir.path(), tools);  // a folder, not a file
    EXPECT_EQ(next(), found(tools / executable_name));
    EXPECT_EQ(next(), devices({}));
}

TEST(AdbLocate, ConfiguredPathFirstThenPlatformTools) {
    test::TempDir dir;
    const auto configured = dir.path() / "mine" / executable_name;
    const auto tools = dir.path() / "platform-tools";
    fs::create_directories(configured.parent_path());
    fs::create_directories(tools);
    test::write_file(configured, "");
    test::write_file(tools / executable_name, "");
#ifndef _WIN32
    test::NoInstalledAdb no_installed_adb;  // else an installed adb would be the last resort
#endif
    EXPECT_EQ(locate(configured, tools), configured);
    EXPECT_EQ(locate(dir.path() / "missing", tools), tools / executable_name);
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

}  // namespace
}  // namespace quillory::adb::watcher_test
