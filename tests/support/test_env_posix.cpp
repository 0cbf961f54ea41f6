/*
 * Builds the PATH that NoInstalledAdb uses. Each folder of the old PATH is scanned, and each
 * program in it is linked into a private bin folder, except any named adb. HOME and PATH are then
 * pointed at the temporary folders for the object's life.
 */
#include "test_env.hpp"

#include <cstdlib>
#include <string_view>

namespace quillory::test {

namespace fs = std::filesystem;

NoInstalledAdb::NoInstalledAdb() {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    fs::create_directories(dir_ / "home");
    const char* old = std::getenv("PATH");
    std::string_view rest = old != nullptr ? old : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path folder(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            const auto name = entry.path().filename();
            // A name that is already linked came from an earlier PATH folder, which wins as it
            // would in a PATH search. A missing folder or a failed link just leaves entries out.
            if (name == "adb" || fs::exists(fs::symlink_status(bin / name, ec))) continue;
            fs::create_symlink(entry.path(), bin / name, ec);
        }
    }
    path_ = bin.string();
    home_.emplace("HOME", (dir_ / "home").string());
    path_env_.emplace("PATH", path_);
}

}  // namespace quillory::test
