#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <filesystem>

#include "test_program.hpp"

namespace quillory::test {

int own_pid() { return static_cast<int>(GetCurrentProcessId()); }

std::vector<std::string> arguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i) {
        const auto text = std::filesystem::path(wide[i]).u8string();
        out.emplace_back(text.begin(), text.end());
    }
    LocalFree(wide);
    return out;
}

void binary_standard_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace quillory::test
