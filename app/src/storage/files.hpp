#pragma once
// Writing a file in one step, so a crash leaves either the old or the new
// file; reading one without waiting on what isn't a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "quillory/core/error.hpp"

namespace quillory::files {

// The temporary file a replacement goes through: `path` with the extension "tmp".
std::filesystem::path temporary_for(const std::filesystem::path& path);

// Creates the parent folder (system error, no context), writes `bytes` to the
// temporary file ("writing {tmp}" when it can't be created), flushes it to
// disk, and renames it over `path` ("replacing {path}"). A failure after the
// temporary file was created removes it again.
Result<void> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Result<void> replace_file(const std::filesystem::path& path, std::string_view text);

// Removes the temporary file a replacement of `path` left when its process
// ended midway (a kill, a power cut); a failed replacement removes its own.
// Only the one process that writes `path` may call it, before it writes:
// anyone else's call could remove a file that is being written. Anything
// but a file there is left alone. Error: "removing {tmp}".
Result<void> remove_leftover(const std::filesystem::path& path);

// Creates `path` holding `bytes`, readable by this user only, so that a full
// disk or a crash leaves either no file or the whole one: the bytes go to a
// temporary file of a unique name beside it, are flushed to disk, and the
// file is renamed to `path` only if nothing is there yet (else it is removed
// and the error's code is EEXIST); then the folder is flushed. Creates the
// parent folder. Errors: "creating {path}", "writing {tmp}". Only the POSIX
// key file needs it (Windows protects the store without a key file).
Result<void> create_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Why `read_regular_file` refused a file, carried as the error's code.
enum class ReadFault { NotRegular = 1, TooLarge };
const std::error_category& read_fault_category();
inline std::error_code make_error_code(ReadFault fault) { return {static_cast<int>(fault), read_fault_category()}; }

struct ReadRules {
    std::size_t max_size = 0;  // a larger file is refused
    std::string_view what;     // what the file is, for the size error: "a settings file"
    // The key file's rules (POSIX; Windows keeps no key file): a symbolic
    // link is refused like any other thing that isn't a file, and so is a
    // file of another user or one that others may read or write.
    bool private_key = false;
};

// The whole content of the regular file at `path`; none when nothing is
// there. Never waits on what isn't a file: the file is opened without
// blocking (POSIX), and a FIFO, a device, a socket or a folder (on Windows
// a pipe or a device) is refused before anything is read; the read stops
// one byte beyond `max_size`, however much the file holds. Errors, under
// "reading {path}": the system's; "not a regular file but {kind}"
// (ReadFault::NotRegular); "larger than the {max_size} bytes {what} may
// have" (ReadFault::TooLarge); for a private key "owned by another user" or
// "permissions {mode} are too open; it must be readable by you only".
Result<std::optional<std::vector<std::uint8_t>>> read_regular_file(const std::filesystem::path& path,
                                                                   const ReadRules& rules);

namespace detail {
// Creates the folder `path` goes in (system error, no context).
Result<void> create_folder_of(const std::filesystem::path& path);
// Each system's steps once the folder exists: write `bytes` to `tmp`, flush
// it to disk and rename it over `path`, with the errors named as above.
Result<void> write_then_rename(const std::filesystem::path& tmp, const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes);
// The refusals of `read_regular_file`, without their context.
Error not_regular(std::string_view kind);
Error too_large(const ReadRules& rules);
}  // namespace detail

}  // namespace quillory::files

template <>
struct std::is_error_code_enum<quillory::files::ReadFault> : std::true_type {};
