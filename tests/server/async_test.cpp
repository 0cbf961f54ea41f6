/*
 * Tests the async helpers on a test runtime: a channel fed from plain threads and read by an
 * AsyncReceiver inside a coroutine, a deadline-bounded receive, a one-shot reply pair either end
 * of which may go away, and Task, which runs a coroutine that can be aborted, waited on from a
 * plain thread or joined from a coroutine with a deadline.
 */
#include <quillory/core/async.hpp>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "runtime.hpp"

namespace quillory::async {
namespace {

using namespace std::chrono_literals;
using test::Runtime;

TEST(AsyncReceiver, ReceivesFromPlainThreadsInOrderThenEnds) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>();
    // The producer owns the only sender; when the thread ends it is destroyed, which makes recv
    // return empty and ends the receiving loop.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 2000; ++i) tx.send(i);
    });
    const auto received = rt.run([](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
        AsyncReceiver<int> in(std::move(rx), co_await asio::this_coro::executor);
        std::vector<int> got;
        while (auto v = co_await in.recv()) got.push_back(*v);
        co_return got;
    }(std::move(rx)));
    producer.join();
    ASSERT_EQ(received.size(), 2000u);
    // All 2000 values arrive in the order sent.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
}

TEST(AsyncReceiver, TimesOutWithoutLosingALaterValue) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>();
    // The receiver lives outside both coroutines so the second run reads from the same one that
    // timed out.
    auto in = std::make_shared<std::optional<AsyncReceiver<int>>>();
    const auto first = rt.run([](Receiver<int> rx, decltype(in) in) -> asio::awaitable<RecvStatus> {
        in->emplace(std::move(rx), co_await asio::this_coro::executor);
        auto [status, value] = co_await (*in)->recv_until(Clock::now() + 20ms);
        co_return status;
    }(std::move(rx), in));
    // Nothing was sent within 20ms, so the first wait reports Timeout.
    EXPECT_EQ(first, RecvStatus::Timeout);
    tx.send(7);
    const auto second = rt.run([](decltype(in) in) -> asio::awaitable<std::optional<int>> {
        auto [status, value] = co_await (*in)->recv_until(Clock::now() + 2s);
        co_return value;
    }(in));
    // The value sent after the timeout is still delivered.
    EXPECT_EQ(second, 7);
    in->reset();
}

TEST(AsyncReply, AnswerArrivesAndSenderSeesAGoneRequester) {
    Runtime rt;
    {
        auto [tx, rx] = make_reply<std::string>();
        std::thread answer([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("pong")); });
        EXPECT_EQ(rt.run(rx.receive()), "pong");
        answer.join();
    }
    {
        // The answering side goes without answering: the requester gets nullopt.
        auto [tx, rx] = make_reply<int>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(rt.run(rx.receive()), std::nullopt);
    }
    {
        auto [tx, rx] = make_reply<int>();
        { auto gone = std::move(rx); }
        // With the requester gone, send reports false.
        EXPECT_TRUE(tx.requester_gone());
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(AsyncTask, AbortEndsAPendingWaitAndJoinSeesTheEnd) {
    Runtime rt;
    std::atomic<bool> saw_stop{false};
    auto task = Task::spawn(rt.executor(), [](std::atomic<bool>& saw_stop) -> asio::awaitable<void> {
        // An abort cuts the hour-long sleep short: sleep_until returns false and stop_requested
        // then reports true.
        const bool slept = co_await sleep_until(Clock::now() + 1h);
        saw_stop = !slept && co_await stop_requested();
    }(saw_stop));
    EXPECT_FALSE(task.wait_for(20ms));
    EXPECT_FALSE(task.finished());
    task.abort();
    // After abort, the task ends well inside the 2s wait.
    EXPECT_TRUE(task.wait_for(2s));
    EXPECT_TRUE(saw_stop);
    EXPECT_TRUE(rt.run(task.join(Clock::now() + 1s)));
    task.abort();  // harmless once ended
}

TEST(AsyncTask, JoinFromATaskHonoursItsDeadline) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>();
    auto task = Task::spawn(rt.executor(), [](Receiver<int> rx) -> asio::awaitable<void> {
        AsyncReceiver<int> in(std::move(rx), co_await asio::this_coro::executor);
        co_await in.recv();
    }(std::move(rx)));
    // The task is blocked in recv, so the 20ms join deadline passes with false; once a value
    // arrives the task finishes and the next join succeeds.
    EXPECT_FALSE(rt.run(task.join(Clock::now() + 20ms)));
    tx.send(1);
    EXPECT_TRUE(rt.run(task.join(Clock::now() + 2s)));
}

TEST(AsyncTask, AnEscapingExceptionOnlyEndsTheTask) {
    Runtime rt;
    auto task = Task::spawn(rt.executor(), []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    }());
    // The thrown exception ends the task and wait_for still sees it finish, without the exception
    // reaching the test.
    EXPECT_TRUE(task.wait_for(2s));
}

}  // namespace
}  // namespace quillory::async
