/*
 * UTF-8 text turned into a path and back, and read from the environment, must come out byte for
 * byte the same.
 */
#include "quillory/core/native_text.hpp"

#include <gtest/gtest.h>

#include "scoped_env.hpp"

namespace quillory::native_text {
namespace {

// Text beyond ASCII, in and out of paths and the environment, unchanged.
TEST(NativeText, TextSurvivesPathsAndTheEnvironment) {
    // Cases: plain ASCII, a two-byte UTF-8 letter, and Chinese characters followed by a four-byte
    // character.
    for (const char* text : {"plain", "C:\\Users\\Jos\xc3\xa9", "/home/\xe6\xb5\x8b\xe8\xaf\x95/\xf0\x9f\x96\x8a"}) {
        SCOPED_TRACE(text);
        const auto path = to_path(text);
        EXPECT_EQ(to_utf8(path), text);
        EXPECT_EQ(exact_utf8(path), text);
        // Joining with / inserts the platform's preferred separator, so the expected text is built
        // from it.
        EXPECT_EQ(to_utf8(path / to_path("\xc3\xa9t\xc3\xa9")), std::string(text) + static_cast<char>(
                                                                     std::filesystem::path::preferred_separator) +
                                                                     "\xc3\xa9t\xc3\xa9");
        test::ScopedEnv env("QUILLORY_NATIVE_TEXT", text);
        EXPECT_EQ(native_text::env("QUILLORY_NATIVE_TEXT"), text);
    }
    // With the variable unset, env gives nullopt.
    test::ScopedEnv unset("QUILLORY_NATIVE_TEXT", std::nullopt);
    EXPECT_EQ(env("QUILLORY_NATIVE_TEXT"), std::nullopt);
}

}  // namespace
}  // namespace quillory::native_text
