/*
 * Runs the USB set-up in the background: spawn_usb_setup starts usb_setup_thread on a
 * std::jthread, which has download_and_install fetch, verify and install the platform-tools
 * archive while download_progress publishes the received counts. The thread turns the outcome into
 * one status update: Idle when a stop cut it short, Failed with the error text, or Ready followed
 * by one message on usb_restart. Exceptions are caught inside the thread, so none leaves it.
 */
#include "service/usb_setup.hpp"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quillory/core/log.hpp"

namespace quillory::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* log_target = "quillory::service";

// The installed adb, or nothing when a stop came first, or the failure.
Result<std::optional<fs::path>> download_and_install(const std::stop_token& stop, const fs::path& folder,
                                                     const status::SharedStatus& status,
                                                     const platform_tools::Release& release) {
    // last_published starts at 0, so nothing is published until about 1 % of release.size has
    // arrived.
    DownloadProgress progress{.status = status, .last_published = 0, .total = release.size};
    auto bytes = platform_tools::download([&](std::uint64_t received) { download_progress(progress, received); },
                                          release, stop);
    // A stop during the download comes back as an error; it is told apart from real failures and
    // becomes the empty optional, so no failure is shown.
    if (!bytes && platform_tools::stopped(bytes.error())) return std::nullopt;
    if (!bytes) {
        return fail(std::move(bytes.error()).context(fmt::format("downloading from {}", platform_tools::server_host)));
    }
    if (auto ok = platform_tools::verify(*bytes, release); !ok) return fail(std::move(ok.error()));
    // The last point where a stop is honoured: install takes no stop token, so once it has begun
    // it runs to the end.
    if (stop.stop_requested()) return std::nullopt;
    return platform_tools::install(*bytes, folder);
}

}  // namespace

void download_progress(DownloadProgress& context, std::uint64_t received) {
    // About 1 % of the archive between two publications, so a download
    // publishes about a hundred times.
    if (received != context.total && received - context.last_published < context.total / 100) return;
    context.last_published = received;
    context.status.update([&](status::ServiceStatus& s) {
        s.usb_setup.value = status::UsbSetupState::Downloading{.received = received, .total = context.total};
    });
}

void usb_setup_thread(std::stop_token stop, fs::path folder, status::SharedStatus status,
                      UsbRestartSender usb_restart, platform_tools::Release release) {
    const Result<std::optional<fs::path>> adb = [&]() -> Result<std::optional<fs::path>> {
        try {
            return download_and_install(stop, folder, status, release);
        } catch (const std::exception& e) {
            // Nothing may leave the thread; the user sees the failure instead.
            return fail(Error(e.what()).context("setting up platform-tools"));
        }
    }();

    if (adb && !*adb) {
        // The service is ending: nothing failed, and nothing is under way any more.
        QLOG_INFO(log_target, "platform-tools download stopped");
        status.update([](status::ServiceStatus& s) { s.usb_setup.value = status::UsbSetupState::Idle{}; });
        return;
    }
    if (!adb) {
        const std::string text = adb.error().joined();
        QLOG_WARN(log_target, fmt::format("platform-tools download failed: {}", text));
        status.update([&](status::ServiceStatus& s) {
            s.usb_setup.value = status::UsbSetupState::Failed{.text = text};
            s.push_event_str("Setting up USB connectivity failed");
        });
        return;
    }
    QLOG_INFO(log_target, fmt::format("platform-tools {} installed: {}", platform_tools::version, (*adb)->string()));
    status.update([&](status::ServiceStatus& s) {
        s.usb_setup.value = status::UsbSetupState::Ready{};
        s.push_event_str("USB connectivity set up");
    });
    // Sent only after the Ready update, so the status already shows Ready when the service
    // restarts the adb watcher.
    usb_restart.send(UsbRestart{});
}

Result<std::jthread> spawn_usb_setup(fs::path folder, status::SharedStatus status, UsbRestartSender usb_restart,
                                     const platform_tools::Release& release) {
    try {
        // The jthread stores its own copies of the arguments, so `release` need not outlive this
        // call; a thread that cannot be created throws std::system_error.
        return std::jthread(usb_setup_thread, std::move(folder), std::move(status), std::move(usb_restart), release);
    } catch (const std::system_error& e) {
        return fail(Error::from_code(e.code()).context("starting the USB set-up thread"));
    }
}

}  // namespace quillory::service
