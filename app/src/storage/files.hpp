#pragma once
// Writing a file in one step, so a crash leaves either the old or the new file.

#include <filesystem>
#include <span>
#include <string_view>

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

namespace detail {
// Creates the folder `path` goes in (system error, no context).
Result<void> create_folder_of(const std::filesystem::path& path);
// Each system's steps once the folder exists: write `bytes` to `tmp`, flush
// it to disk and rename it over `path`, with the errors named as above.
Result<void> write_then_rename(const std::filesystem::path& tmp, const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes);
}  // namespace detail

}  // namespace quillory::files
