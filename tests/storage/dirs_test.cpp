// The roots of the program's folders on POSIX: the XDG variables, else the
// home folder.
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "storage/dirs.hpp"

namespace quillory::dirs {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> account_home() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
        return std::nullopt;
    }
    return fs::path(found->pw_dir);
}

// A relative HOME would put the folders under whatever folder the program
// starts in; like a relative XDG variable it counts as unset.
TEST(KnownFolders, OnlyAbsolutePathsCount) {
    const auto account = account_home();
    if (!account || !account->is_absolute()) GTEST_SKIP() << "this account has no home in the password database";
    struct Case {
        std::optional<std::string> home;
        std::optional<std::string> xdg_config;
        fs::path expected_home;
        fs::path expected_config;
    };
    const Case cases[] = {
        {"/home/elsewhere", std::nullopt, "/home/elsewhere", "/home/elsewhere/.config"},
        {"relhome", std::nullopt, *account, *account / ".config"},
        {"./relhome", "/xdg/config", *account, "/xdg/config"},
        {"", std::nullopt, *account, *account / ".config"},
        {std::nullopt, std::nullopt, *account, *account / ".config"},
        {"/home/elsewhere", "relconfig", "/home/elsewhere", "/home/elsewhere/.config"},
    };
    test::ScopedEnv no_data_home("XDG_DATA_HOME", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)") + ", " + c.xdg_config.value_or("(unset)"));
        test::ScopedEnv home("HOME", c.home);
        test::ScopedEnv config_home("XDG_CONFIG_HOME", c.xdg_config);
        auto known = known_folders();
        ASSERT_TRUE(known) << known.error().joined();
        EXPECT_EQ(known->profile, c.expected_home);
        EXPECT_EQ(known->roaming, c.expected_config);
        EXPECT_EQ(known->local, c.expected_home / ".local" / "share");
    }
}

}  // namespace
}  // namespace quillory::dirs
