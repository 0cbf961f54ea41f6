/*
 * On POSIX names, variables and arguments are already byte strings, so these copy bytes and only
 * the UTF-8 direction checks them.
 */
#include "quillory/core/native_text.hpp"

#include <cstdlib>

#include "quillory/core/utf8.hpp"

namespace quillory::native_text {

std::filesystem::path to_path(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

// Lossy: bytes that are not UTF-8 become U+FFFD.
std::string to_utf8(const std::filesystem::path& path) { return utf8::replace_invalid(path.native()); }

std::optional<std::string> exact_utf8(const std::filesystem::path& path) {
    if (!utf8::valid(path.native())) return std::nullopt;
    return path.native();
}

std::optional<std::string> env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    // Unset gives nullopt; set but empty gives an empty string.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> arguments(int argc, const char* const* argv) {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

}  // namespace quillory::native_text
