#pragma once
// Shared pieces of the discovery tests: executable scripts and a free
// loopback port (temporary folders, files and environment overrides come
// from the shared test support).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "scoped_env.hpp"
#include "test_files.hpp"

namespace quillory::testing {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Writes `text` to `path` and makes it executable.
void write_script(const std::filesystem::path& path, const std::string& text);

// A TCP port on 127.0.0.1 that nobody listens on right now.
std::uint16_t free_port();

// True while a process with this id exists (zombies included).
bool process_exists(int pid);

}  // namespace quillory::testing
