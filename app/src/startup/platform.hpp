#pragma once
// Start-up calls into the system that only Windows has: attaching to the
// parent's console and the packaged app's startup-task activation. Elsewhere
// a program always has its terminal and no package identity, so both are empty.

namespace quillory::platform {

// Output of the subcommands reaches the console of the process that started us,
// and the text console reads that console's input.
void attach_parent_console();
// Whether the packaged app's startup task started this process (a minimised start).
bool started_by_startup_task();

}  // namespace quillory::platform
