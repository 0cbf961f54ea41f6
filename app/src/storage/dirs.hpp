#pragma once
// The two folders the program keeps its files in.

#include <filesystem>
#include <optional>

#include "quillory/core/error.hpp"

namespace quillory::dirs {

// The signed-in user's folders that the program's folders derive from.
struct KnownFolders {
    std::filesystem::path profile;  // must exist, not used otherwise
    std::filesystem::path roaming;  // settings: Windows' roaming application data, else XDG_CONFIG_HOME
    std::filesystem::path local;    // data: Windows' local application data, else XDG_DATA_HOME
};

// Per-OS: on POSIX the XDG base directories ($XDG_CONFIG_HOME or ~/.config,
// $XDG_DATA_HOME or ~/.local/share; relative values are ignored as the XDG
// rules say, and a relative HOME gives way to the account's home in the
// password database). Fails with "no home directory".
Result<KnownFolders> known_folders();

// The package's local folder base when the process runs with package
// identity; none otherwise (always none outside Windows).
std::optional<std::filesystem::path> package_local_base(const std::filesystem::path& local_app_data);

struct AppDirs {
    std::filesystem::path config_dir;
    std::filesystem::path data_dir;

    // --config-dir makes both folders DIR exactly as typed; otherwise the
    // known folders plus "quillory". Creates the configuration folder; an
    // empty one, or one that cannot be created, is an error that names it.
    static Result<AppDirs> resolve(const std::optional<std::filesystem::path>& config_dir_override);

    std::filesystem::path config_file() const { return config_dir / "config.toml"; }
    std::filesystem::path store_file() const { return config_dir / "phones.dpapi"; }
    std::filesystem::path log_file() const { return config_dir / "quillory.log"; }
    std::filesystem::path platform_tools_dir() const { return data_dir / "platform-tools"; }
};

}  // namespace quillory::dirs

namespace quillory::app {
// Whether the process runs with package identity; worked out once.
bool is_packaged();
}  // namespace quillory::app
