/*
 * Holds the steps of a one-step file replacement and of the read refusals that both systems share.
 * replace_file creates the parent folder, then passes the name from temporary_for to the system's
 * write_then_rename. remove_leftover clears that same name before a process writes. The read
 * faults get their own error category, so callers can test an error against ReadFault values.
 */
#include "storage/files.hpp"

#include <fmt/format.h>

#include "quillory/core/native_text.hpp"

namespace quillory::files {

std::filesystem::path temporary_for(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    // replace_extension swaps the last extension, so config.toml gives config.tmp; a path without
    // an extension gains .tmp.
    tmp.replace_extension("tmp");
    return tmp;
}

Result<void> remove_leftover(const std::filesystem::path& path) {
    const std::filesystem::path tmp = temporary_for(path);
    std::error_code ec;
    // symlink_status does not follow a link, so a link named like the temporary file counts as not
    // regular and is left in place.
    const auto status = std::filesystem::symlink_status(tmp, ec);
    if (!ec && std::filesystem::is_regular_file(status)) std::filesystem::remove(tmp, ec);
    // A missing temporary file is the usual case and is not an error; any other failure of the
    // status check or the removal is reported.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(Error::from_code(ec).context(fmt::format("removing {}", native_text::to_utf8(tmp))));
    }
    return {};
}

Result<void> detail::create_folder_of(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path();
    // A bare file name has an empty parent, the current folder, which needs no creating.
    if (folder.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error::from_code(ec));
    return {};
}

Result<void> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    if (auto ok = detail::create_folder_of(path); !ok) return ok;
    return detail::write_then_rename(temporary_for(path), path, bytes);
}

const std::error_category& read_fault_category() {
    // One function-local static category for the whole program: error_code compares categories by
    // address, so a ReadFault code matches only through this one instance.
    struct Category final : std::error_category {
        const char* name() const noexcept override { return "file read"; }
        std::string message(int value) const override {
            switch (static_cast<ReadFault>(value)) {
                case ReadFault::NotRegular: return "not a regular file";
                case ReadFault::TooLarge: return "file too large";
            }
            // Reached only for values outside the enum.
            return "file read fault";
        }
    };
    static const Category category;
    return category;
}

Error detail::not_regular(std::string_view kind) {
    return Error(fmt::format("not a regular file but {}", kind), ReadFault::NotRegular);
}

Error detail::too_large(const ReadRules& rules) {
    return Error(fmt::format("larger than the {} bytes {} may have", rules.max_size, rules.what), ReadFault::TooLarge);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view text) {
    // The text's bytes are passed unchanged, with no encoding conversion.
    return replace_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace quillory::files
