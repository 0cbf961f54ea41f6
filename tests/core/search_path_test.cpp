#include <gtest/gtest.h>

#include "quillory/core/search_path.hpp"

namespace quillory::search_path {
namespace {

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

}  // namespace
}  // namespace quillory::search_path
