#pragma once
// Shared pieces of the discovery tests: temporary folders, executable
// scripts, environment overrides and a free loopback port.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillory::testing {

// A fresh folder, removed with everything in it when dropped.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes `text` to `path` and makes it executable.
void write_script(const std::filesystem::path& path, const std::string& text);
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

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
