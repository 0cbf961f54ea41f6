#pragma once
// Test helpers: a temporary folder, and whole files read and written.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::test {

// A fresh folder below the system's temporary folder, removed with
// everything in it when dropped.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Replaces the file's content; throws when it can't be written.
void write_file(const std::filesystem::path& path, std::string_view text);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// The whole file; empty when it can't be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace quillory::test
