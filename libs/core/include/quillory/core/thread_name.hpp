#pragma once
// Names the calling thread, so debuggers and the process table show it.

#include <string_view>

namespace quillory::thread_name {
void set_current(std::string_view name);
}
