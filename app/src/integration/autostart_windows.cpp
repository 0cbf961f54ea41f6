// Sign-in autostart on Windows, unpackaged: the per-user Run value.

#include <windows.h>

#include <fmt/format.h>

#include "integration/autostart.hpp"
#include "quillory/core/process.hpp"
#include "quillory/core/win32.hpp"
#include "startup/dirs.hpp"

namespace quillory::autostart {

namespace {

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* value_name = L"Quillory";

// Closes the key on every path.
struct Key {
    HKEY handle = nullptr;
    ~Key() {
        if (handle) RegCloseKey(handle);
    }
};

LSTATUS open_run_key(REGSAM access, Key& key) { return RegOpenKeyExW(HKEY_CURRENT_USER, run_key, 0, access, &key.handle); }

std::string code_text(LSTATUS code) { return fmt::format("WIN32_ERROR({})", static_cast<long>(code)); }

}  // namespace

bool is_enabled() {
    // The package's startup task is not reachable from this build: off.
    if (app::is_packaged()) return false;
    Key key;
    if (open_run_key(KEY_QUERY_VALUE, key) != ERROR_SUCCESS) return false;
    // Whatever its type and data, the value's existence is the answer.
    return RegQueryValueExW(key.handle, value_name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

SwitchResult set_enabled(bool on) {
    if (app::is_packaged()) return std::unexpected(std::string("this copy can't switch its startup task; use Task Manager > Startup apps"));
    Key key;
    if (const LSTATUS rc = open_run_key(KEY_SET_VALUE, key); rc != ERROR_SUCCESS) {
        return std::unexpected(fmt::format("can't open the Run key: {}", code_text(rc)));
    }
    if (!on) {
        const LSTATUS rc = RegDeleteValueW(key.handle, value_name);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
            return std::unexpected(fmt::format("can't remove the Run entry: {}", code_text(rc)));
        }
        return {};
    }
    const auto program = process::current_exe();
    if (!program) return std::unexpected(std::string("can't find the path of the running program"));
    // The path between double quotes, so one with spaces stays one argument.
    const std::wstring data = L"\"" + program->native() + L"\" --minimized";
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS rc = RegSetValueExW(key.handle, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (rc != ERROR_SUCCESS) return std::unexpected(fmt::format("can't write the Run entry: {}", code_text(rc)));
    return {};
}

}  // namespace quillory::autostart
