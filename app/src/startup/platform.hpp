#pragma once
// Start-up calls into the system that only Windows has: attaching to the
// parent's console, the packaged app's startup-task activation, and the
// console twin. Elsewhere a program always has its terminal, no package
// identity and one executable, so these are empty.

#include "quillory/core/error.hpp"

namespace quillory::platform {

// Output of the subcommands reaches the console of the process that started us,
// and the text console reads that console's input.
void attach_parent_console();
// Whether the packaged app's startup task started this process (a minimised start).
bool started_by_startup_task();

// Windows ships the program twice from the same sources: quillory.exe, a
// window program, and quillory.com, a console program that cmd and
// PowerShell pick first for a bare `quillory`, wait for, and let own the
// console. Whether this process is the console twin.
bool is_console_twin();
// Starts quillory.exe from this program's folder with this process's own
// arguments, and returns without waiting for it.
Result<void> start_window_program();

}  // namespace quillory::platform
