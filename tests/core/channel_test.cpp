#include "quillory/core/channel.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace quillory {
namespace {

TEST(Channel, DrainsThenEndsWhenLastSenderGoes) {
    auto [tx, rx] = make_channel<int>();
    {
        Sender<int> second = tx;
        second.send(1);
    }
    tx.send(2);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    rx.close();
    EXPECT_FALSE(tx.send(1));
    EXPECT_TRUE(tx.receiver_gone());
}

TEST(Channel, TimedReceiveAndCrossThread) {
    auto [tx, rx] = make_channel<int>();
    auto [status, value] = rx.recv_until(std::chrono::steady_clock::now());
    EXPECT_EQ(status, RecvStatus::Timeout);
    std::atomic<int> wakes = 0;
    rx.set_waker([&] { ++wakes; });
    std::thread t([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 100; ++i) tx.send(i);
    });
    int expected = 0;
    while (auto v = rx.recv()) EXPECT_EQ(*v, expected++);
    t.join();
    EXPECT_EQ(expected, 100);
    EXPECT_GE(wakes, 2);  // at least the first send and the end
    EXPECT_LE(wakes, 101);
}

// The receiving side is woken when the queue stops being empty, not for
// every value: a receiver drains before it waits, so it misses nothing.
TEST(Channel, WakesOnlyWhenTheQueueWasEmpty) {
    auto [tx, rx] = make_channel<int>();
    int wakes = 0;
    rx.set_waker([&] { ++wakes; });
    tx.send(1);
    tx.send(2);
    tx.send(3);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(rx.try_recv(), 1);
    tx.send(4);
    EXPECT_EQ(wakes, 1) << "the queue still held values";
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 3);
    EXPECT_EQ(rx.try_recv(), 4);
    tx.send(5);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(rx.try_recv(), 5);
    { auto gone = std::move(tx); }
    EXPECT_EQ(wakes, 3) << "the end wakes too";
}

// A blocked receiver is woken by the send that fills its empty queue, and
// a timed wait sees values sent while it did not wait.
TEST(Channel, BlockedReceiverSeesEverySend) {
    auto [tx, rx] = make_channel<int>();
    for (int round = 0; round < 200; ++round) {
        std::thread sender([&tx, round] {
            tx.send(2 * round);
            tx.send(2 * round + 1);
        });
        EXPECT_EQ(rx.recv(), 2 * round);
        auto [status, value] = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        EXPECT_EQ(status, RecvStatus::Value);
        EXPECT_EQ(value, 2 * round + 1);
        sender.join();
    }
}

}  // namespace
}  // namespace quillory
