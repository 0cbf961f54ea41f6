// Replacing a file in one step, on every system.
#include <gtest/gtest.h>

#include "storage/files.hpp"
#include "test_files.hpp"

namespace quillory::files {
namespace {

namespace fs = std::filesystem;

TEST(ReplaceFile, CreatesThenReplacesThroughTheTemporaryFile) {
    test::TempDir dir;
    const auto path = dir / "sub" / "config.toml";
    ASSERT_TRUE(replace_file(path, std::string_view("first")));
    EXPECT_EQ(test::read_file(path), "first");
    ASSERT_TRUE(replace_file(path, std::string_view("second, longer\n")));
    EXPECT_EQ(test::read_file(path), "second, longer\n");
    EXPECT_FALSE(fs::exists(temporary_for(path)));
    EXPECT_EQ(temporary_for(path), dir / "sub" / "config.tmp");
}

TEST(ReplaceFile, FailuresNameTheStepAndKeepTheOldFile) {
    test::TempDir dir;
    const auto path = dir / "phones.dpapi";
    ASSERT_TRUE(replace_file(path, std::string_view("kept")));

    fs::create_directory(temporary_for(path));
    auto blocked = replace_file(path, std::string_view("new"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "writing " + temporary_for(path).string());
    EXPECT_EQ(test::read_file(path), "kept");
    fs::remove(temporary_for(path));

    const auto folder = dir / "folder.toml";
    fs::create_directories(folder / "inside");
    auto refused = replace_file(folder, std::string_view("new"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "replacing " + folder.string());
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_FALSE(fs::exists(temporary_for(folder))) << "a failed replacement removes its temporary file";
}

TEST(RemoveLeftover, RemovesTheTemporaryFileAndNothingElse) {
    test::TempDir dir;
    const auto path = dir / "config.toml";
    EXPECT_TRUE(remove_leftover(path)) << "nothing there";

    test::write_file(path, "kept");
    test::write_file(temporary_for(path), "half a fi");
    ASSERT_TRUE(remove_leftover(path));
    EXPECT_FALSE(fs::exists(temporary_for(path)));
    EXPECT_EQ(test::read_file(path), "kept");

    // Never one of ours: a folder of that name stays with what it holds.
    fs::create_directories(temporary_for(path));
    test::write_file(temporary_for(path) / "notes.txt", "mine");
    ASSERT_TRUE(remove_leftover(path));
    EXPECT_EQ(test::read_file(temporary_for(path) / "notes.txt"), "mine");
}

// The read of the settings, the store and its key: the whole file within
// its bound, none when nothing is there, and never a wait on a device.
TEST(ReadRegularFile, ReadsFilesWithinTheirBoundAndNothingElse) {
    test::TempDir dir;
    const ReadRules rules{.max_size = 8, .what = "a test file"};
    auto missing = read_regular_file(dir / "none", rules);
    ASSERT_TRUE(missing) << missing.error().joined();
    EXPECT_FALSE(*missing);

    test::write_file(dir / "eight", "12345678");
    auto eight = read_regular_file(dir / "eight", rules);
    ASSERT_TRUE(eight && *eight);
    EXPECT_EQ(std::string((*eight)->begin(), (*eight)->end()), "12345678");

    test::write_file(dir / "nine", "123456789");
    auto nine = read_regular_file(dir / "nine", rules);
    ASSERT_FALSE(nine);
    EXPECT_EQ(nine.error().code(), ReadFault::TooLarge);
    EXPECT_EQ(nine.error().joined(), "reading " + (dir / "nine").string() + ": larger than the 8 bytes a test file may have");

    // Endless (/dev/zero) or waiting (a FIFO) where it reads at all: refused before any read.
#ifdef _WIN32
    const fs::path device = "NUL";
#else
    const fs::path device = "/dev/null";
#endif
    auto refused = read_regular_file(device, rules);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ReadFault::NotRegular);
    EXPECT_EQ(refused.error().joined(), "reading " + device.string() + ": not a regular file but a device");
}

}  // namespace
}  // namespace quillory::files
