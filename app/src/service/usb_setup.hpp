#pragma once
// The service's USB set-up: on a thread of its own, which the service owns,
// it downloads, checks and installs Google's platform-tools, publishes the
// progress and the result in the shared status, and after a successful
// installation sends one message on the `usb_restart` channel so the
// service restarts the adb watcher. Asked to stop (the service is ending),
// it ends the download at once, installs nothing and shows no failure.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "integration/platform_tools.hpp"
#include "quillory/core/channel.hpp"
#include "quillory/core/error.hpp"
#include "status/status.hpp"

namespace quillory::service {

// The empty message of the `usb_restart` channel.
struct UsbRestart {};
using UsbRestartSender = Sender<UsbRestart>;

// The download progress as the status last showed it.
struct DownloadProgress {
    status::SharedStatus status;
    std::uint64_t last_published = 0;
    std::uint64_t total = platform_tools::archive_size;
};

// Publishes `usb_setup` = Downloading {received, total} once about 1 % more
// has arrived since the last publication, and always at the exact total.
void download_progress(DownloadProgress& context, std::uint64_t received);

// The thread body: download, verify, install into `folder`; then one status
// update with the result, and on success one message on `usb_restart` (a
// service that has gone is ignored). A stop request before the
// installation has begun ends it with `usb_setup` back at Idle, without an
// event-log line; an installation under way is finished, so that the
// folder is never left half replaced.
void usb_setup_thread(std::stop_token stop, std::filesystem::path folder, status::SharedStatus status,
                      UsbRestartSender usb_restart, platform_tools::Release release);

// Starts `usb_setup_thread` on a new thread. The caller has already set
// `usb_setup` to Downloading {0, total}, and owns the thread: dropping it
// asks the set-up to stop and waits for it. Only tests pass a release.
Result<std::jthread> spawn_usb_setup(std::filesystem::path folder, status::SharedStatus status,
                                     UsbRestartSender usb_restart,
                                     const platform_tools::Release& release = platform_tools::release());

}  // namespace quillory::service
