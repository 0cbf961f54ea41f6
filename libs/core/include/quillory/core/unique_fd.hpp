#pragma once
// An owned POSIX file descriptor, closed when dropped, and whole reads and
// writes on a descriptor. Used by the POSIX seams (and by process::Child for
// its pipes and pidfd).

#include <cstdint>
#include <span>
#include <utility>

#include "quillory/core/error.hpp"

namespace quillory {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership without closing (e.g. to an Asio descriptor).
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and takes `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Reads exactly `into.size()` bytes, retrying when interrupted; an early end
// of file fails with EIO.
Result<void> read_exact(int fd, std::span<std::uint8_t> into);
// Writes all of `bytes`, retrying when interrupted.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace quillory
