/*
 * Checks the UTF-8 helpers: valid accepts only well-formed sequences, trim strips Unicode
 * whitespace from both ends, and printable keeps visible text but drops control, bidirectional and
 * zero-width format characters and turns invalid bytes into U+FFFD.
 */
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
    // Whitespace inside the text is kept; only leading and trailing runs go.
    EXPECT_EQ(trim("a b"), "a b");
    // A string made only of whitespace trims to empty.
    EXPECT_EQ(trim("\u3000"), "");
}

TEST(Utf8, PrintableDropsControlAndFormatCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // In the last case a cut-short sequence yields one replacement character per byte, two for its
    // two bytes.
    const Case cases[] = {
        {"plain text beyond ASCII is kept", "Zo\u00eb's \u5e73\u677f \u2192 \U0001F58A", "Zo\u00eb's \u5e73\u677f \u2192 \U0001F58A"},
        {"terminal title and screen clear", "Evil\x1b]0;PWNED\x07\x1b[2J", "Evil]0;PWNED[2J"},
        {"C1 control (CSI) and DEL", "a\xc2\x9b" "31mb\x7f", "a31mb"},
        {"line breaks and tabs", "one\r\ntwo\tthree", "onetwothree"},
        {"right-to-left override posing as another name", "Tab\u202egpj.exe", "Tabgpj.exe"},
        {"every embedding and override", "\u202aa\u202bb\u202cc\u202dd\u202e", "abcd"},
        {"isolates", "\u2066x\u2067y\u2068z\u2069", "xyz"},
        {"zero-width characters and marks", "Pay\u200bPal\u200c\u200d\u200e\u200f", "PayPal"},
        {"neighbours of the ranges are kept", "\u200a\u2010\u2029\u202f\u2065\u206a", "\u200a\u2010\u2029\u202f\u2065\u206a"},
        {"invalid bytes become U+FFFD", "bad \xff byte \xe2\x80", "bad \ufffd byte \ufffd\ufffd"},
    };
    // Each case passes its name into the failure message, so a failing row of the table can be
    // identified.
    for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.name;
}

}  // namespace
}  // namespace quillory::utf8
