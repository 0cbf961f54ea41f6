#pragma once
// Small helpers for tasks on the Asio runtime (needs the quillory_asio target):
//
//   Notifier          a wake-up that any thread may raise and one coroutine awaits;
//   AsyncReceiver<T>  an awaitable receive on a quillory::Receiver (channel.hpp),
//                     so plain threads and tasks share one channel type;
//   make_reply<T>()   a one-shot reply: the answering side learns whether the
//                     requester still waits, the requester whether an answer came;
//   Task              a spawned coroutine that can be aborted and waited for, from
//                     a task or from a plain thread;
//   LoopThread        one named thread running one event loop, stopped and
//                     joined when it goes.
//
// No exception leaves these helpers: operations complete with error codes
// (as_tuple), a task body that throws simply ends, and a cancelled task sees
// its pending operation fail with operation_aborted. Run coroutines that use
// them as a Task: it turns off Asio's throw-on-cancel for the whole task.
//
// A task serving several sources shares one Notifier between their
// AsyncReceivers, tries each with try_recv, and waits on the notifier (with
// its next timer deadline) only when none had anything.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "quillory/core/channel.hpp"
#include "quillory/core/thread_name.hpp"

namespace quillory::async {

using Clock = std::chrono::steady_clock;

// Completion token for coroutines: results come back as a tuple, errors included.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// True once the calling task has been asked to stop.
inline asio::awaitable<bool> stop_requested() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// For code that may run inside a branch of an awaitable operator (|| &&):
// there every further co_await of a coroutine throws once the branch is
// cancelled, so read the state directly:
//   if (cancelled(co_await asio::this_coro::cancellation_state)) ...
// Of the helpers below only Notifier::wait() without a deadline (a single
// operation) is fit to be such a branch.
inline bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Waits until `deadline`; false when the wait was cancelled.
inline asio::awaitable<bool> sleep_until(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(use_tuple);
    co_return !ec;
}

// A level-triggered wake-up hint. notify() is thread-safe and never blocks;
// a notification raised while nobody waits is kept (at most one). Waiters
// must re-check their real condition after every wake, timeout or not.
class Notifier {
public:
    explicit Notifier(const asio::any_io_executor& executor) : channel_(executor, 1) {}

    void notify() { channel_.try_send(asio::error_code{}, true); }

    // True when notified; false when the deadline passed or the wait was cancelled.
    asio::awaitable<bool> wait(std::optional<Clock::time_point> deadline = std::nullopt) {
        if (!deadline) {
            auto [ec, ignored] = co_await channel_.async_receive(use_tuple);
            co_return !ec;
        }
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        auto result = co_await (channel_.async_receive(use_tuple) || timer.async_wait(use_tuple));
        co_return result.index() == 0 && !std::get<0>(std::get<0>(result));
    }

    // A callback for Receiver::set_waker that keeps this notifier alive.
    static std::function<void()> waker(std::shared_ptr<Notifier> self) {
        return [self = std::move(self)] { self->notify(); };
    }

private:
    // Two arguments: Asio 1.22 cannot pick channel traits for void(error_code).
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

// The receiving end of a quillory channel, awaited from a task. Senders stay
// plain quillory::Sender<T>s and may live on any thread.
template <class T>
class AsyncReceiver {
public:
    AsyncReceiver(Receiver<T> receiver, const asio::any_io_executor& executor)
        : receiver_(std::move(receiver)), notifier_(std::make_shared<Notifier>(executor)) {
        receiver_.set_waker(Notifier::waker(notifier_));
    }
    // Shares a notifier with other receivers, so that one task can wait on several.
    AsyncReceiver(Receiver<T> receiver, std::shared_ptr<Notifier> notifier)
        : receiver_(std::move(receiver)), notifier_(std::move(notifier)) {
        receiver_.set_waker(Notifier::waker(notifier_));
    }

    // The next value; nullopt once every sender is gone and the queue is
    // drained, or when the task is cancelled.
    asio::awaitable<std::optional<T>> recv() {
        auto [status, value] = co_await recv_until(std::nullopt);
        co_return std::move(value);
    }

    asio::awaitable<std::pair<RecvStatus, std::optional<T>>> recv_until(std::optional<Clock::time_point> deadline) {
        for (;;) {
            bool closed = false;
            if (auto value = receiver_.try_recv(&closed)) co_return std::pair{RecvStatus::Value, std::move(value)};
            if (closed) co_return std::pair{RecvStatus::Closed, std::optional<T>{}};
            const bool woken = co_await notifier_->wait(deadline);
            if (!woken && (cancelled(co_await asio::this_coro::cancellation_state) || (deadline && Clock::now() >= *deadline))) {
                // A value may have arrived together with the timeout.
                if (auto value = receiver_.try_recv(&closed)) co_return std::pair{RecvStatus::Value, std::move(value)};
                co_return std::pair{closed ? RecvStatus::Closed : RecvStatus::Timeout, std::optional<T>{}};
            }
        }
    }

