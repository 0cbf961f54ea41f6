#include "quillory/core/random.hpp"
#include "quillory/core/secret.hpp"

#include <gtest/gtest.h>

namespace quillory {
namespace {

bool all_zero(std::span<const std::uint8_t> s) {
    for (auto b : s) if (b != 0) return false;
    return true;
}

TEST(Secret, MoveAndReplacementWipe) {
    Secret<32> a;
    random::fill(a.span());
    a[0] = 1;
    Secret<32> b(std::move(a));
    EXPECT_TRUE(all_zero(a.span()));
    EXPECT_FALSE(all_zero(b.span()));

    Secret<32> c = b;
    EXPECT_TRUE(c == b);
    c.wipe();
    EXPECT_TRUE(all_zero(c.span()));
    EXPECT_FALSE(c == b);

    SecretBytes d(std::vector<std::uint8_t>{1, 2, 3});
    SecretBytes e(std::move(d));
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(e.size(), 3u);
}

TEST(Random, SeededSourceReplays) {
    std::array<std::uint8_t, 16> first{}, second{};
    {
        random::ScopedSource s(random::seeded(7));
        random::fill(first);
    }
    {
        random::ScopedSource s(random::seeded(7));
        random::fill(second);
    }
    EXPECT_EQ(first, second);
    std::array<std::uint8_t, 16> os{};
    random::fill(os);
    EXPECT_NE(os, first);
}

}  // namespace
}  // namespace quillory
