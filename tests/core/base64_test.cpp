/*
 * Tests base64 encode and decode in the standard and URL-safe alphabets, with and without padding,
 * against the RFC 4648 vectors, the two swapped characters, and malformed input that must be
 * rejected.
 */
#include "quillory/core/base64.hpp"

#include <gtest/gtest.h>

namespace quillory::base64 {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 §10 test vectors.
TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, coded] : vectors) {
        EXPECT_EQ(encode(bytes(plain), Alphabet::Standard, Padding::With), coded);
        auto back = decode(coded, Alphabet::Standard, Padding::With);
        ASSERT_TRUE(back) << coded;
        EXPECT_EQ(*back, bytes(plain));
        // The unpadded form is cut at the first '='; when there is none, find returns npos and
        // substr keeps the whole text, so "Zg==" becomes "Zg" and "Zm9v" stays.
        std::string unpadded(coded.substr(0, coded.find('=')));
        EXPECT_EQ(encode(bytes(plain), Alphabet::UrlSafe, Padding::Without), unpadded);
        EXPECT_EQ(decode_url(unpadded), bytes(plain));
    }
}

TEST(Base64, UrlSafeAlphabet) {
    const std::vector<std::uint8_t> b{0xfb, 0xff, 0xbf};
    // These bytes split into the six-bit groups 62, 63, 62, 63, the two characters on which the
    // alphabets differ.
    EXPECT_EQ(encode(b, Alphabet::Standard, Padding::With), "+/+/");
    EXPECT_EQ(encode_url(b), "-_-_");
    EXPECT_EQ(decode_url("-_-_"), b);
}

TEST(Base64, RejectsMalformed) {
    const std::pair<std::string_view, Padding> bad[] = {
        {"Zg=", Padding::With},    // wrong padded length
        {"Zg", Padding::With},     // padding missing
        {"Zg==", Padding::Without},  // padding where none is allowed
        {"Z", Padding::Without},   // impossible length
        {"Zh", Padding::Without},  // non-zero trailing bits
        {"Zm 9v", Padding::Without},
        {"+/+/", Padding::Without},  // standard characters in the URL-safe alphabet
    };
    // Every text is decoded with the URL-safe alphabet; "Zh" fails because h is 33, 100001, and
    // its low four bits left over after the one byte must be zero.
    for (auto [text, padding] : bad) {
        EXPECT_FALSE(decode(text, Alphabet::UrlSafe, padding)) << text;
    }
}

}  // namespace
}  // namespace quillory::base64
