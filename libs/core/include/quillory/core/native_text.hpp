#pragma once
// Text between the program, which holds all its text as UTF-8, and the
// system's own forms of it: file paths, environment values and the command
// line.
//
// POSIX: the bytes as they are. Windows: UTF-16 through the wide calls. The
// narrow forms there (a path built from a std::string, path::string(),
// getenv, main's argv) go through the ANSI code page in MinGW's library,
// whatever the manifest asks for: "C:\Users\José" comes back as
// "C:\Users\JosÃ©", and a letter outside the code page can't be written at
// all (path::string() throws). So on Windows no path is made from text, and
// no text from a path, except through here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::native_text {

// A path from UTF-8 text (on Windows, invalid UTF-8 becomes U+FFFD).
std::filesystem::path to_path(std::string_view utf8);

// A path as UTF-8 text to show or log; what has no UTF-8 form (invalid bytes
// on POSIX, an unpaired surrogate on Windows) becomes U+FFFD.
std::string to_utf8(const std::filesystem::path& path);

// The path as UTF-8 text when it has an exact UTF-8 form, for files that
// keep it; nullopt otherwise.
std::optional<std::string> exact_utf8(const std::filesystem::path& path);

// An environment variable's value; nullopt when it is unset. POSIX: the
// bytes as they are, which need not be UTF-8. Windows: UTF-8, an unpaired
// surrogate becoming U+FFFD.
std::optional<std::string> env(std::string_view name);

// The program's arguments, its own name first, as UTF-8. POSIX: `argv`.
// Windows: the process's command line as UTF-16, split by
// CommandLineToArgvW; `argv` only if that fails.
std::vector<std::string> arguments(int argc, const char* const* argv);

}  // namespace quillory::native_text
