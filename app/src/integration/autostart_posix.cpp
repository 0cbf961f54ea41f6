// Sign-in autostart on POSIX desktops: the XDG autostart entry.

#include <fmt/format.h>

#include <system_error>

#include "integration/autostart.hpp"
#include "integration/xdg_autostart.hpp"
#include "quillory/core/process.hpp"
#include "quillory/core/utf8.hpp"
#include "storage/dirs.hpp"
#include "storage/files.hpp"

namespace quillory::autostart {

namespace fs = std::filesystem;

namespace xdg {

std::optional<fs::path> entry_path() {
    auto folders = dirs::known_folders();
    if (!folders) return std::nullopt;
    return folders->roaming / "autostart" / "quillory.desktop";
}

Result<std::string> exec_value(const fs::path& program) {
    const std::string& path = program.native();
    if (!utf8::valid(path)) return fail("the program's path isn't valid UTF-8");
    // Quoting: inside double quotes, ", `, $ and \ take a backslash; a
    // literal % is written %% so it can't start a field code.
    std::string quoted = "\"";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) {
            return fail("the program's path holds a control character");
        }
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += "\" --minimized";
    // Then the escapes of every string value, which readers undo first.
    std::string value;
    for (const char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

Result<std::string> desktop_entry(const fs::path& program) {
    auto exec = exec_value(program);
    if (!exec) return std::unexpected(exec.error());
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quillory\n"
        "Comment=Starts Quillory in the notification area\n"
        "Exec={}\n"
        "Terminal=false\n",
        *exec);
}

}  // namespace xdg

bool is_enabled() {
    const auto path = xdg::entry_path();
    if (!path) return false;
    std::error_code ec;  // a folder we may not read counts as off
    return fs::exists(fs::symlink_status(*path, ec));
}

SwitchResult set_enabled(bool on) {
    const auto path = xdg::entry_path();
    if (!path) return std::unexpected(std::string("can't find the autostart folder: no home directory"));
    if (!on) {
        std::error_code ec;
        fs::remove(*path, ec);  // a missing entry is no error
        if (ec) return std::unexpected(fmt::format("can't remove {}: {}", path->string(), ec.message()));
        return {};
    }
    const auto program = process::current_exe();
    if (!program) return std::unexpected(std::string("can't find the path of the running program"));
    auto entry = xdg::desktop_entry(*program);
    if (!entry) return std::unexpected(fmt::format("can't write {}: {}", path->string(), entry.error().joined()));
    if (auto written = files::replace_file(*path, *entry); !written) {
        return std::unexpected(fmt::format("can't write {}: {}", path->string(), written.error().joined()));
    }
    return {};
}

}  // namespace quillory::autostart
