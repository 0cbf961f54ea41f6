// Start-up calls into Windows: the parent's console for a program built for
// the window subsystem, and recognising a start by the package's startup task.

#include "startup/platform.hpp"

#include <io.h>

#include <cstdio>
#include <thread>

#include "integration/winrt.hpp"
#include "storage/dirs.hpp"

namespace quillory::platform {

namespace {

// A stream already redirected (to a file or a pipe) stays where it is.
bool has_target(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// The C runtime settled its descriptors at start; -2 marks one that had no
// console behind it then.
bool usable_descriptor(int fd) {
    const intptr_t handle = _get_osfhandle(fd);
    return handle != -1 && handle != -2 && handle != 0;
}

}  // namespace

// A window program starts without standard streams unless its caller
// redirected them (or, under Wine, handed down its own). Attaching reaches
// the system's handles only: output and error are reopened on the console's
// output, and descriptor 0, which the text console reads, on its input.
void attach_parent_console() {
    const bool out = has_target(STD_OUTPUT_HANDLE);
    const bool err = has_target(STD_ERROR_HANDLE);
    const bool in = usable_descriptor(0);
    if (out && err && in) return;
    // Started from Explorer there is no parent console: nothing to do.
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (!out) (void)std::freopen("CONOUT$", "w", stdout);
    if (!err) (void)std::freopen("CONOUT$", "w", stderr);
    if (!in && _wfreopen(L"CONIN$", L"r", stdin) != nullptr) {
        const int opened = _fileno(stdin);
        if (opened > 0) _dup2(opened, 0);
    }
}

// An unpackaged copy is started at sign-in by the Run value with
// --minimized, which the command line tells; a packaged one by its startup
// task, which its activation tells.
bool started_by_startup_task() {
    if (!app::is_packaged()) return false;
    bool by_task = false;
    try {
        // In an apartment of its own, whatever the calling thread has.
        std::thread([&] {
            winrt::Apartment apartment;
            auto statics = winrt::statics<winrt::IAppInstanceStatics>(L"Windows.ApplicationModel.AppInstance");
            if (!statics) return;
            winrt::ComPtr<winrt::IActivatedEventArgs> args;
            if (FAILED((*statics)->GetActivatedEventArgs(&args)) || !args) return;
            std::int32_t kind = 0;
            by_task = SUCCEEDED(args->get_Kind(&kind)) && kind == winrt::activation_kind_startup_task;
        }).join();
    } catch (const std::exception&) {
        return false;  // no thread: an ordinary start
    }
    return by_task;
}

}  // namespace quillory::platform
