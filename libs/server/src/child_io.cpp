/*
 * Holds the parts of the child I/O that are the same on every system. OutputPipe and ExitWatch
 * each share a Watched with the task, if any, that the system's half starts on the owner's own
 * strand. The task fills the Watched, the owner empties it with take, and dropping the owner posts
 * the task's close onto that strand. run_to_end ties two OutputPipes and an ExitWatch to one
 * Notifier and loops: drain both pipes, check whether the child has ended, then wait for the next
 * notify or deadline.
 */
#include "child_io.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quillory::adb::detail {

namespace {

// What adb says about one reverse run is a line or two; more is dropped.
constexpr std::size_t max_capture = 1 << 20;
// How long output may still come in once the child has ended while a
// grandchild keeps its pipes open.
constexpr auto settle_after_exit = std::chrono::milliseconds(100);

// Ends a task on its own strand, whichever thread drops its owner.
void close_on_strand(const Strand& strand, const std::shared_ptr<Watched>& watched) {
    // The lambda holds its own reference, so Watched lives until close has run even after the
    // owner is gone; close may be unset when no task was started.
    asio::post(strand, [watched] {
        if (watched->close) watched->close();
    });
}

void append_capped(std::string& into, std::string_view more) {
    // Keeps into at max_capture bytes: with 10 bytes of room, a 100-byte chunk adds 10, and once
    // full nothing is added. The min keeps the subtraction from wrapping.
    into.append(more.substr(0, max_capture - std::min(max_capture, into.size())));
}

}  // namespace

OutputPipe::OutputPipe(const asio::any_io_executor& executor, process::Handle pipe, std::shared_ptr<async::Notifier> wake)
    : strand_(asio::make_strand(executor)), watched_(std::make_shared<Watched>(std::move(wake))) {
    if (pipe) {
        start_reading(strand_, std::move(pipe), watched_);
    } else {
        // Without a pipe there is nothing to read, so it ends at once with no error and the first
        // take reports the end.
        watched_->finish(std::nullopt);
    }
}

OutputPipe::~OutputPipe() { close_on_strand(strand_, watched_); }

OutputPipe::Taken OutputPipe::take() {
    Taken taken;
    std::lock_guard lock(watched_->mutex);
    taken.bytes = std::exchange(watched_->bytes, {});
    // open_ makes the end or error show in exactly one take; when there is an error, end is
    // reported as false.
    if (open_ && watched_->done) {
        open_ = false;
        taken.end = !watched_->error;
        taken.error = watched_->error;
    }
    return taken;
}

Result<ExitWatch> ExitWatch::start(const asio::any_io_executor& executor, const process::Child& child,
                                   std::shared_ptr<async::Notifier> wake) {
    auto handle = child.exit_handle();
    if (!handle) return fail(std::move(handle.error()));
    auto strand = asio::make_strand(executor);
    auto watched = std::make_shared<Watched>(std::move(wake));
    start_exit_wait(strand, std::move(*handle), watched);
    return ExitWatch(std::move(strand), std::move(watched));
}

ExitWatch::~ExitWatch() {
    // A moved-from ExitWatch has no Watched and posts nothing.
    if (watched_) close_on_strand(strand_, watched_);
}

asio::awaitable<Result<process::Output>> run_to_end(process::Command command, std::chrono::milliseconds limit) {
    command.out = process::Stdio::Pipe;
    command.err = process::Stdio::Pipe;
    auto spawned = process::Child::spawn(command);
    if (!spawned) co_return fail(std::move(spawned.error()));
    process::Child& child = *spawned;  // killed and reaped on every early return

    const auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<async::Notifier>(executor);
    OutputPipe out(executor, child.take_stdout(), wake);
    OutputPipe err(executor, child.take_stderr(), wake);
    // Without it the child's end could only be guessed from its pipes.
    auto exit = ExitWatch::start(executor, child, wake);
    if (!exit) co_return fail(std::move(exit.error()).context("watching for the child's end"));

    const auto deadline = async::Clock::now() + limit;
    std::optional<async::Clock::time_point> settled;
    process::Output output;
    for (;;) {
        // Both pipes are drained on every pass, before the exit check, so bytes that came before
        // the child ended are kept.
        for (auto [pipe, text] : {std::pair{&out, &output.out}, std::pair{&err, &output.err}}) {
            auto taken = pipe->take();
            append_capped(*text, taken.bytes);
        }
        if (!settled) {
            auto status = child.try_wait();
            if (!status) co_return fail(std::move(status.error()));
            if (*status) {
                output.status = **status;
                // After the child ends, output still gets up to settle_after_exit to arrive.
                settled = async::Clock::now() + settle_after_exit;
            }
        }
        // is_open turns false only once take has seen a pipe's end, so both pipes closed means all
        // output is in.
        if (settled && ((!out.is_open() && !err.is_open()) || async::Clock::now() >= *settled)) co_return output;
        if (co_await async::stop_requested()) co_return fail("cancelled");
        // The limit counts only before the child ends; a limit of 2500 ms reads "didn't finish
        // within 2.5 s". wait reaps the killed child.
        if (!settled && async::Clock::now() >= deadline) {
            child.kill();
            (void)child.wait();
            co_return fail(fmt::format("didn't finish within {} s", limit.count() / 1000.0));
        }
        // Any notify from a pipe or from the exit watch ends this wait early.
        co_await wake->wait(settled ? *settled : deadline);
    }
}

}  // namespace quillory::adb::detail
