/*
 * Decides which addresses count as local and which LAN IPv4 addresses to offer for pairing.
 * lan_ipv4_addresses keeps IPv4 addresses that are local, not loopback and on adapters that are
 * up. pairing_addresses puts the primary address first and drops non-preferred interfaces whenever
 * a preferred one exists.
 */
#include "quillory/server/local_addresses.hpp"

#include <algorithm>

namespace quillory::server {
namespace {

// Matches 10/8, 127/8, 169.254/16, 172.16/12 (second byte 16 to 31) and 192.168/16.
bool is_local_v4(const net::Ipv4Bytes& b) {
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
           (b[0] == 192 && b[1] == 168);
}

bool is_link_local(const net::IpAddr& ip) {
    if (const auto* v4 = ip.as_v4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
    const auto& v6 = *ip.as_v6();
    return v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80;
}

}  // namespace

bool is_local_address(const net::IpAddr& ip) {
    if (const auto* v4 = ip.as_v4()) return is_local_v4(*v4);
    const auto& b = *ip.as_v6();
    const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
                        b[11] == 0xff;
    // An IPv4-mapped address (ten zero bytes, then two 0xff) is judged by its last four bytes.
    if (mapped) return is_local_v4({b[12], b[13], b[14], b[15]});
    const bool loopback = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
    if (loopback) return true;
    // fc00::/7 here, then fe80::/10 below.
    if ((b[0] & 0xfe) == 0xfc) return true;
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

std::vector<LanAddress> lan_ipv4_addresses(std::span<const AdapterAddress> adapters) {
    std::vector<LanAddress> out;
    for (const auto& a : adapters) {
        if (a.down) continue;
        const auto* v4 = a.ip.as_v4();
        if (!v4 || (*v4)[0] == 127 || !is_local_address(a.ip)) continue;
        out.push_back({a.ip, a.name});
    }
    return out;
}

std::vector<LanAddress> lan_ipv4_addresses() {
    const auto adapters = list_adapter_addresses();
    return lan_ipv4_addresses(adapters);
}

bool is_preferred_interface(const std::optional<net::IpAddr>& primary, const LanAddress& entry) {
    if (primary && *primary == entry.ip) return true;
    if (is_link_local(entry.ip)) return false;
    return !is_virtual_adapter_name(entry.name);
}

// Example: A (primary), B (virtual name) and C (169.254 link-local) give [A]; with no primary and
// only B and C, none is preferred, so both are kept.
std::vector<net::IpAddr> pairing_addresses(std::span<const LanAddress> lan, const std::optional<net::IpAddr>& primary) {
    std::vector<net::IpAddr> out;
    if (lan.empty()) return out;
    const bool any_preferred =
        std::any_of(lan.begin(), lan.end(), [&](const LanAddress& e) { return is_preferred_interface(primary, e); });
    if (primary && std::any_of(lan.begin(), lan.end(), [&](const LanAddress& e) { return e.ip == *primary; })) {
        out.push_back(*primary);
    }
    for (const auto& e : lan) {
        if (std::find(out.begin(), out.end(), e.ip) != out.end()) continue;
        if (any_preferred && !is_preferred_interface(primary, e)) continue;
        out.push_back(e.ip);
    }
    return out;
}

std::vector<net::IpAddr> pairing_addresses() {
    const auto lan = lan_ipv4_addresses();
    return pairing_addresses(lan, primary_address());
}

bool hotspot_active(std::span<const LanAddress> lan) {
    const auto hotspot = net::IpAddr::v4(hotspot_address);
    return std::any_of(lan.begin(), lan.end(), [&](const LanAddress& e) { return e.ip == hotspot; });
}

bool hotspot_active() {
    const auto lan = lan_ipv4_addresses();
    return hotspot_active(lan);
}

}  // namespace quillory::server
