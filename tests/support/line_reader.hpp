#pragma once
// Reading a child's output line by line, with a time limit.

#include <chrono>
#include <optional>
#include <string>

#include "quillory/core/process.hpp"
#include "quillory/core/unique_fd.hpp"

namespace quillory::test {

// The next line (without its end) from `fd`, or nullopt when none came
// within `limit` or the output ended. `pending` keeps what was read past the
// line, for the next call.
std::optional<std::string> read_line(int fd, std::string& pending, std::chrono::milliseconds limit);

// The same over a descriptor it owns.
class LineReader {
public:
    explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}
    explicit LineReader(process::Handle fd) : fd_(static_cast<int>(fd.release())) {}
    std::optional<std::string> next(std::chrono::milliseconds limit) { return read_line(fd_.get(), pending_, limit); }

private:
    UniqueFd fd_;
    std::string pending_;
};

}  // namespace quillory::test
