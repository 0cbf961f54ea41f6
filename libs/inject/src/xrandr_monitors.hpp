#pragma once
// The X server's monitors, for the recording Windows layer. Kept apart from
// it because the X headers' macros clash with the Windows names.

#include <cstdint>
#include <string>
#include <vector>

namespace quillory::winapi::recording {

struct XMonitor {
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool primary = false;
};

// Empty when DISPLAY is unset or the server can't be reached.
std::vector<XMonitor> xrandr_monitors();

}  // namespace quillory::winapi::recording
