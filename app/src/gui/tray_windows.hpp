#pragma once
// The Windows notification-area icon's dealings with the shell, which the
// tests replace to play a taskbar that comes late or never.

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <functional>
#include <memory>

#include "gui/tray.hpp"

namespace quillory::tray::windows {

struct Shell {
    std::function<BOOL(DWORD, NOTIFYICONDATAW*)> notify = [](DWORD message, NOTIFYICONDATAW* data) {
        return Shell_NotifyIconW(message, data);
    };
    // A program started at sign-in can come before the taskbar: adding the
    // icon is tried again at this pace, and on the taskbar's own
    // "TaskbarCreated", until `give_up_after` has passed.
    std::chrono::milliseconds retry_every{2000};
    std::chrono::milliseconds give_up_after{60000};
};

// tray::create with the given shell.
Result<std::unique_ptr<TrayIcon>> create(Options options, Shell shell);

}  // namespace quillory::tray::windows
