#pragma once
// Children of the adb watcher on the Asio runtime: output pipes read without
// blocking a worker thread, a child's end noticed, and a run to the end with
// a time limit.
//
// Reading is completion-based (a read is started and completes with bytes),
// which the completion port on Windows and the reactor elsewhere both serve.
// A task per pipe moves what arrives into a buffer and raises the owner's
// Notifier, so the owner waits in one place, with a deadline, and no bytes
// are lost to a timer or a cancellation. Each system's half only opens its
// stream types and starts the tasks (child_io_posix.cpp, child_io_windows.cpp).

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>

#include "quillory/core/async.hpp"
#include "quillory/core/error.hpp"
#include "quillory/core/process.hpp"

namespace quillory::adb::detail {

using Strand = asio::strand<asio::any_io_executor>;

// What a pipe's read task or an exit wait has to tell its owner. Filled on
// the task's strand, taken from the owner's thread.
struct Watched {
    explicit Watched(std::shared_ptr<async::Notifier> w) : wake(std::move(w)) {}

    std::mutex mutex;
    std::string bytes;                 // arrived, not yet taken
    bool done = false;                 // end of the pipe, or the child has ended
    std::optional<std::string> error;  // a read or wait failed: the system's text
    std::shared_ptr<async::Notifier> wake;
    std::function<void()> close;       // ends the task; set by its starter, run on the strand

    void deliver(const char* data, std::size_t size) {
        {
            std::lock_guard lock(mutex);
            bytes.append(data, size);
        }
        wake->notify();
    }
    void finish(std::optional<std::string> why) {
        {
            std::lock_guard lock(mutex);
            done = true;
            error = std::move(why);
        }
        wake->notify();
    }
};

// Each system's half. Both take over `handle` and start at once.
void start_reading(const Strand& strand, process::Handle pipe, const std::shared_ptr<Watched>& watched);
void start_exit_wait(const Strand& strand, process::Handle exit, const std::shared_ptr<Watched>& watched);

// The read task of either half: reads until the end, an error or `close`.
template <class Stream>
asio::awaitable<void> read_until_end(std::shared_ptr<Stream> stream, std::shared_ptr<Watched> watched) {
    std::array<char, 4096> buffer;
    for (;;) {
        auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer), async::use_tuple);
        if (n > 0) watched->deliver(buffer.data(), n);
        if (ec == asio::error::operation_aborted) co_return;  // closed by its owner
        if (ec == asio::error::eof || ec == asio::error::broken_pipe) co_return watched->finish(std::nullopt);
        if (ec) co_return watched->finish(Error::from_code(ec).joined());
    }
}

// One output pipe of a child.
class OutputPipe {
public:
    // Starts reading `pipe`; `wake` is raised for everything that arrives and
    // for the end.
    OutputPipe(const asio::any_io_executor& executor, process::Handle pipe, std::shared_ptr<async::Notifier> wake);
    // Stops reading and closes the pipe.
    ~OutputPipe();
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    struct Taken {
        std::string bytes;                 // everything that arrived since the last take
        bool end = false;                  // the child closed its end, after these bytes
        std::optional<std::string> error;  // reading failed (the system's text)
    };
    Taken take();
    // Until the end or an error has been taken.
    bool is_open() const { return open_; }

private:
    Strand strand_;
    std::shared_ptr<Watched> watched_;
    bool open_ = true;
};

// Raises `wake` once the child has ended.
class ExitWatch {
public:
    // Fails when the system gives no handle to wait on.
    static Result<ExitWatch> start(const asio::any_io_executor& executor, const process::Child& child,
                                   std::shared_ptr<async::Notifier> wake);
    ExitWatch(ExitWatch&&) noexcept = default;
    ExitWatch& operator=(ExitWatch&&) noexcept = default;
    ~ExitWatch();

private:
    ExitWatch(Strand strand, std::shared_ptr<Watched> watched) : strand_(std::move(strand)), watched_(std::move(watched)) {}
    Strand strand_;
    std::shared_ptr<Watched> watched_;
};

// Runs `command` to its end, capturing standard output and error while it
// runs. A child still running after `limit` is killed and the result is the
// error "didn't finish within {} s"; cancelling the task kills it too. What
// arrives soon after the child's end is still taken, without waiting for
// the pipes to close (a grandchild may hold them).
asio::awaitable<Result<process::Output>> run_to_end(process::Command command, std::chrono::milliseconds limit);

}  // namespace quillory::adb::detail
