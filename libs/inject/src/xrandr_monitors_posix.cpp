/*
 * Lists the X server's monitors through the RandR extension on a connection of its own, copying
 * each monitor's atom name, position, size and primary flag into plain records and closing the
 * connection before it returns.
 */
#include "xrandr_monitors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>

namespace quillory::winapi::recording {

std::vector<XMonitor> xrandr_monitors() {
    std::vector<XMonitor> out;
    const char* display_name = std::getenv("DISPLAY");
    if (display_name == nullptr || *display_name == '\0') return out;
    // XOpenDisplay(nullptr) reads DISPLAY itself; the check above only turns an unset or empty
    // variable into an empty list.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return out;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; monitors != nullptr && i < count; ++i) {
        XMonitor m;
        if (char* name = XGetAtomName(display, monitors[i].name)) {
            m.name = name;
            XFree(name);
        }
        m.x = monitors[i].x;
        m.y = monitors[i].y;
        m.width = monitors[i].width;
        m.height = monitors[i].height;
        m.primary = monitors[i].primary != 0;
        out.push_back(std::move(m));
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    XCloseDisplay(display);
    return out;
}

}  // namespace quillory::winapi::recording
