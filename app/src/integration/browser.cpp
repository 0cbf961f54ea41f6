#include "integration/browser.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quillory/core/log.hpp"

namespace quillory::browser {

namespace {

constexpr const char* log_target = "quillory::browser";

// An opening waits at most this long for the one before it: a browser that
// the system runs in the foreground must not hold back the next link.
constexpr auto turn_limit = std::chrono::seconds(2);

// Ready once the latest opening has been handed over (or its thread is gone).
struct Turns {
    std::mutex mutex;
    std::shared_future<void> last;
};
Turns& turns() {
    static Turns instance;
    return instance;
}

}  // namespace

bool accepts(std::string_view address) { return address.size() >= 8 && address.starts_with("https://"); }

void open(std::string_view address) {
    if (!accepts(address)) {
        QLOG_WARN(log_target, fmt::format("not opening {}: only https links are opened", address));
        return;
    }
    std::promise<void> handed_over;
    std::shared_future<void> before;
    {
        auto& t = turns();
        std::lock_guard lock(t.mutex);
        before = std::exchange(t.last, handed_over.get_future().share());
    }
    try {
        // A thread that can't start drops its promise, which frees the next opening's turn.
        std::thread([url = std::string(address), before, handed_over = std::move(handed_over)]() mutable {
            if (before.valid()) before.wait_for(turn_limit);
            open_url(std::move(url));
            handed_over.set_value();
        }).detach();
    } catch (const std::system_error& e) {
        QLOG_WARN(log_target, fmt::format("can't open {}: {}", address, e.code().message()));
    }
}

}  // namespace quillory::browser
