#pragma once
// Sign-in autostart: whether the program starts by itself, minimised to the
// notification area, when the user signs in. The Settings page reads the
// state once when the window starts and switches it when the user saves.
//
// Windows: the per-user Run value "Quillory" (unpackaged) or the package's
// startup task "QuilloryStartup" (packaged, see app::is_packaged). POSIX: the
// XDG autostart entry "quillory.desktop" in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart), see xdg_autostart.hpp. Either way the system's
// record is the only state; the program keeps none of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "quillory/core/error.hpp"

namespace quillory::autostart {

// Whether autostart is on. Only the record's existence counts, whatever it
// holds; every failure reads as off, silently.
bool is_enabled();

// Success, or the reason the switch failed, in words for the user (the
// window shows it after "Saved, but couldn't change autostart: ").
using SwitchResult = std::expected<void, std::string>;

// How this run was started, as far as a start at sign-in should repeat it.
// POSIX only: this system injects nothing, so the program runs only as a
// dry run, and an entry without --dry-run would end at sign-in with the
// synthetic pen's error. The entry carries the same --dry-run and
// --config-dir. Windows starts the program as it is installed.
struct Launch {
    bool dry_run = false;
    std::optional<std::filesystem::path> config_dir = {};  // as given; made absolute in the entry
};

// Switches autostart on (an entry that starts this program's own full path
// with --minimized) or off. Switching off when there is no entry succeeds.
// Blocks the calling thread for the file or registry work.
SwitchResult set_enabled(bool on, const Launch& launch = {});

#ifdef _WIN32
// The packaged copy's startup task "QuilloryStartup", each call on a thread
// of its own in a multithreaded apartment (see winrt.hpp); the errors carry
// the system's message.
namespace startup_task {
// The state as StartupTaskState reports it (0 to 4).
Result<std::int32_t> state();
// Asks Windows to enable the task; the state it ends in.
Result<std::int32_t> enable();
Result<> disable();
// Whether a state counts as on: Enabled (2) or EnabledByPolicy (4).
bool counts_as_on(std::int32_t state);
// The outcome of switching on that ended in `state`.
SwitchResult enable_outcome(std::int32_t state);
}  // namespace startup_task
#endif

}  // namespace quillory::autostart