    std::optional<T> try_recv(bool* closed = nullptr) { return receiver_.try_recv(closed); }
    const std::shared_ptr<Notifier>& notifier() const { return notifier_; }

private:
    Receiver<T> receiver_;
    std::shared_ptr<Notifier> notifier_;
};

// The answering side of a one-shot reply. Move-only; it answers at most once.
template <class T>
class ReplySender {
public:
    explicit ReplySender(Sender<T> sender) : sender_(std::move(sender)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept = default;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;

    // False when the requester has stopped waiting (the value is dropped).
    bool send(T value) {
        Sender<T> sender = std::move(sender_);
        return sender.send(std::move(value));
    }
    bool requester_gone() const { return sender_.receiver_gone(); }

private:
    Sender<T> sender_;
};

// The requester's side. nullopt means the answering side went without an answer.
template <class T>
class ReplyReceiver {
public:
    explicit ReplyReceiver(Receiver<T> receiver) : receiver_(std::move(receiver)) {}

    asio::awaitable<std::optional<T>> receive() {
        AsyncReceiver<T> rx(std::move(receiver_), co_await asio::this_coro::executor);
        co_return co_await rx.recv();
    }
    // Blocking form for plain threads.
    std::optional<T> wait() { return receiver_.recv(); }

private:
    Receiver<T> receiver_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
    auto [tx, rx] = make_channel<T>();
    return {ReplySender<T>(std::move(tx)), ReplyReceiver<T>(std::move(rx))};
}

// The value of an empty reply.
struct Done {};

// A coroutine running on its own strand. abort() asks it to stop: its pending
// operation completes with operation_aborted and stop_requested() turns true.
// Dropping the handle neither stops nor waits for the task.
class Task {
public:
    Task() = default;

    // Runs `body` on a new strand of `executor`.
    static Task spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
        return spawn_on(asio::make_strand(executor), std::move(body));
    }
    // Runs `body` on `strand`, which other tasks may share (a connection's
    // reader and writer use one socket, so they share one strand).
    static Task spawn_on(const asio::any_io_executor& strand, asio::awaitable<void> body) {
        Task task;
        auto state = std::make_shared<State>(strand);
        task.state_ = state;
        asio::co_spawn(state->strand, run(std::move(body)),
                       asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) { state->finish(); }));
        return task;
    }

    // Thread-safe; does nothing once the task has ended.
    void abort() const {
        if (!state_) return;
        asio::post(state_->strand, [state = state_] {
            if (!state->is_done()) state->signal.emit(asio::cancellation_type::all);
        });
    }

    bool valid() const { return state_ != nullptr; }
    bool finished() const { return !state_ || state_->is_done(); }

    // From a task: true once the task has ended, false at the deadline.
    asio::awaitable<bool> join(std::optional<Clock::time_point> deadline = std::nullopt) const {
        if (!state_) co_return true;
        auto notifier = std::make_shared<Notifier>(co_await asio::this_coro::executor);
        if (!state_->add_waiter(notifier)) co_return true;
        for (;;) {
            if (state_->is_done()) co_return true;
            const bool woken = co_await notifier->wait(deadline);
            if (state_->is_done()) co_return true;
            if (!woken && (cancelled(co_await asio::this_coro::cancellation_state) || (deadline && Clock::now() >= *deadline))) co_return false;
        }
    }

    // From a plain thread: true once the task has ended within `timeout`.
    bool wait_for(Clock::duration timeout) const {
        if (!state_) return true;
        std::unique_lock lock(state_->mutex);
        return state_->ended.wait_for(lock, timeout, [&] { return state_->done; });
    }

private:
    struct State {
        explicit State(asio::any_io_executor s) : strand(std::move(s)) {}
        asio::any_io_executor strand;
        asio::cancellation_signal signal;  // touched only on the strand
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::vector<std::shared_ptr<Notifier>> waiters;

        bool is_done() {
            std::lock_guard lock(mutex);
            return done;
        }
        bool add_waiter(std::shared_ptr<Notifier> n) {
            std::lock_guard lock(mutex);
            if (done) return false;
            waiters.push_back(std::move(n));
            return true;
        }
        void finish() {
            std::vector<std::shared_ptr<Notifier>> to_wake;
            {
                std::lock_guard lock(mutex);
                done = true;
                to_wake.swap(waiters);
            }
            ended.notify_all();
            for (auto& n : to_wake) n->notify();
        }
    };

    static asio::awaitable<void> run(asio::awaitable<void> body) {
        // Cancellation shows as error codes, never as exceptions.
        co_await asio::this_coro::throw_if_cancelled(false);
        try {
            co_await std::move(body);
        } catch (...) {
            // A task body reports through its channels; an escaped exception just ends it.
        }
    }

    std::shared_ptr<State> state_;
};

// One thread running one event loop until it is destroyed, which stops the
// loop and joins the thread; the handlers still on it are then dropped with
// the loop (destroy every Task handle that refers to it first). Made for one
// thread, so its handlers never need a lock among themselves.
class LoopThread {
public:
    // Throws std::system_error when the system refuses the thread.
    explicit LoopThread(const char* name)
        : work_(asio::make_work_guard(io_)), thread_([this, name] {
              thread_name::set_current(name);
              io_.run();
          }) {}
    ~LoopThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace quillory::async
