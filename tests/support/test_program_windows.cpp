/*
 * Windows side of the child-program helpers. Arguments and environment names are read from the
 * system as UTF-16 and turned into UTF-8 through std::filesystem::path. The standard streams are
 * switched to binary mode.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <filesystem>
#include <string_view>

#include "test_program.hpp"

namespace quillory::test {

int own_pid() { return static_cast<int>(GetCurrentProcessId()); }

std::vector<std::string> arguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    // Index 0 is the program itself, skipped here just as argv + 1 skips it on POSIX.
    for (int i = 1; i < count; ++i) {
        const auto text = std::filesystem::path(wide[i]).u8string();
        out.emplace_back(text.begin(), text.end());
    }
    LocalFree(wide);
    return out;
}

std::vector<std::string> environment_names() {
    std::vector<std::string> names;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return names;
    // The block is a run of NUL-terminated strings ended by an empty one. Each step moves past a
    // string and its NUL.
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        // "=C:=C:\x" names the folder of drive C:, its name starting with "=".
        const auto name = std::filesystem::path(text.substr(0, text.find(L'=', 1))).u8string();
        names.emplace_back(name.begin(), name.end());
    }
    FreeEnvironmentStringsW(block);
    return names;
}

void binary_standard_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace quillory::test
