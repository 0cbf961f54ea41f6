#pragma once
// The installer's hidden subcommands: `install-adb <DIR>` downloads, checks
// and installs Google's platform-tools into DIR; `stop-adb <DIR>` ends the
// adb processes that run from DIR. Both print their own output (the result
// on standard output, "Error: " and the error report on standard error) and
// return the exit status.

#include <cstdint>
#include <filesystem>
#include <iosfwd>

#include "integration/platform_tools.hpp"

namespace quillory::main {

// The download progress of `install-adb`: the percentage printed last.
struct PrintedProgress {
    std::uint64_t last_percent = 0;
    std::uint64_t total = platform_tools::archive_size;
};

// Prints "  {} %" each time the download passes another tenth: 10, 20, …,
// 100; a jump over several tenths prints only the one reached, 0 never.
void print_download_progress(PrintedProgress& context, std::uint64_t received, std::ostream& out);

int install_adb(const std::filesystem::path& dir);
int stop_adb(const std::filesystem::path& dir);

// The same with the release and the output streams chosen by the caller (tests).
int install_adb(const std::filesystem::path& dir, const platform_tools::Release& release, std::ostream& out,
                std::ostream& err);
int stop_adb(const std::filesystem::path& dir, std::ostream& out, std::ostream& err);

}  // namespace quillory::main
