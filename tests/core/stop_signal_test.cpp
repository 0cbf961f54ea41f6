#include "quillory/core/stop_signal.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quillory {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, ARequestEndsEverySleepAndEachLaterOneAtOnce) {
    StopSignal stop;
    EXPECT_TRUE(stop.sleep(1ms)) << "a sleep that ran out";
    std::thread sleeper([&] { EXPECT_FALSE(stop.sleep(std::nullopt)); });
    std::thread timed([&] { EXPECT_FALSE(stop.sleep(1h)); });
    stop.request();
    sleeper.join();
    timed.join();
    EXPECT_TRUE(stop.requested());
    EXPECT_FALSE(stop.sleep(1h));
    stop.request();  // a second request changes nothing
}

TEST(StopSignal, TheHookRunsOnRequestOrAtOnceAndNotAfterItsEnd) {
    StopSignal stop;
    int woken = 0;
    {
        const auto hook = stop.on_request([&] { ++woken; });
        EXPECT_EQ(woken, 0);
        stop.request();
        EXPECT_EQ(woken, 1);
    }
    {
        const auto hook = stop.on_request([&] { ++woken; });
        EXPECT_EQ(woken, 2) << "the request came before the hook";
    }
    StopSignal later;
    { const auto hook = later.on_request([&] { ++woken; }); }
    later.request();
    EXPECT_EQ(woken, 2) << "the hook had ended";
}

TEST(StoppableThread, GoingAwayStopsAndJoinsItsThread) {
    std::atomic<bool> ended = false;
    {
        StoppableThread thread([&](StopSignal& stop) {
            while (stop.sleep(std::nullopt)) {
            }
            ended = true;
        });
        EXPECT_TRUE(thread.joinable());
    }
    EXPECT_TRUE(ended);

    StoppableThread empty;
    EXPECT_FALSE(empty.joinable());
    empty.stop();
}

TEST(StoppableThread, AMovedThreadIsStoppedByItsNewOwnerAndAReplacedOneAtOnce) {
    std::atomic<int> ended = 0;
    const auto body = [&](StopSignal& stop) {
        stop.sleep(std::nullopt);
        ++ended;
    };
    StoppableThread first(body);
    StoppableThread owner(std::move(first));
    EXPECT_FALSE(first.joinable());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    owner = StoppableThread(body);
    EXPECT_EQ(ended, 1) << "the replaced thread was stopped and joined";
    owner.stop();
    EXPECT_EQ(ended, 2);
}

// A stop that races with the sleeper's wake-up or with the thread's own end,
// many times over: a watcher stopped at the program's end must never hang.
// (A stop token's wait hung this way within about 1,500 rounds under Wine.)
TEST(StoppableThread, StoppingWhileTheThreadSleepsOrEndsNeverHangs) {
    for (int i = 0; i < 3000; ++i) {
        StoppableThread thread([i](StopSignal& stop) {
            const auto hook = stop.on_request([] {});
            if (i % 2 == 0) {
                stop.sleep(std::chrono::hours(1));
            } else {
                stop.sleep(std::chrono::microseconds(i % 7));
            }
        });
        if (i % 3 == 0) std::this_thread::yield();
    }
}

}  // namespace
}  // namespace quillory
