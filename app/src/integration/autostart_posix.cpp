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

namespace {

// One path as an argument of the Exec key, between double quotes: ", `, $
// take a backslash there. Characters an entry can't carry, or that make
// GLib (which looks for the program before it undoes "%%") or systemd's
// autostart generator (which undoes backslashes in its own way) refuse the
// entry, are refused; `what` names the path in the reason.
Result<std::string> quoted_argument(const fs::path& path, std::string_view what) {
    const std::string& text = path.native();
    if (!utf8::valid(text)) return fail(fmt::format("{} isn't valid UTF-8", what));
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) {
            return fail(fmt::format("{} holds a control character", what));
        }
        if (c == '%' || c == '\\') {
            return fail(fmt::format("{} holds \"{}\", which desktop sessions don't start from autostart", what, c));
        }
        if (c == '"' || c == '`' || c == '$') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

Result<std::string> exec_value(const fs::path& program, const Launch& launch) {
    auto command = quoted_argument(program, "the program's path");
    if (!command) return command;
    if (launch.dry_run) *command += " --dry-run";
    if (launch.config_dir) {
        // Sign-in starts the entry in the home folder, not where this run started.
        std::error_code ec;
        const fs::path folder = fs::absolute(*launch.config_dir, ec);
        if (ec) return fail(Error::from_code(ec).context("finding the configuration folder's full path"));
        auto argument = quoted_argument(folder, "the configuration folder's path");
        if (!argument) return argument;
        *command += " --config-dir " + *argument;
    }
    *command += " --minimized";
    // Then the escapes of every string value, which readers undo first.
    std::string value;
    for (const char c : *command) {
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

Result<std::string> desktop_entry(const fs::path& program, const Launch& launch) {
    auto exec = exec_value(program, launch);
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

SwitchResult set_enabled(bool on, const Launch& launch) {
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
    auto entry = xdg::desktop_entry(*program, launch);
    if (!entry) return std::unexpected(fmt::format("can't write {}: {}", path->string(), entry.error().joined()));
    if (auto written = files::replace_file(*path, *entry); !written) {
        return std::unexpected(fmt::format("can't write {}: {}", path->string(), written.error().joined()));
    }
    return {};
}

}  // namespace quillory::autostart
