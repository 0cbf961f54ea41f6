#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "storage/dirs.hpp"

namespace quillory::dirs {

namespace {

// HOME counts only when it holds an absolute path, like the XDG variables: a
// relative one would put the folders under whatever folder the start is in.
std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> xdg(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

Result<KnownFolders> known_folders() {
    auto home = home_dir();
    if (!home) return fail("no home directory");
    return KnownFolders{
        .profile = *home,
        .roaming = xdg("XDG_CONFIG_HOME").value_or(*home / ".config"),
        .local = xdg("XDG_DATA_HOME").value_or(*home / ".local" / "share"),
    };
}

std::optional<std::filesystem::path> package_local_base(const std::filesystem::path&) { return std::nullopt; }

}  // namespace quillory::dirs

namespace quillory::app {
bool is_packaged() { return false; }
}  // namespace quillory::app
