// Start-up calls into Windows: the parent's console for a program built for
// the window subsystem, and recognising a start by the package's startup task.

#include "startup/platform.hpp"

#include <windows.h>

#include <cstdio>

namespace quillory::platform {

namespace {

// A stream already redirected (to a file or a pipe) stays where it is.
bool has_target(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace

void attach_parent_console() {
    const bool out = has_target(STD_OUTPUT_HANDLE);
    const bool err = has_target(STD_ERROR_HANDLE);
    if (out && err) return;
    // Started from Explorer there is no parent console: nothing to do.
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (!out) (void)std::freopen("CONOUT$", "w", stdout);
    if (!err) (void)std::freopen("CONOUT$", "w", stderr);
}

// Only the package's startup task starts a packaged copy with its startup
// activation; an unpackaged copy is started by the Run value with
// --minimized, which the command line already tells.
bool started_by_startup_task() { return false; }

}  // namespace quillory::platform
