#include "quillory/core/search_path.hpp"

#include <cstdlib>

namespace quillory::search_path {

namespace {
#ifdef _WIN32
constexpr char separator = ';';
#else
constexpr char separator = ':';
#endif
}  // namespace

std::vector<std::filesystem::path> folders(std::string_view value) {
    std::vector<std::filesystem::path> out;
    for (;;) {
        const auto end = value.find(separator);
        std::filesystem::path folder(value.substr(0, end));
        if (folder.is_absolute()) out.push_back(std::move(folder));
        if (end == std::string_view::npos) break;
        value.remove_prefix(end + 1);
    }
    return out;
}

std::vector<std::filesystem::path> folders() {
    const char* value = std::getenv("PATH");
    return value ? folders(value) : std::vector<std::filesystem::path>{};
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    using std::filesystem::perms;
    constexpr perms any_exec = perms::owner_exec | perms::group_exec | perms::others_exec;
    for (const auto& folder : folders()) {
        auto candidate = folder / name;
        std::error_code ec;
        const auto status = std::filesystem::status(candidate, ec);
        if (!ec && std::filesystem::is_regular_file(status) && (status.permissions() & any_exec) != perms::none) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace quillory::search_path
