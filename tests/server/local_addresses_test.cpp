#include "quillory/server/local_addresses.hpp"

#include <algorithm>

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "quillory/server/socket_addr_asio.hpp"

namespace quillory::server {
namespace {

net::IpAddr ip(const char* text) { return to_ip_addr(asio::ip::make_address(text)); }

TEST(LocalAddress, Table) {
    const std::pair<const char*, bool> cases[] = {
        {"10.1.2.3", true},       {"127.0.0.1", true},       {"127.9.9.9", true},     {"169.254.1.1", true},
        {"172.15.0.1", false},    {"172.16.0.1", true},      {"172.31.255.255", true}, {"172.32.0.1", false},
        {"192.168.1.5", true},    {"192.169.0.1", false},    {"100.64.0.1", false},   {"203.0.113.8", false},
        {"0.0.0.0", false},       {"8.8.8.8", false},
        {"::ffff:192.168.1.5", true}, {"::ffff:203.0.113.8", false}, {"::1", true},  {"fd12::1", true},
        {"fc00::1", true},        {"fe80::1", true},         {"febf::1", true},       {"fec0::1", false},
        {"2001:db8::1", false},   {"::", false},             {"::2", false},
    };
    for (const auto& [text, local] : cases) EXPECT_EQ(is_local_address(ip(text)), local) << text;
}

TEST(LanAddresses, KeepsUsableLocalIpv4Only) {
    const std::vector<AdapterAddress> adapters = {
        {ip("192.168.1.5"), "eth-down", true},
        {ip("192.168.1.6"), "eth-dormant", false},  // any state but down stays
        {ip("127.0.0.1"), "lo", false},
        {ip("203.0.113.8"), "public", false},
        {ip("fd12::1"), "v6", false},
        {ip("10.0.0.7"), "wlan0", false},
    };
    const auto lan = lan_ipv4_addresses(adapters);
    const std::vector<LanAddress> expected = {{ip("192.168.1.6"), "eth-dormant"}, {ip("10.0.0.7"), "wlan0"}};
    EXPECT_EQ(lan, expected);
}

TEST(PairingAddresses, Table) {
    struct Case {
        const char* name;
        std::vector<LanAddress> lan;
        std::optional<net::IpAddr> primary;
        std::vector<net::IpAddr> expected;
    };
    const std::vector<Case> cases = {
        {"virtual switch listed first, primary on Wi-Fi",
         {{ip("172.20.0.1"), "vEthernet (WSL)"}, {ip("192.168.1.5"), "Wi-Fi"}},
         ip("192.168.1.5"),
         {ip("192.168.1.5")}},
        {"only a virtual adapter and no primary: offered anyway",
         {{ip("192.168.56.1"), "VMware Network Adapter VMnet1"}},
         std::nullopt,
         {ip("192.168.56.1")}},
        {"primary outside the list is never offered",
         {{ip("192.168.1.5"), "Ethernet"}, {ip("10.0.0.2"), "Tailscale"}},
         ip("100.64.1.2"),
         {ip("192.168.1.5")}},
        {"link-local offered only when nothing qualifies",
         {{ip("169.254.10.1"), "Ethernet 2"}},
         std::nullopt,
         {ip("169.254.10.1")}},
        {"link-local dropped beside a preferred one",
         {{ip("169.254.10.1"), "Ethernet 2"}, {ip("10.0.0.4"), "Ethernet"}},
         std::nullopt,
         {ip("10.0.0.4")}},
        {"primary moves to the front, others keep their order",
         {{ip("10.0.0.4"), "Ethernet"}, {ip("192.168.1.9"), "Wi-Fi"}, {ip("10.0.0.5"), "USB"}},
         ip("192.168.1.9"),
         {ip("192.168.1.9"), ip("10.0.0.4"), ip("10.0.0.5")}},
        {"a virtual adapter that is the primary stays preferred",
         {{ip("172.20.0.1"), "VirtualBox Host-Only"}, {ip("192.168.1.5"), "HYPER-V switch"}},
         ip("172.20.0.1"),
         {ip("172.20.0.1")}},
        {"no adapters", {}, ip("192.168.1.5"), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(pairing_addresses(c.lan, c.primary), c.expected) << c.name;
}

TEST(PreferredInterface, NameMarkersAreCaseInsensitive) {
    for (const char* name : {"vEthernet (Default Switch)", "Hyper-V Virtual", "WSL", "VMware VMnet8", "VirtualBox",
                             "Tailscale", "ZeroTier One"}) {
        EXPECT_FALSE(is_preferred_interface(std::nullopt, {ip("10.1.1.1"), name})) << name;
    }
    EXPECT_TRUE(is_preferred_interface(std::nullopt, {ip("10.1.1.1"), "Wi-Fi"}));
    EXPECT_FALSE(is_preferred_interface(ip("10.1.1.2"), {ip("169.254.1.1"), "Wi-Fi"}));
}

TEST(Hotspot, DetectedByItsAddress) {
    EXPECT_TRUE(hotspot_active(std::vector<LanAddress>{{ip("10.0.0.2"), "Wi-Fi"}, {ip("192.168.137.1"), "Local Area Connection* 2"}}));
    EXPECT_FALSE(hotspot_active(std::vector<LanAddress>{{ip("192.168.137.2"), "Wi-Fi"}}));
    EXPECT_FALSE(hotspot_active(std::vector<LanAddress>{}));
}

// The system's own list, as the adapter query gives it: loopback is there,
// named and usable.
TEST(AdapterAddresses, SystemListHoldsTheLoopbackAdapter) {
    const auto adapters = list_adapter_addresses();
    const auto loopback = std::ranges::find_if(adapters, [](const AdapterAddress& a) { return a.ip == ip("127.0.0.1"); });
    ASSERT_NE(loopback, adapters.end());
    EXPECT_FALSE(loopback->name.empty());
    EXPECT_FALSE(loopback->down);
}

}  // namespace
}  // namespace quillory::server
