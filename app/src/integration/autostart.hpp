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

#include <expected>
#include <string>

namespace quillory::autostart {

// Whether autostart is on. Only the record's existence counts, whatever it
// holds; every failure reads as off, silently.
bool is_enabled();

// Success, or the reason the switch failed, in words for the user (the
// window shows it after "Saved, but couldn't change autostart: ").
using SwitchResult = std::expected<void, std::string>;

// Switches autostart on (an entry that starts this program's own full path
// with --minimized) or off. Switching off when there is no entry succeeds.
// Blocks the calling thread for the file or registry work.
SwitchResult set_enabled(bool on);

}  // namespace quillory::autostart
