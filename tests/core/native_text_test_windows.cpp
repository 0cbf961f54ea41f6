// Windows' own form of text: UTF-16 paths and variables, whatever the ANSI
// code page can spell.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "quillory/core/console_output.hpp"
#include "quillory/core/native_text.hpp"
#include "quillory/core/search_path.hpp"

namespace quillory {
namespace {

TEST(NativeTextWindows, PathsAreTheWideForm) {
    EXPECT_EQ(native_text::to_path("C:\\Users\\Jos\xc3\xa9\\\xe6\xb5\x8b\xe8\xaf\x95").native(),
              L"C:\\Users\\Jos\u00e9\\\u6d4b\u8bd5");
    EXPECT_EQ(native_text::to_utf8(std::filesystem::path(L"D:\\\u00c9T\u00c9")), "D:\\\xc3\x89T\xc3\x89");
    // Half a surrogate pair names a file but is no text.
    const std::filesystem::path half(std::wstring(L"C:\\x\xd83d.exe"));
    EXPECT_EQ(native_text::exact_utf8(half), std::nullopt);
    EXPECT_EQ(native_text::to_utf8(half), "C:\\x\xef\xbf\xbd.exe");
}

TEST(NativeTextWindows, EnvironmentThroughTheWideCalls) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLORY_WIDE", L"Jos\u00e9 \u6d4b\u8bd5"));
    EXPECT_EQ(native_text::env("QUILLORY_WIDE"), "Jos\xc3\xa9 \xe6\xb5\x8b\xe8\xaf\x95");
    const std::wstring long_value(5000, L'\u00e9');
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLORY_WIDE", long_value.c_str()));
    EXPECT_EQ(native_text::env("QUILLORY_WIDE")->size(), 10000u);
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLORY_WIDE", L""));
    EXPECT_EQ(native_text::env("QUILLORY_WIDE"), "");
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLORY_WIDE", nullptr));
    EXPECT_EQ(native_text::env("QUILLORY_WIDE"), std::nullopt);
}

// PATH entries in double quotes, as Windows reads them: the quotes go, and
// a ";" between them belongs to the folder's name.
TEST(SearchPathWindows, QuotedEntriesAreUnquoted) {
    using Paths = std::vector<std::filesystem::path>;
    EXPECT_EQ(search_path::folders("\"C:\\Program Files\\Android\\platform-tools\";C:\\Windows;\"D:\\a;b\";relative;;"
                                   "C:\\Jos\xc3\xa9"),
              (Paths{L"C:\\Program Files\\Android\\platform-tools", L"C:\\Windows", L"D:\\a;b", L"C:\\Jos\u00e9"}));
}

// Text written to a file is the UTF-8 bytes as they are.
TEST(ConsoleOutputWindows, FilesGetTheBytes) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(console_output::is_terminal(file));
    EXPECT_FALSE(console_output::shows_escapes(file));
    ASSERT_TRUE(console_output::write(file, "\xc3\xa9 \xe2\x86\x92 \xe2\x96\x88"));
    std::rewind(file);
    char back[32] = {};
    EXPECT_EQ(std::fread(back, 1, sizeof back, file), 10u);
    EXPECT_EQ(std::string(back), "\xc3\xa9 \xe2\x86\x92 \xe2\x96\x88");
    std::fclose(file);
}

}  // namespace
}  // namespace quillory
