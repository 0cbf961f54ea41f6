// Downloads the real archive from Google's server. It needs the internet,
// so it runs only when QUILLORY_ONLINE_TESTS=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "fixtures.hpp"
#include "integration/platform_tools.hpp"

namespace quillory::testing {
namespace {

TEST(OnlineDownload, FetchesGooglesArchiveWithTheBuiltInSizeAndDigest) {
    const char* opt_in = std::getenv("QUILLORY_ONLINE_TESTS");
    // Only the exact value 1 opts in. Any other value, or none, skips the test.
    if (!opt_in || std::string_view(opt_in) != "1") GTEST_SKIP() << "set QUILLORY_ONLINE_TESTS=1 to run";

    std::uint64_t last = 0;
    // last keeps the latest progress report, which must end at the archive's full size.
    auto bytes = platform_tools::download([&](std::uint64_t received) { last = received; });
    ASSERT_TRUE(bytes) << bytes.error().joined();
    EXPECT_EQ(bytes->size(), platform_tools::archive_size);
    EXPECT_EQ(last, platform_tools::archive_size);
    // The digest is computed here independently, and verify must agree with it on the same bytes.
    EXPECT_EQ(sha256sum_of(*bytes), platform_tools::archive_sha256);
    EXPECT_TRUE(platform_tools::verify(*bytes));

    TempDir tmp;
    auto adb = platform_tools::install(*bytes, tmp.path() / "platform-tools");
    ASSERT_TRUE(adb) << adb.error().joined();
    // The installed adb must report the version the built-in archive ships.
    EXPECT_NE(run_output(adb->string() + " version").find("37.0.1"), std::string::npos);
}

}  // namespace
}  // namespace quillory::testing
