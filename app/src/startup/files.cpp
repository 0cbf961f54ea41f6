/*
 * System-independent parts of file replacement: naming the temporary and handing text on as its
 * bytes.
 */
#include "startup/files.hpp"

namespace quillory::files {

std::filesystem::path temporary_for(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    // "keys.json" gives "keys.tmp".
    tmp.replace_extension("tmp");
    return tmp;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view text) {
    return replace_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace quillory::files
