#include "quillory/core/native_text.hpp"

#include <windows.h>

#include <shellapi.h>

#include "quillory/core/win32.hpp"

namespace quillory::native_text {

std::filesystem::path to_path(std::string_view utf8) { return std::filesystem::path(win32::wide(utf8)); }

std::string to_utf8(const std::filesystem::path& path) { return win32::narrow(path.native()); }

std::optional<std::string> exact_utf8(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!IS_HIGH_SURROGATE(text[i]) && !IS_LOW_SURROGATE(text[i])) continue;
        if (IS_HIGH_SURROGATE(text[i]) && i + 1 < text.size() && IS_LOW_SURROGATE(text[i + 1])) {
            ++i;
            continue;
        }
        return std::nullopt;  // half of a pair: no character at all
    }
    return win32::narrow(text);
}

std::optional<std::string> env(std::string_view name) {
    const std::wstring wide_name = win32::wide(name);
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            // 0 is also the length of a value that is set but empty.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // Too small: n is the size needed, with the end mark; the value may
        // grow again before the next call.
        if (n < value.size()) return win32::narrow(std::wstring_view(value.data(), n));
        value.resize(n);
    }
}

std::vector<std::string> arguments(int argc, const char* const* argv) {
    int count = 0;
    if (wchar_t** wide_args = CommandLineToArgvW(GetCommandLineW(), &count)) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(win32::narrow(wide_args[i]));
        LocalFree(wide_args);
        return out;
    }
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

}  // namespace quillory::native_text
