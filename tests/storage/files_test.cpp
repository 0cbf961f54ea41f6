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

}  // namespace
}  // namespace quillory::files
