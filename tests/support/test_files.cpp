#include "test_files.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quillory::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = fs::temp_directory_path() / ("quillory-test-" + std::to_string(random()));
        // Fails when the name is taken, so two tests never share a folder.
        if (fs::create_directory(candidate)) {
            fs::permissions(candidate, fs::perms::owner_all);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no free temporary folder name");
}

TempDir::~TempDir() {
    // One pass, deepest entries first. A file still open elsewhere (Windows
    // keeps such a file until its last handle closes, as with a log that
    // stays open) is left behind, where remove_all would retry it for ever.
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) fs::remove(*entry, ec);
    fs::remove(path_, ec);
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.good()) throw std::runtime_error("writing " + path.string());
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quillory::test
