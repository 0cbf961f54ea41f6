#pragma once
// Replacing a file in one step, so a crash leaves either the old or the new file.

#include <filesystem>
#include <span>
#include <string_view>

#include "quillory/core/error.hpp"

namespace quillory::files {

// The temporary file a replacement goes through: `path` with the extension "tmp".
std::filesystem::path temporary_for(const std::filesystem::path& path);

// Creates the parent folder (system error, no context), writes `bytes` to the
// temporary file ("writing {tmp}" when it can't be created), flushes it to
// disk, and renames it over `path` ("replacing {path}").
Result<void> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Result<void> replace_file(const std::filesystem::path& path, std::string_view text);

namespace detail {
// Each system's steps once the folder exists: write `bytes` to `tmp`, flush
// it to disk and rename it over `path`, with the errors named as above.
Result<void> write_then_rename(const std::filesystem::path& tmp, const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes);
}  // namespace detail

}  // namespace quillory::files
