/*
 * Outside Windows these start-up calls do nothing, answer false, or fail to start a window
 * program.
 */
#include "startup/platform.hpp"

namespace quillory::platform {

void attach_parent_console() {}
bool started_by_startup_task() { return false; }
bool is_console_twin() { return false; }
Result<void> start_window_program() { return fail("there is no window program of its own here"); }

}  // namespace quillory::platform
