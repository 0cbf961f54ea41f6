/*
 * Checks how IpAddr and SocketAddr turn into text, which addresses count as loopback, and which
 * fields take part in equality. IPv6 values are built from eight 16-bit groups by the local v6
 * helper and then wrapped by IpAddr::v6 or SocketAddr::v6. The text cases follow RFC 5952 zero-run
 * compression and print IPv4-mapped addresses in dotted form. The equality checks change one thing
 * at a time: family, port, or one of SocketAddr::v6's third and fourth arguments.
 */
#include "quillory/engine/socket_addr.hpp"

#include <gtest/gtest.h>

namespace quillory::net {
namespace {

// Packs each group high byte first, so the group 0xfe80 becomes the bytes 0xfe then 0x80, and i
// advances by two per group.
Ipv6Bytes v6(std::initializer_list<std::uint16_t> groups) {
    Ipv6Bytes b{};
    std::size_t i = 0;
    for (auto g : groups) {
        b[i++] = static_cast<std::uint8_t>(g >> 8);
        b[i++] = static_cast<std::uint8_t>(g);
    }
    return b;
}

// Pairs an address with the exact string its to_string must give; each entry below is one instance
// of StandardForm.
struct TextCase {
    IpAddr ip;
    const char* text;
};

class IpText : public ::testing::TestWithParam<TextCase> {};

TEST_P(IpText, StandardForm) { EXPECT_EQ(GetParam().ip.to_string(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Rfc5952, IpText,
    ::testing::Values(TextCase{IpAddr::v4({192, 168, 1, 20}), "192.168.1.20"},
                      TextCase{IpAddr::v6(v6({0, 0, 0, 0, 0, 0, 0, 1})), "::1"},
                      TextCase{IpAddr::v6(v6({0, 0, 0, 0, 0, 0, 0, 0})), "::"},
                      TextCase{IpAddr::v6(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1})), "fe80::1"},
                      // A single zero group is not compressed.
                      TextCase{IpAddr::v6(v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1})), "2001:db8:0:1:1:1:1:1"},
                      // The first of two equally long runs is compressed.
                      TextCase{IpAddr::v6(v6({0x2001, 0, 0, 1, 0, 0, 1, 0xABCD})), "2001::1:0:0:1:abcd"},
                      // The longer run wins even when it comes later.
                      TextCase{IpAddr::v6(v6({1, 0, 0, 2, 0, 0, 0, 3})), "1:0:0:2::3"},
                      TextCase{IpAddr::v6(v6({1, 2, 3, 4, 5, 6, 7, 0})), "1:2:3:4:5:6:7:0"},
                      TextCase{IpAddr::v6(v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304})), "::ffff:1.2.3.4"}));

TEST(IpAddr, LoopbackIs127Slash8AndExactlyV6One) {
    EXPECT_TRUE(IpAddr::v4({127, 0, 0, 1}).is_loopback());
    EXPECT_TRUE(IpAddr::v4({127, 5, 6, 7}).is_loopback());
    EXPECT_FALSE(IpAddr::v4({128, 0, 0, 1}).is_loopback());
    EXPECT_TRUE(IpAddr::v6(v6({0, 0, 0, 0, 0, 0, 0, 1})).is_loopback());
    EXPECT_FALSE(IpAddr::v6(v6({0, 0, 0, 0, 0, 0, 0, 2})).is_loopback());
    // IPv4-mapped 127.0.0.1 never counts.
    EXPECT_FALSE(IpAddr::v6(v6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1})).is_loopback());
}

TEST(SocketAddr, EqualityCoversFamilyPortFlowAndScope) {
    const auto mapped = IpAddr::v6(v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}));
    // An IPv4 address and the IPv6 form that maps it hold the same four bytes, but they still
    // compare unequal.
    EXPECT_NE(IpAddr::v4({1, 2, 3, 4}), mapped);
    EXPECT_EQ(SocketAddr::v4({1, 2, 3, 4}, 5), SocketAddr::v4({1, 2, 3, 4}, 5));
    EXPECT_NE(SocketAddr::v4({1, 2, 3, 4}, 5), SocketAddr::v4({1, 2, 3, 4}, 6));
    const auto a = v6({0xfe80, 0, 0, 0, 0, 0, 0, 1});
    // Same address, port and third argument; only the fourth argument differs, 1 against 2.
    EXPECT_NE(SocketAddr::v6(a, 5, 0, 1), SocketAddr::v6(a, 5, 0, 2));
    // Only the third argument differs, 9 against 0, which is enough to make the addresses unequal.
    EXPECT_NE(SocketAddr::v6(a, 5, 9, 1), SocketAddr::v6(a, 5, 0, 1));
}

// IPv6 text is bracketed so the port's colon stays unambiguous, and a non-zero fourth argument is
// printed after % inside the brackets.
TEST(SocketAddr, Text) {
    EXPECT_EQ(SocketAddr::v4({10, 0, 0, 7}, 47100).to_string(), "10.0.0.7:47100");
    EXPECT_EQ(SocketAddr::v6(v6({0, 0, 0, 0, 0, 0, 0, 1}), 80).to_string(), "[::1]:80");
    EXPECT_EQ(SocketAddr::v6(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 80, 0, 3).to_string(), "[fe80::1%3]:80");
}

}  // namespace
}  // namespace quillory::net
