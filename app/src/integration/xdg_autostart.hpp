#pragma once
// The XDG form of sign-in autostart (POSIX): a desktop entry in the user's
// autostart folder, which the desktop session starts at sign-in.

#include <filesystem>
#include <optional>
#include <string>

#include "integration/autostart.hpp"
#include "quillory/core/error.hpp"

namespace quillory::autostart::xdg {

// $XDG_CONFIG_HOME/autostart/quillory.desktop, or ~/.config/autostart/...
// when the variable is unset, empty or relative; none without a home folder.
std::optional<std::filesystem::path> entry_path();

// The value of the entry's Exec key that runs `program` with the launch's
// --dry-run and --config-dir (its folder made absolute), then --minimized:
// the paths always quoted, with the quoting and string escapes that desktop
// entries use. Fails for a path that isn't UTF-8 or holds a control
// character other than tab, line feed or carriage return, which an entry
// can't carry, or a "%" or "\", with which GLib or systemd's autostart
// generator refuse to start the entry.
Result<std::string> exec_value(const std::filesystem::path& program, const Launch& launch = {});

// The whole entry for `program`.
Result<std::string> desktop_entry(const std::filesystem::path& program, const Launch& launch = {});

}  // namespace quillory::autostart::xdg
