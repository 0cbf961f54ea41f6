#pragma once
// An independent reader for the TOML files the program writes: python3's
// tomllib, whose view of a file comes back as JSON.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "quillory/core/error.hpp"

namespace quillory::test {

// tomllib's reading of the file (addresses and paths are plain strings), or
// python's complaint about it.
Result<nlohmann::json> read_with_tomllib(const std::filesystem::path& path);

}  // namespace quillory::test
