#pragma once
// Shared pieces of the discovery tests: executable scripts, environment
// overrides and a free loopback port (temporary folders and files come from
// the shared test support).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "test_files.hpp"

namespace quillory::testing {

using test::read_file;
using test::TempDir;
using test::write_file;

// Writes `text` to `path` and makes it executable.
void write_script(const std::filesystem::path& path, const std::string& text);

// Sets (or unsets, with nullopt) an environment variable until dropped.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A TCP port on 127.0.0.1 that nobody listens on right now.
std::uint16_t free_port();

// True while a process with this id exists (zombies included).
bool process_exists(int pid);

}  // namespace quillory::testing
