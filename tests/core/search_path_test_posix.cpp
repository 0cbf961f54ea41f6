/*
 * Checks how PATH text becomes folders and how a program is looked up in them.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quillory/core/search_path.hpp"
#include "test_env.hpp"
#include "test_files.hpp"

namespace quillory::search_path {
namespace {

// Only absolute entries are kept, in their order.
TEST(SearchPath, KeepsOnlyAbsoluteFoldersInOrder) {
    using Paths = std::vector<std::filesystem::path>;
    const struct {
        const char* value;
        Paths expected;
    } cases[] = {
        {"/usr/local/bin:/usr/bin", {"/usr/local/bin", "/usr/bin"}},
        {"", {}},
        // Empty entries (leading, doubled, trailing) and relative ones mean the current folder.
        {":/bin::bin:./x:/sbin:", {"/bin", "/sbin"}},
        {"/with space/bin", {"/with space/bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(folders(c.value), c.expected);
    }
}

// find_program looks in the PATH folders in order and returns the first runnable file. Folders a
// and b hold a file named tool that does not count.
TEST(SearchPath, FindsTheFirstProgramThatCanBeRun) {
    namespace fs = std::filesystem;
    test::TempDir tmp;
    for (const char* folder : {"a", "b", "c", "d"}) fs::create_directories(tmp / folder);
    // Skipped: a file without the execute bit.
    test::write_file(tmp / "a" / "tool", "not a program");   // no execute permission
    // Skipped: a directory, even though it has the right name.
    fs::create_directories(tmp / "b" / "tool");              // a folder of that name
    test::write_file(tmp / "c" / "tool", "#!/bin/sh\n");
    // owner_all includes the execute bit, so c holds the first runnable file.
    fs::permissions(tmp / "c" / "tool", fs::perms::owner_all);
    test::write_file(tmp / "d" / "tool", "#!/bin/sh\n");
    fs::permissions(tmp / "d" / "tool", fs::perms::owner_all);
    // The relative entry is dropped, as folders() drops it.
    const std::string path = fmt::format("{0}/a:relative:{0}/b:{0}/c:{0}/d", tmp.path().string());
    test::ScopedEnv env("PATH", path);
    // c wins over d because it comes first in PATH.
    EXPECT_EQ(find_program("tool"), tmp / "c" / "tool");
    EXPECT_EQ(find_program("other"), std::nullopt);
    // With PATH unset there is no folder to search, so nothing is found.
    test::ScopedEnv unset("PATH", std::nullopt);
    EXPECT_EQ(find_program("tool"), std::nullopt);
}

}  // namespace
}  // namespace quillory::search_path
