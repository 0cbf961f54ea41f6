// The reading thread waits in poll on the input and on a pipe that the
// reader's destructor writes to, so it can be stopped while input is idle.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "console/line_reader.hpp"

namespace quillory::console {

// Owns the stop pipe and the reading thread. The destructor writes one byte to wake the thread,
// joins it, and only then closes both pipe ends, so the thread never polls a closed descriptor.
struct LineReader::Native {
    int stop[2] = {-1, -1};
    std::thread thread;

    ~Native() {
        if (stop[1] >= 0) {
            char c = 0;
            (void)!::write(stop[1], &c, 1);
        }
        if (thread.joinable()) thread.join();
        for (int fd : stop)
            if (fd >= 0) ::close(fd);
    }

    static void read_lines(int fd, int stop, LineSplitter lines) {
        std::array<char, 8192> buffer{};
        for (;;) {
            std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop, POLLIN, 0}}};
            // A poll interrupted by a signal is retried; any other poll error ends with a plain
            // end mark.
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // The stop pipe is checked before the input, so a stop wins even when input is also
            // ready, and no end mark is sent.
            if (fds[1].revents != 0) return;  // the console has ended
            const auto n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A zero-byte read is end of file, so a last unterminated line is still sent. A read
            // error drops it.
            if (n <= 0) return lines.end(n == 0);
            if (!lines.feed({buffer.data(), static_cast<std::size_t>(n)})) break;
        }
        lines.end(false);
    }
};

LineReader::LineReader(int fd, std::shared_ptr<async::Notifier> notifier) : native_(std::make_unique<Native>()) {
    auto [tx, rx] = make_channel<std::optional<std::string>>();
    lines_.emplace(std::move(rx));
    lines_->set_waker(async::Notifier::waker(std::move(notifier)));
    // Without a stop pipe no thread starts and the channel gets the end mark at once. Both fds are
    // set to -1 so the destructor neither writes nor closes them.
    if (::pipe(native_->stop) != 0) {
        tx.send(std::nullopt);
        native_->stop[0] = native_->stop[1] = -1;
        return;
    }
    native_->thread = std::thread(Native::read_lines, fd, native_->stop[0], LineSplitter(std::move(tx)));
}

LineReader::~LineReader() = default;

}  // namespace quillory::console
