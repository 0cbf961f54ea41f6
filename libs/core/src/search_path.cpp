#include "quillory/core/search_path.hpp"

#include "quillory/core/native_text.hpp"

namespace quillory::search_path {

namespace {

#ifdef _WIN32
constexpr char separator = ';';
// Windows reads a PATH entry in double quotes ("C:\Program Files\x" or one
// holding a ";") without them; the quotes are not part of the name.
constexpr bool quotes_group = true;
#else
constexpr char separator = ':';
constexpr bool quotes_group = false;
#endif

// The entries of `value` as the system reads them.
std::vector<std::string> entries(std::string_view value) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char c : value) {
        if (quotes_group && c == '"') {
            quoted = !quoted;
        } else if (c == separator && !quoted) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

}  // namespace

std::vector<std::filesystem::path> folders(std::string_view value) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : entries(value)) {
        std::filesystem::path folder = native_text::to_path(entry);
        if (folder.is_absolute()) out.push_back(std::move(folder));
    }
    return out;
}

std::vector<std::filesystem::path> folders() {
    const auto value = native_text::env("PATH");
    return value ? folders(*value) : std::vector<std::filesystem::path>{};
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
