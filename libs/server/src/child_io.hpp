#pragma once
// Children of the adb watcher on the Asio runtime: an output pipe read
// without blocking a worker thread, and a run to the end with both outputs
// captured. POSIX: pipes and the child's pidfd as Asio descriptors.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include <asio.hpp>

#include "quillory/core/error.hpp"
#include "quillory/core/process.hpp"

namespace quillory::adb::detail {

// One output pipe of a child. Waiting and reading are separate steps, so a
// wait can race a timer (`||`) without losing bytes: readiness is all the
// loser gives up.
class OutputPipe {
public:
    OutputPipe(const asio::any_io_executor& executor, UniqueFd fd);
    ~OutputPipe();
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // Completes once a read would not block, or when cancelled. A closed
    // pipe never becomes readable.
    asio::awaitable<void> readable();

    struct Read {
        std::size_t size = 0;              // 0 when nothing was ready after all
        bool end = false;                  // the child closed its end
        std::optional<std::string> error{};  // the system's error text
    };
    Read read_now(std::span<char> into);

    bool is_open() const;
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs `command` to its end, capturing standard output and error while it
// runs; what is left in the pipes when it ends is taken without waiting for
// them to close (a grandchild may hold them). Cancelling the task kills the
// child.
asio::awaitable<Result<process::Output>> run_to_end(process::Command command);

}  // namespace quillory::adb::detail
