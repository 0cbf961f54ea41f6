// POSIX primitives of the foreground check: the process table under /proc
// and the X server's active window (when DISPLAY is set).

#include "integration/foreground.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "quillory/core/utf8.hpp"
#include "quillory/inject/x_display.hpp"

namespace quillory::foreground {
namespace {

std::string proc_path(ProcessId pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

ElevationState state_from_errno(int err) {
    return err == EACCES || err == EPERM ? ElevationState::AccessDenied : ElevationState::Error;
}

// Reads one integer-valued property of a window; nullopt when absent.
std::optional<unsigned long> window_property(Display* display, Window window, const char* name, Atom type) {
    const Atom atom = XInternAtom(display, name, True);
    if (atom == None) return std::nullopt;
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(display, window, atom, 0, 1, False, type, &actual_type, &actual_format,
                                      &items, &remaining, &data);
    std::optional<unsigned long> value;
    if (rc == Success && data && actual_type == type && actual_format == 32 && items == 1) {
        value = *reinterpret_cast<unsigned long*>(data);  // format 32 is delivered as long
    }
    if (data) XFree(data);
    return value;
}

std::optional<ProcessId> x_foreground_process() {
    // A connection whose errors end nothing: the active window may vanish
    // between the two reads (the read then fails), and the server may go
    // away at any time.
    auto opened = x_display::Connection::open();
    if (!opened || !*opened) return std::nullopt;
    Display* display = (*opened)->get();
    std::optional<ProcessId> result;
    const auto active = window_property(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active && *active != 0) {
        const auto pid = window_property(display, static_cast<Window>(*active), "_NET_WM_PID", XA_CARDINAL);
        result = pid ? static_cast<ProcessId>(*pid) : ProcessId{0};
    }
    return result;
}

OpenResult open_proc(ProcessId pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) return OpenResult::Opened;
    return errno == EACCES || errno == EPERM ? OpenResult::AccessDenied : OpenResult::Failed;
}

std::optional<std::string> exe_path(ProcessId pid) {
    std::string buffer(4096, '\0');
    const auto n = ::readlink(proc_path(pid, "exe").c_str(), buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return utf8::replace_invalid(buffer);  // only shown, so replaced rather than rejected
}

}  // namespace

ElevationState process_elevation(ProcessId pid) {
    std::FILE* file = std::fopen(proc_path(pid, "status").c_str(), "r");
    if (!file) return state_from_errno(errno);
    ElevationState state = ElevationState::Error;
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        // "Uid:" real, effective, saved, filesystem
        unsigned long real = 0, effective = 0;
        if (std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
            state = effective == 0 ? ElevationState::Elevated : ElevationState::NotElevated;
            break;
        }
    }
    std::fclose(file);
    return state;
}

System real_system() {
    return System{
        .own_pid = [] { return static_cast<ProcessId>(::getpid()); },
        .own_elevation = [] { return process_elevation(static_cast<ProcessId>(::getpid())); },
        .foreground_process = x_foreground_process,
        .open_process = open_proc,
        .elevation = process_elevation,
        .image_path = exe_path,
    };
}

}  // namespace quillory::foreground
