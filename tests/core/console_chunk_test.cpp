// Where the console writer cuts long text: never inside a surrogate pair (a
// character beyond the Basic Multilingual Plane, such as an emoji in a
// device name), whichever side of the edge it lies.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quillory/core/console_output.hpp"

namespace quillory::console_output {
namespace {

using detail::chunk_units;
using detail::console_chunk;

const std::u16string emoji = u"\U0001F58A";  // a pen: two UTF-16 units

TEST(ConsoleChunk, PairsAtTheEdgeStayWhole) {
    const std::size_t n = console_chunk;
    struct Case {
        const char* name;
        std::u16string text;
        std::size_t units;
    };
    const Case cases[] = {
        {"short text whole", u"abc" + emoji, 5},
        {"exactly one chunk", std::u16string(n - 2, u'a') + emoji, n},
        {"pair across the edge", std::u16string(n - 1, u'a') + emoji + u"b", n - 1},
        {"pair ends at the edge", std::u16string(n - 2, u'a') + emoji + u"b", n},
        {"pair starts after the edge", std::u16string(n, u'a') + emoji, n},
        {"pairs from an odd index", [&] {
             std::u16string pairs = u"a";
             while (pairs.size() < n + 10) pairs += emoji;
             return pairs;
         }(), n - 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chunk_units(std::u16string_view(c.text), n), c.units) << c.name;
    }
}

// Cut into chunks one after another, as the writer does, the text comes out
// whole and no chunk ends in the first half of a pair.
TEST(ConsoleChunk, ChunksJoinToTheTextWithNoPairSplit) {
    std::u16string text;
    for (int i = 0; i < 40; ++i) text += (i % 3 == 0 ? u"x" : u"") + emoji + u"\u00e9";
    for (const std::size_t limit : {std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{7}}) {
        std::u16string joined;
        std::u16string_view rest(text);
        while (!rest.empty()) {
            const std::size_t units = chunk_units(rest, limit);
            ASSERT_GT(units, 0u) << limit;
            ASSERT_LE(units, limit);
            EXPECT_FALSE(rest[units - 1] >= 0xD800 && rest[units - 1] <= 0xDBFF) << "limit " << limit;
            joined += rest.substr(0, units);
            rest.remove_prefix(units);
        }
        EXPECT_EQ(joined, text) << limit;
    }
}

}  // namespace
}  // namespace quillory::console_output
