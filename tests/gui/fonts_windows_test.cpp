// The window's fonts on Windows: Segoe UI and Consolas, else the stand-ins
// in their order, from one folder of font files.

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <string>

#include "gui/fonts.hpp"
#include "test_files.hpp"

namespace quillory::fonts {
namespace {

TEST(WindowsFonts, FirstFontOfEachListThatIsThereWins) {
    struct Case {
        std::initializer_list<const char*> files;
        const char* proportional;
        const char* monospace;
    };
    const Case cases[] = {
        {{"segoeui.ttf", "consola.ttf", "tahoma.ttf", "cour.ttf"}, "segoeui.ttf", "consola.ttf"},
        {{"tahoma.ttf", "arial.ttf", "lucon.ttf", "cour.ttf"}, "tahoma.ttf", "lucon.ttf"},
        {{"arial.ttf", "cour.ttf"}, "arial.ttf", "cour.ttf"},
        {{"DejaVuSans.ttf", "DejaVuSansMono.ttf"}, "DejaVuSans.ttf", "DejaVuSansMono.ttf"},
    };
    for (const Case& c : cases) {
        test::TempDir folder;
        for (const char* name : c.files) std::ofstream(folder / name) << "font";
        auto found = find_in(folder.path());
        ASSERT_TRUE(found) << found.error().joined();
        EXPECT_EQ(found->proportional, folder / c.proportional);
        EXPECT_EQ(found->monospace, folder / c.monospace);
    }
}

TEST(WindowsFonts, MissingFontsAreNamedWithTheFolder) {
    test::TempDir folder;
    std::ofstream(folder / "segoeui.ttf") << "font";
    std::filesystem::create_directory(folder / "consola.ttf");  // not a file
    auto found = find_in(folder.path());
    ASSERT_FALSE(found);
    const std::string text = found.error().joined();
    EXPECT_NE(text.find("Consolas, Lucida Console, Courier New, DejaVu Sans Mono"), std::string::npos) << text;
    EXPECT_NE(text.find(folder.path().string()), std::string::npos) << text;
}

// The system's own Fonts folder (Wine's prefix has the test run's fonts in it).
TEST(WindowsFonts, SystemFontsFolderHasBothFamilies) {
    auto found = find();
    ASSERT_TRUE(found) << found.error().joined();
    EXPECT_TRUE(std::filesystem::is_regular_file(found->proportional));
    EXPECT_TRUE(std::filesystem::is_regular_file(found->monospace));
}

}  // namespace
}  // namespace quillory::fonts
