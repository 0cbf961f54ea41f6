/*
 * Works out the program's configuration and data folders, either both from one override or from
 * the user's known folders, and creates the configuration folder before returning them.
 */
#include "storage/dirs.hpp"

#include <system_error>

#include <fmt/format.h>

#include "quillory/core/native_text.hpp"

namespace quillory::dirs {

Result<AppDirs> AppDirs::resolve(const std::optional<std::filesystem::path>& config_dir_override) {
    AppDirs dirs;
    if (config_dir_override) {
        dirs.config_dir = *config_dir_override;
        dirs.data_dir = *config_dir_override;
    } else {
        auto known = known_folders();
        if (!known) return std::unexpected(known.error());
        dirs.config_dir = known->roaming / "quillory";
        // Under package identity the data folder goes under the package's local cache base;
        // otherwise it is the local known folder plus "quillory".
        dirs.data_dir = package_local_base(known->local).value_or(known->local) / "quillory";
    }
    // The system's text alone ("Invalid argument") would not say which folder.
    if (dirs.config_dir.empty()) return fail("the configuration folder given with --config-dir is empty");
    std::error_code ec;
    // create_directories also succeeds when the folder already exists; the data folder is not
    // created here.
    std::filesystem::create_directories(dirs.config_dir, ec);
    if (ec) return fail(Error::from_code(ec).context(fmt::format("creating {}", native_text::to_utf8(dirs.config_dir))));
    return dirs;
}

}  // namespace quillory::dirs
