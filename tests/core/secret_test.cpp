#include "quillory/core/random.hpp"
#include "quillory/core/secret.hpp"

#include <gtest/gtest.h>

#include "no_trace.hpp"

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

// A pairing code is short enough to live inside the string object itself,
// where a plain string leaves it behind when destroyed, moved from or
// assigned over.
TEST(SecretString, LeavesNoTraceOfItsText) {
    const std::string_view code = "ABCD-EFGH-JKMN";
    using Use = void (*)(SecretString&);
    const std::pair<const char*, Use> uses[] = {
        {"destroyed", [](SecretString&) {}},
        {"moved from", [](SecretString& s) { SecretString taken(std::move(s)); }},
        {"move-assigned from", [](SecretString& s) {
             SecretString other("x");
             other = std::move(s);
         }},
        {"assigned over", [](SecretString& s) { s = SecretString("other"); }},
        {"grown", [](SecretString& s) { s.append(std::string(200, 'z')); }},
        {"wiped", [](SecretString& s) { s.wipe(); }},
    };
    for (const auto& [name, use] : uses) {
        EXPECT_FALSE(test::leaves_trace<SecretString>([&] { return SecretString(code); }, use, code)) << name;
    }
    // The check itself sees what a plain string leaves behind.
    EXPECT_TRUE(test::leaves_trace<std::string>([&] { return std::string(code); }, code));
}

TEST(SecretString, AdoptWipesThePlainString) {
    std::string plain = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345";  // on the heap
    const char* buffer = plain.data();
    const std::size_t capacity = plain.capacity();
    const auto secret = SecretString::adopt(std::move(plain));
    EXPECT_EQ(secret, "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345");
    // `plain` still owns its buffer: nothing of the text is left in it.
    ASSERT_EQ(plain.data(), buffer);
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == 0; }));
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
