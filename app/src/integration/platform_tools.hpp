#pragma once
// Google's Android SDK Platform-Tools: download of one fixed release, its
// check, its installation into a folder, and ending the adb processes that
// run from a folder. The download, the unpacking and the process table are
// each system's own (platform_tools_posix.cpp, platform_tools_windows.cpp).
//
// The release facts below are the only place that names the version, the
// archive and its size and digest; every text that shows them reads them
// from here. The download functions take the facts as a parameter so tests
// can point them at a local server; the program always passes `release()`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quillory/core/error.hpp"

namespace quillory::platform_tools {

inline constexpr std::string_view version = "37.0.1";
inline constexpr std::string_view server_host = "dl.google.com";

// Each system installs its own archive.
#ifdef _WIN32
inline constexpr std::string_view archive_name = "platform-tools_r37.0.1-win.zip";
inline constexpr std::uint64_t archive_size = 8044989;
inline constexpr std::string_view archive_sha256 = "45f4d63113e895ebde0c90f194099a4676b6ac653bd28d54314a9e022bbc1a99";
inline constexpr std::string_view adb_name = "adb.exe";
// Windows names files without regard to case: ADB.EXE is adb.exe.
inline constexpr bool names_fold_case = true;
#else
inline constexpr std::string_view archive_name = "platform-tools_r37.0.1-linux.zip";
inline constexpr std::uint64_t archive_size = 9054187;
inline constexpr std::string_view archive_sha256 = "d230f13842f60f782a8645f9c813f8f845bf36089ea7289f28c48f17979313f1";
inline constexpr std::string_view adb_name = "adb";
inline constexpr bool names_fold_case = false;
#endif

// What `download` fetches and `verify` expects.
struct Release {
    std::string url;                  // https only
    std::uint64_t size = 0;           // exact archive size in bytes
    std::string sha256;               // 64 lower-case hexadecimal characters
    std::filesystem::path ca_file;    // trusted certificates; empty: the system's
    // Tests only, where the system's HTTPS can't trust a test certificate:
    // plain http to a loopback address is accepted as well. Never set by
    // the program.
    bool loopback_http = false;
};

// The built-in release: Google's archive for this system.
const Release& release();

// Called on the downloading thread after every chunk with the running total.
using Progress = std::function<void(std::uint64_t received)>;

// Fetches the archive over HTTPS (certificate and host name checked,
// redirects only to https) and returns its bytes. Fails with "the server
// answered HTTP {}" for any status but 200 and with "the download is larger
// than expected" as soon as more than `facts.size` bytes arrive; the
// progress never reports more than `facts.size`. A stop request ends the
// transfer at once, whatever it waits for, with an error that `stopped`
// recognises.
Result<std::vector<std::uint8_t>> download(const Progress& progress, const Release& facts = release(),
                                           std::stop_token stop = {});

// Whether `error` ends a download that was asked to stop (not a failure).
bool stopped(const Error& error);

// Succeeds when `bytes` are exactly the expected archive: "the download has
// {} bytes instead of {}" or "the download isn't the expected file (SHA-256 {})".
Result<> verify(std::span<const std::uint8_t> bytes, const Release& facts = release());

// Succeeds when `install` may put the platform-tools at `destination`: it
// does not exist, is an empty folder, or is an installation of the
// platform-tools (it holds adb and the archive's "source.properties");
// otherwise "... refusing to replace it". Callers check before downloading.
Result<> check_destination(const std::filesystem::path& destination);

// Unpacks the verified archive into a staging folder of a new name beside
// `destination` ("platform-tools.download-" and random hexadecimal digits) and puts
// its "platform-tools" folder in place of `destination`, ending the adb
// processes that run from it. Only a destination that `check_destination`
// accepts is replaced; the old copy is deleted only once the new one is in
// place (a failed move puts it back). The staging folder is removed again
// on success and failure, unless it holds the only copy of the old
// installation. Returns `destination` plus the adb file name.
Result<std::filesystem::path> install(std::span<const std::uint8_t> bytes, const std::filesystem::path& destination);

// Ends every adb process whose executable lies directly in `folder` and
// returns how many were ended; 0 when the folder does not exist.
Result<std::size_t> end_adb_processes(const std::filesystem::path& folder);

namespace detail {

// What a download that was asked to stop ends with.
Error stopped_error();

// Whether a name from the archive stays below the folder it is unpacked
// into: relative, no drive, no "..". Both separators count, so a
// Windows-style name is judged the same everywhere.
bool safe_relative(std::string_view name);

// Unpacks the verified zip into `into`, a canonical folder (no link above
// it), checking every entry's name and link target first. Each system's own
// (libarchive in-process on Linux).
Result<> unpack(std::span<const std::uint8_t> bytes, const std::filesystem::path& into);

}  // namespace detail

}  // namespace quillory::platform_tools
