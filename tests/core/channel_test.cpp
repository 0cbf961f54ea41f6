#include "quillory/core/channel.hpp"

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
    int wakes = 0;
    rx.set_waker([&] { ++wakes; });
    std::thread t([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 100; ++i) tx.send(i);
    });
    int expected = 0;
    while (auto v = rx.recv()) EXPECT_EQ(*v, expected++);
    t.join();
    EXPECT_EQ(expected, 100);
    EXPECT_EQ(wakes, 101);  // every send, then the end
}

}  // namespace
}  // namespace quillory
