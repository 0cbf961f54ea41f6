#pragma once
// Whether the window in the foreground belongs to a process that runs with
// higher rights than ours: synthetic input does not reach such a window, so
// the service warns about it.
//
// The per-OS part is the small set of primitives in `System`. Only Windows
// keeps synthetic input out of such windows; on POSIX (X11) any client's
// input reaches every window, whoever runs it, so there is nothing to check
// and nothing is ever found.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillory::foreground {

// One byte, as the rest of the system stores it.
enum class ElevationState : std::uint8_t { Elevated = 0, NotElevated = 1, AccessDenied = 2, Error = 3 };

using ProcessId = std::uint32_t;

// Result of opening a process for a query.
enum class OpenResult : std::uint8_t { Opened, AccessDenied, Failed };

#ifdef _WIN32
// How elevated a process is, from its token.
ElevationState process_elevation(ProcessId pid);
#endif

// The primitives the foreground check is made of. `real_system` reads the
// machine; tests replace any of them (tests run as root, for one).
struct System {
    // Whether a window of a process with higher rights refuses this
    // program's synthetic input. Where it doesn't, the primitives below are
    // never called (and may be empty).
    bool rights_keep_input_out = true;
    std::function<ProcessId()> own_pid;
    // The elevation of this program itself.
    std::function<ElevationState()> own_elevation;
    // The process that owns the foreground window: nullopt when there is no
    // foreground window, 0 when its owner is unknown.
    std::function<std::optional<ProcessId>()> foreground_process;
    std::function<OpenResult(ProcessId)> open_process;
    std::function<ElevationState(ProcessId)> elevation;
    // The full path of the process's executable; nullopt when unreadable.
    std::function<std::optional<std::string>(ProcessId)> image_path;
};

System real_system();

// What the check found: no warning, an elevated program whose name can't be
// read, or an elevated program by its executable's file name.
struct Finding {
    enum class Kind : std::uint8_t { None, Unnamed, App } kind = Kind::None;
    std::string name;  // only for App
    bool operator==(const Finding&) const = default;
};

// The check of one tick, while a session is shown: none where rights keep no
// input out, when this program runs elevated (it can inject everywhere),
// when there is no foreground window or it is ours; otherwise by the
// foreground process's elevation.
Finding check(const System& system);

// The text after the last "\" or "/" of a path.
std::string file_name_of(const std::string& path);

}  // namespace quillory::foreground
