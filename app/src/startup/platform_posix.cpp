#include "startup/platform.hpp"

namespace quillory::platform {

void attach_parent_console() {}
bool started_by_startup_task() { return false; }

}  // namespace quillory::platform
