/*
 * Routes SIGINT and SIGTERM to a quit request through a self-pipe. `start` makes a close-on-exec
 * pipe with a non-blocking write end and starts a reader thread on the read end. It then publishes
 * the write end in an atomic and installs `on_signal` for each signal, saving the earlier actions.
 * The handler writes the signal number as one byte; the thread logs it and calls the waker's
 * `request_quit`. The destructor restores the saved actions, clears the atomic and writes the stop
 * byte that ends the thread before it is joined.
 */
#include "gui/quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "quillory/core/log.hpp"
#include "quillory/core/thread_name.hpp"
#include "quillory/core/unique_fd.hpp"

namespace quillory::gui {

namespace {

constexpr int stopped_signals[] = {SIGINT, SIGTERM};
constexpr unsigned char stop_reading = 0;  // not a signal number

// The write end of the pipe while handlers are installed.
std::atomic<int> signal_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free atomic");

extern "C" void on_signal(int signal) {
    // write may change errno, and the interrupted code must find it as it was.
    const int saved = errno;
    const int fd = signal_pipe.load();
    const auto byte = static_cast<unsigned char>(signal);
    // A negative descriptor means handlers are being removed, so the byte is dropped; a failed or
    // full write is ignored.
    if (fd >= 0) (void)!write(fd, &byte, 1);
    errno = saved;
}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "a signal";
    }
}

class PosixQuitSignals final : public QuitSignals {
public:
    ~PosixQuitSignals() override {
        // Only the actions actually installed come back; if the second sigaction failed,
        // installed_ is 1.
        for (std::size_t i = 0; i < installed_; ++i) sigaction(stopped_signals[i], &previous_[i], nullptr);
        // Cleared before the stop byte, so a signal arriving now writes nothing.
        signal_pipe.store(-1);
        const unsigned char byte = stop_reading;
        (void)!write(write_.get(), &byte, 1);
        // Not joinable when `start` failed before the thread was made.
        if (thread_.joinable()) thread_.join();
    }

    Result<void> start(std::shared_ptr<Waker> waker) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno, "can't make the signal pipe");
        read_ = UniqueFd(fds[0]);
        write_ = UniqueFd(fds[1]);
        // A full pipe drops a signal rather than blocking the handler; one is enough.
        if (fcntl(write_.get(), F_SETFL, O_NONBLOCK) != 0) return fail_errno(errno, "can't set up the signal pipe");
        try {
            thread_ = std::thread([fd = read_.get(), waker = std::move(waker)] { read_signals(fd, *waker); });
        } catch (const std::system_error& e) {
            return fail(fmt::format("can't start the signal thread: {}", e.what()));
        }
        // Published only once the reader thread runs, so no byte lands in a pipe that nobody
        // reads.
        signal_pipe.store(write_.get());
        struct sigaction action {};
        action.sa_handler = on_signal;
        // SA_RESTART: calls the signal interrupts restart instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (int signal : stopped_signals) {
            if (sigaction(signal, &action, &previous_[installed_]) != 0) {
                return fail_errno(errno, "can't handle SIGINT and SIGTERM");  // the destructor undoes the rest
            }
            ++installed_;
        }
        return {};
    }

private:
    static void read_signals(int fd, Waker& waker) {
        thread_name::set_current("quillory-signals");
        for (;;) {
            unsigned char byte = 0;
            const ssize_t n = read(fd, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            // End of file, a read error or the stop byte ends the thread.
            if (n <= 0 || byte == stop_reading) return;
            QLOG_INFO("quillory::gui", fmt::format("{} received; quitting", signal_name(byte)));
            waker.request_quit();
        }
    }

    UniqueFd read_;
    UniqueFd write_;
    std::thread thread_;
    struct sigaction previous_[std::size(stopped_signals)] {};
    std::size_t installed_ = 0;
};

}  // namespace

Result<std::unique_ptr<QuitSignals>> QuitSignals::install(std::shared_ptr<Waker> waker) {
    auto signals = std::make_unique<PosixQuitSignals>();
    // On failure the object is destroyed here, so its destructor restores whatever `start` had
    // installed.
    if (auto started = signals->start(std::move(waker)); !started) return std::unexpected(started.error());
    return signals;
}

}  // namespace quillory::gui
