/*
 * Tests how the machine's addresses are sorted for pairing. is_local_address judges single
 * addresses, and lan_ipv4_addresses filters an adapter list down to usable local IPv4.
 * is_preferred_interface judges an adapter by its name and address, and pairing_addresses orders
 * the LAN list with the primary address first. hotspot_active looks for a hotspot address. All but
 * the last test feed hand-built lists, so they run the same anywhere; interface names are chosen
 * per platform under _WIN32.
 */
#include "quillory/server/local_addresses.hpp"

#include <algorithm>

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "quillory/server/socket_addr_asio.hpp"

namespace quillory::server {
namespace {

// asio's make_address throws on malformed text, so a mistyped literal ends the test with an
// exception rather than comparing a wrong address.
net::IpAddr ip(const char* text) { return to_ip_addr(asio::ip::make_address(text)); }

// Virtual and overlay adapters as this system names them: a virtual switch, a
// virtual machine's host-only network, a second one, an overlay network.
#ifdef _WIN32
const char* const virtual_switch = "vEthernet (WSL)";
// The names differ by platform, but the pairing cases below expect each of these to be rejected
// like any virtual adapter.
const char* const host_only = "VMware Network Adapter VMnet1";
const char* const host_only_2 = "VirtualBox Host-Only";
const char* const overlay = "Tailscale";
#else
const char* const virtual_switch = "docker0";
const char* const host_only = "vboxnet0";
const char* const host_only_2 = "virbr0";
const char* const overlay = "tailscale0";
#endif

// The cases sit on both sides of each range edge. 172.15 and 172.32 are out, while 172.16 through
// 172.31 are in. An IPv4-mapped IPv6 address is judged by its IPv4 part, and fe80 through febf
// count while fec0 does not.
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
    // The address text is streamed after the failure so a failing row names itself.
    for (const auto& [text, local] : cases) EXPECT_EQ(is_local_address(ip(text)), local) << text;
}

TEST(LanAddresses, KeepsUsableLocalIpv4Only) {
    // The third field is the down flag: only true drops an adapter, whatever other state it
    // reports.
    const std::vector<AdapterAddress> adapters = {
        {ip("192.168.1.5"), "eth-down", true},
        {ip("192.168.1.6"), "eth-dormant", false},  // any state but down stays
        {ip("127.0.0.1"), "lo", false},
        {ip("203.0.113.8"), "public", false},
        {ip("fd12::1"), "v6", false},
        {ip("10.0.0.7"), "wlan0", false},
    };
    const auto lan = lan_ipv4_addresses(adapters);
    // Input order is kept, and loopback, public and IPv6 entries are all dropped.
    const std::vector<LanAddress> expected = {{ip("192.168.1.6"), "eth-dormant"}, {ip("10.0.0.7"), "wlan0"}};
    EXPECT_EQ(lan, expected);
}

// A virtual or link-local entry is offered only when nothing better is listed. A primary address
// is honoured only when it appears in the list.
TEST(PairingAddresses, Table) {
    struct Case {
        const char* name;
        std::vector<LanAddress> lan;
        std::optional<net::IpAddr> primary;
        std::vector<net::IpAddr> expected;
    };
    const std::vector<Case> cases = {
        {"virtual switch listed first, primary on Wi-Fi",
         {{ip("172.20.0.1"), virtual_switch}, {ip("192.168.1.5"), "Wi-Fi"}},
         ip("192.168.1.5"),
         {ip("192.168.1.5")}},
        {"only a virtual adapter and no primary: offered anyway",
         {{ip("192.168.56.1"), host_only}},
         std::nullopt,
         {ip("192.168.56.1")}},
        {"primary outside the list is never offered",
         {{ip("192.168.1.5"), "Ethernet"}, {ip("10.0.0.2"), overlay}},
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
         {{ip("172.20.0.1"), host_only_2}, {ip("192.168.1.5"), virtual_switch}},
         ip("172.20.0.1"),
         {ip("172.20.0.1")}},
        {"no adapters", {}, ip("192.168.1.5"), {}},
    };
    // Each case's name is streamed so a failure shows which rule broke.
    for (const auto& c : cases) EXPECT_EQ(pairing_addresses(c.lan, c.primary), c.expected) << c.name;
}

#ifdef _WIN32
TEST(PreferredInterface, NameMarkersAreCaseInsensitive) {
    for (const char* name : {"vEthernet (Default Switch)", "Hyper-V Virtual", "WSL", "VMware VMnet8", "VirtualBox",
                             "Tailscale", "ZeroTier One"}) {
        // The markers match whatever the letter case, so "WSL" is caught as well as "vEthernet".
        EXPECT_FALSE(is_preferred_interface(std::nullopt, {ip("10.1.1.1"), name})) << name;
    }
    EXPECT_TRUE(is_preferred_interface(std::nullopt, {ip("10.1.1.1"), "Wi-Fi"}));
    // A link-local address is not preferred while some primary address exists, even on a real
    // adapter name.
    EXPECT_FALSE(is_preferred_interface(ip("10.1.1.2"), {ip("169.254.1.1"), "Wi-Fi"}));
}
#else
// Linux names the interfaces of containers, virtual machines, overlays and
// tunnels by prefix; a bridge or an adapter of the user's own is real.
TEST(PreferredInterface, VirtualInterfacesByTheirNames) {
    // "br-" counts as virtual only with exactly twelve lowercase hex digits after it. The
    // ten-digit, thirteen-digit and uppercase forms below are treated as real.
    for (const char* name : {"docker0", "docker_gwbridge", "br-0123456789ab", "br-5f0c3a9e81d2", "veth3f2a1b0",
                             "virbr0", "virbr1-nic", "vboxnet0", "vmnet8", "lxcbr0", "lxdbr0", "incusbr0", "podman0",
                             "cni0", "cni-podman0", "flannel.1", "waydroid0", "tailscale0", "ztrf26u5z4", "wg0",
                             "tun0", "tap0"}) {
        EXPECT_FALSE(is_preferred_interface(std::nullopt, {ip("10.1.1.1"), name})) << name;
    }
    for (const char* name : {"wlan0", "wlp2s0", "eth0", "enp3s0", "eno1", "br0", "br-lan", "br-0123456789",
                             "br-0123456789abc", "br-0123456789AB", "bond0", "usb0", "wwan0", "lo"}) {
        EXPECT_TRUE(is_preferred_interface(std::nullopt, {ip("10.1.1.1"), name})) << name;
    }
    // This mirrors the Windows check: link-local on a real interface loses when a primary is
    // given.
    EXPECT_FALSE(is_preferred_interface(ip("10.1.1.2"), {ip("169.254.1.1"), "wlan0"}));
}

TEST(PairingAddresses, ContainerAndVirtualMachineNetworksAreLeftOut) {
    const std::vector<LanAddress> lan = {
        {ip("172.17.0.1"), "docker0"}, {ip("172.18.0.1"), "br-5f0c3a9e81d2"}, {ip("192.168.122.1"), "virbr0"},
        {ip("10.0.3.1"), "lxcbr0"},    {ip("192.168.1.5"), "wlp2s0"},         {ip("10.8.0.2"), "tun0"},
        {ip("192.168.56.1"), "vboxnet0"}, {ip("10.0.0.9"), "enp3s0"},
    };
    // The primary on wlp2s0 comes first, then enp3s0. The container, VM, tunnel and host-only
    // entries are left out.
    EXPECT_EQ(pairing_addresses(lan, ip("192.168.1.5")), (std::vector<net::IpAddr>{ip("192.168.1.5"), ip("10.0.0.9")}));
    // Nothing but container networks, and the primary address elsewhere: all are offered.
    const std::vector<LanAddress> only_virtual(lan.begin(), lan.begin() + 4);
    // The first four entries, with a primary that is not among them, are all offered in their
    // listed order.
    EXPECT_EQ(pairing_addresses(only_virtual, ip("100.64.1.2")),
              (std::vector<net::IpAddr>{ip("172.17.0.1"), ip("172.18.0.1"), ip("192.168.122.1"), ip("10.0.3.1")}));
}
#endif

TEST(Hotspot, DetectedByItsAddress) {
    EXPECT_TRUE(hotspot_active(std::vector<LanAddress>{{ip("10.0.0.2"), "Wi-Fi"}, {ip("192.168.137.1"), "Local Area Connection* 2"}}));
    EXPECT_FALSE(hotspot_active(std::vector<LanAddress>{{ip("192.168.137.2"), "Wi-Fi"}}));
    EXPECT_FALSE(hotspot_active(std::vector<LanAddress>{}));
}

// The system's own list, as the adapter query gives it: loopback is there,
// named and usable.
TEST(AdapterAddresses, SystemListHoldsTheLoopbackAdapter) {
    // The test reads the real adapter list. It asserts only that a loopback entry exists, has a
    // name and is not down, since other adapters differ per machine.
    const auto adapters = list_adapter_addresses();
    const auto loopback = std::ranges::find_if(adapters, [](const AdapterAddress& a) { return a.ip == ip("127.0.0.1"); });
    ASSERT_NE(loopback, adapters.end());
    EXPECT_FALSE(loopback->name.empty());
    EXPECT_FALSE(loopback->down);
}

}  // namespace
}  // namespace quillory::server
