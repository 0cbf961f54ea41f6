#include "quillory/core/utf8.hpp"

#include <gtest/gtest.h>

namespace quillory::utf8 {
namespace {

TEST(Utf8, ValidAndTrim) {
    EXPECT_TRUE(valid("plain \xe2\x86\x92 arrow"));
    EXPECT_FALSE(valid("\xff"));
    EXPECT_FALSE(valid("\xc0\xaf")) << "overlong";
    EXPECT_FALSE(valid("\xed\xa0\x80")) << "surrogate";
    EXPECT_FALSE(valid("\xe2\x86")) << "cut short";
    EXPECT_EQ(trim("\u00a0 pair\u2003\t"), "pair");
    EXPECT_EQ(trim("a b"), "a b");
    EXPECT_EQ(trim("\u3000"), "");
}

}  // namespace
}  // namespace quillory::utf8
