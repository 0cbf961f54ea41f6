// Installs an archive file the way the program does, for tests that run the
// installation in a process of its own (for example under strace):
//   platform_tools_installer <archive.zip> <destination>
// Prints the installed adb, or the error chain on standard error and exits 1.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "integration/platform_tools.hpp"

int main(int argc, char** argv) {
    using namespace quillory;
    if (argc != 3) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto adb = platform_tools::install(bytes, argv[2]);
    if (!adb) {
        std::fprintf(stderr, "%s\n", adb.error().joined().c_str());
        return 1;
    }
    std::printf("%s\n", adb->c_str());
    return 0;
}
