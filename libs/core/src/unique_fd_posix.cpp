/*
 * Owns a POSIX descriptor and moves whole buffers through read or write, retrying interrupted
 * calls and continuing after short transfers.
 */
#include "quillory/core/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace quillory {

void UniqueFd::reset(int fd) {
    // A negative value means empty, so resetting an empty one only stores the new descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

// Moves `size` bytes through `io` (a read or a write from the given offset).
template <class Io>
Result<void> whole(std::size_t size, Io io) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = io(done);
        if (n < 0 && errno == EINTR) continue;
        // A zero return, which read gives at end of file, becomes EIO, so a truncated stream fails
        // instead of looping forever.
        if (n <= 0) return fail(Error::from_errno(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Result<void> read_exact(int fd, std::span<std::uint8_t> into) {
    return whole(into.size(), [&](std::size_t done) { return ::read(fd, into.data() + done, into.size() - done); });
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    return whole(bytes.size(), [&](std::size_t done) { return ::write(fd, bytes.data() + done, bytes.size() - done); });
}

}  // namespace quillory
