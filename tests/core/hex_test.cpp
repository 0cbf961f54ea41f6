/*
 * Hex text and bytes both ways: encode writes two lower-case digits per byte, and decode takes
 * either case.
 */
#include "quillory/core/hex.hpp"

#include <gtest/gtest.h>

namespace quillory::hex {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(encode(bytes), "000fa5ff");
    EXPECT_EQ(decode("000fA5Ff"), bytes);
    EXPECT_EQ(decode(""), std::vector<std::uint8_t>{});
}

TEST(Hex, RejectsWhatIsNotTwoDigitsPerByte) {
    // Odd length, a non-hex digit, a sign, a space or a "0x" prefix make decode return no bytes at
    // all.
    for (const char* text : {"abc", "0g", "+1", " 1", "-1", "0x"}) EXPECT_EQ(decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace quillory::hex
