/*
 * Implements the command-line adb actions: install_adb checks the destination, then downloads,
 * verifies and installs the platform-tools, printing progress in steps of 10 %, and stop_adb ends
 * the adb processes running from a folder. Each writes progress to `out` and failures to `err`,
 * returning 0 on success and 1 on any failure. The one-argument overloads bind the standard
 * streams and the default release.
 */
#include "startup/adb_commands.hpp"

#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "quillory/core/native_text.hpp"

namespace quillory::main {

namespace {

int report_failure(const Error& error, std::ostream& err) {
    err << "Error: " << error.report() << '\n' << std::flush;
    return 1;
}

}  // namespace

void print_download_progress(PrintedProgress& context, std::uint64_t received, std::ostream& out) {
    // A zero total would divide by zero below, so no progress is printed at all.
    if (context.total == 0) return;
    const std::uint64_t percent = received * 100 / context.total;
    // With total 1000 and received 250 the percent is 25; with last_percent at 10 that reaches 20,
    // so last_percent becomes 20 and "  20 %" is printed. A jump over several tenths prints only
    // the latest one.
    if (percent < context.last_percent + 10) return;
    context.last_percent = percent / 10 * 10;
    out << fmt::format("  {} %\n", context.last_percent) << std::flush;
}

int install_adb(const std::filesystem::path& dir, const platform_tools::Release& release, std::ostream& out,
                std::ostream& err) {
    // A folder that will be refused is refused before eight megabytes are fetched.
    if (auto ok = platform_tools::check_destination(dir); !ok) return report_failure(ok.error(), err);
    out << fmt::format("Downloading Google's Android SDK Platform-Tools {}...\n", platform_tools::version)
        << std::flush;
    PrintedProgress progress{.last_percent = 0, .total = release.size};
    auto bytes = platform_tools::download(
        [&](std::uint64_t received) { print_download_progress(progress, received, out); }, release);
    if (!bytes) {
        return report_failure(bytes.error().context(fmt::format("downloading from {}", platform_tools::server_host)),
                              err);
    }
    if (auto ok = platform_tools::verify(*bytes, release); !ok) return report_failure(ok.error(), err);
    auto adb = platform_tools::install(*bytes, dir);
    if (!adb) return report_failure(adb.error(), err);
    out << fmt::format("Installed {}\n", adb->string()) << std::flush;
    return 0;
}

int install_adb(const std::filesystem::path& dir) {
    return install_adb(dir, platform_tools::release(), std::cout, std::cerr);
}

int stop_adb(const std::filesystem::path& dir, std::ostream& out, std::ostream& err) {
    auto ended = platform_tools::end_adb_processes(dir);
    if (!ended) return report_failure(ended.error(), err);
    out << fmt::format("Ended {} adb process(es) running from {}\n", *ended, native_text::to_utf8(dir)) << std::flush;
    return 0;
}

int stop_adb(const std::filesystem::path& dir) { return stop_adb(dir, std::cout, std::cerr); }

}  // namespace quillory::main
