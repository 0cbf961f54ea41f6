#include "gui/window_system.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>

#include <fmt/format.h>

// After everything else: Xlib's macros (None, Status, Bool ...) reach no other header.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace quillory::gui::window_system {

namespace {

// GLFW's connection between `start` and `stop`, and whether its server has gone.
std::atomic<Display*> watched{nullptr};
std::atomic<bool> display_lost{false};
std::string display_name;  // the loop's thread only
// Other threads wake the loop through this; made once, kept for the process.
std::atomic<int> wake_fd{-1};
XIOErrorHandler previous_io_error = nullptr;
std::atomic<int> exit_on_loss{0};

// Process-wide: Xlib's default prints a line and ends the process. Other
// connections (the monitor list's, the injector's) keep the handler that was
// there before.
int on_io_error(Display* display) {
    // The loop says it, in the log and on standard error, unless GLFW is in a
    // call that would never return.
    if (display == watched.load() && exit_on_loss.load() == 0) return 0;
    return previous_io_error != nullptr ? previous_io_error(display) : 0;
}

// GLFW's connection only, in place of exit(): Xlib's calls on it return at
// once from now on, and the loop sees the loss after its current call.
void on_lost(Display*, void*) {
    display_lost.store(true);
    wake();
}


}  // namespace

Result<void> start() {
    Display* display = glfwGetX11Display();
    if (display == nullptr) return fail("GLFW has no X connection");
    if (wake_fd.load() < 0) {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return fail_errno(errno, "can't make the window's wake-up descriptor");
        wake_fd.store(fd);
    }
    static std::once_flag once;
    std::call_once(once, [] { previous_io_error = XSetIOErrorHandler(on_io_error); });
    display_name = fmt::format("the X server {}", DisplayString(display));
    display_lost.store(false);
    XSetIOErrorExitHandler(display, on_lost, nullptr);
    watched.store(display);
    return {};
}

void stop() { watched.store(nullptr); }

void wake() {
    const std::uint64_t one = 1;
    if (const int fd = wake_fd.load(); fd >= 0) (void)!::write(fd, &one, sizeof one);
}


void wait(std::optional<std::chrono::steady_clock::duration> timeout) {
    Display* display = watched.load();
    if (display == nullptr || display_lost.load()) return;
    // Events read along with a reply wait in Xlib's queue, out of poll's
    // sight; XPending also sends what is still buffered. It may meet the loss.
    if (XPending(display) > 0 || display_lost.load()) return;
    int ms = -1;
    if (timeout) {
        const auto rounded_up = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
        ms = static_cast<int>(std::clamp<decltype(rounded_up)>(rounded_up, 0, INT_MAX));
    }
    const int fd = wake_fd.load();
    pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(waits, 2, ms) > 0 && waits[1].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(fd, &count, sizeof count);
    }
}

ExitOnLoss::ExitOnLoss() { exit_on_loss.fetch_add(1); }

ExitOnLoss::~ExitOnLoss() { exit_on_loss.fetch_sub(1); }

std::optional<std::string> lost() {
    if (!display_lost.load()) return std::nullopt;
    return display_name;
}

}  // namespace quillory::gui::window_system
