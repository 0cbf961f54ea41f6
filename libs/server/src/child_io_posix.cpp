#include "child_io.hpp"

#include <algorithm>
#include <array>

#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "quillory/core/async.hpp"

namespace quillory::adb::detail {

using namespace asio::experimental::awaitable_operators;
using Descriptor = asio::posix::stream_descriptor;

struct OutputPipe::Impl {
    Impl(const asio::any_io_executor& executor, UniqueFd fd) : d(executor, fd.release()) { d.non_blocking(true); }
    Descriptor d;
};

OutputPipe::OutputPipe(const asio::any_io_executor& executor, UniqueFd fd)
    : impl_(std::make_unique<Impl>(executor, std::move(fd))) {}
OutputPipe::~OutputPipe() = default;

asio::awaitable<void> OutputPipe::readable() {
    if (impl_->d.is_open()) {
        co_await impl_->d.async_wait(Descriptor::wait_read, async::use_tuple);
    } else {
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(async::use_tuple);
    }
}

OutputPipe::Read OutputPipe::read_now(std::span<char> into) {
    if (!impl_->d.is_open()) return {.end = true};
    asio::error_code ec;
    const auto n = impl_->d.read_some(asio::buffer(into.data(), into.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
    if (ec == asio::error::eof) return {.end = true};
    if (ec) return {.error = Error::from_code(ec).joined()};
    return {.size = n};
}

bool OutputPipe::is_open() const { return impl_->d.is_open(); }

void OutputPipe::close() {
    asio::error_code ignored;
    impl_->d.close(ignored);
}

namespace {

// What adb says about one reverse run is a line or two; more is dropped.
constexpr std::size_t max_capture = 1 << 20;

// Appends what `pipe` has now (a bounded amount, so that a child that never
// stops writing can't hold the task); closes it at its end or on an error.
void take_available(OutputPipe& pipe, std::string& into) {
    std::array<char, 4096> buf;
    for (int reads = 0; reads < 256 && pipe.is_open(); ++reads) {
        const auto r = pipe.read_now(buf);
        if (r.end || r.error) {
            pipe.close();
            return;
        }
        if (r.size == 0) return;
        into.append(buf.data(), std::min(r.size, max_capture - std::min(max_capture, into.size())));
    }
}

}  // namespace

asio::awaitable<Result<process::Output>> run_to_end(process::Command command) {
    command.out = process::Stdio::Pipe;
    command.err = process::Stdio::Pipe;
    auto spawned = process::Child::spawn(command);
    if (!spawned) co_return fail(std::move(spawned.error()));
    process::Child& child = *spawned;

    const auto exec = co_await asio::this_coro::executor;
    OutputPipe out(exec, child.take_stdout());
    OutputPipe err(exec, child.take_stderr());
    // The child's end; a duplicate, since the Child keeps its own pidfd.
    Descriptor ended(exec);
    if (child.exit_fd() >= 0) ended.assign(::dup(child.exit_fd()));

    process::Output output;
    for (;;) {
        if (ended.is_open()) {
            co_await (out.readable() || err.readable() || ended.async_wait(Descriptor::wait_read, async::use_tuple));
        } else {
            // No pidfd: the pipes' end stands in for the child's.
            co_await (out.readable() || err.readable());
        }
        if (co_await async::stop_requested()) co_return fail("cancelled");
        take_available(out, output.out);
        take_available(err, output.err);
        auto status = child.try_wait();
        if (!status) co_return fail(std::move(status.error()));
        if (*status) {
            take_available(out, output.out);
            take_available(err, output.err);
            output.status = **status;
            co_return output;
        }
        if (!out.is_open() && !err.is_open() && !ended.is_open()) {
            auto s = child.wait();
            if (!s) co_return fail(std::move(s.error()));
            output.status = *s;
            co_return output;
        }
    }
}

}  // namespace quillory::adb::detail
