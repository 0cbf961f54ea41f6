#pragma once
// Test helpers for the process environment: a variable set for a scope, and
// (POSIX) a scope in which no adb is installed anywhere the program looks.

#include <filesystem>
#include <optional>
#include <string>

#include "scoped_env.hpp"
#include "test_files.hpp"

namespace quillory::test {

// While it lives, an installed adb is nowhere to be found: no Android SDK
// variables, HOME in an empty folder, and PATH holding links to every
// program of the old PATH but adb (stand-in scripts keep their tools).
class NoInstalledAdb {
public:
    NoInstalledAdb();
    // The PATH value that leaves adb out, for child processes.
    const std::string& path() const { return path_; }

private:
    TempDir dir_;
    std::string path_;
    ScopedEnv android_home_{"ANDROID_HOME", std::nullopt};
    ScopedEnv sdk_root_{"ANDROID_SDK_ROOT", std::nullopt};
    std::optional<ScopedEnv> home_;
    std::optional<ScopedEnv> path_env_;
};

}  // namespace quillory::test
