/*
 * Implements read_line for POSIX descriptors by polling until a newline arrives or the deadline
 * passes. Bytes read past the line stay in the caller's pending string, so the next call sees them
 * first.
 */
#include "line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quillory::test {

std::optional<std::string> read_line(int fd, std::string& pending, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A line already buffered is returned before any read, so one chunk holding several lines
        // serves several calls without waiting.
        if (auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is recomputed on each pass, so `limit` bounds the whole call rather than
        // each poll.
        if (left.count() <= 0 || fd < 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // At end of output or on an error, a partial last line with no newline stays in pending.
        if (n <= 0) return std::nullopt;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace quillory::test
