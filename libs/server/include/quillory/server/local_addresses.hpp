#pragma once
// Which peers count as local, which of the PC's addresses to offer a device
// for pairing, and whether the mobile hotspot is on. No state: every call
// lists the interfaces afresh. None of these fails or logs. AddressChanges
// tells when listing them again is worth it.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quillory/engine/socket_addr.hpp>

namespace quillory::server {

// Private, loopback and link-local ranges: IPv4 10/8, 127/8, 169.254/16,
// 172.16/12, 192.168/16; IPv6 ::1, fc00::/7, fe80::/10, and IPv4-mapped
// addresses by their IPv4 part.
bool is_local_address(const net::IpAddr& ip);

// One IPv4 address of one network adapter; `name` is the adapter's name as the
// user sees it.
struct LanAddress {
    net::IpAddr ip;
    std::string name;
    bool operator==(const LanAddress&) const = default;
};

// An address of an adapter as the system lists it, before any filtering.
struct AdapterAddress {
    net::IpAddr ip;
    std::string name;
    bool down = false;  // operationally down; every other state counts as usable
};

// The system's adapter addresses, in the system's order; empty on failure.
// The one per-platform piece.
std::vector<AdapterAddress> list_adapter_addresses();

// Whether an adapter's name marks a virtual switch, a network of virtual
// machines or containers, or an overlay or VPN adapter: Windows' friendly
// names, Linux's interface names. The system's own list.
bool is_virtual_adapter_name(std::string_view name);

// Keeps the IPv4, non-loopback, local addresses of adapters that are not down.
std::vector<LanAddress> lan_ipv4_addresses(std::span<const AdapterAddress> adapters);
std::vector<LanAddress> lan_ipv4_addresses();

// Whether `entry` is worth offering: the primary address itself, or an
// address that is neither link-local nor on a virtual or overlay adapter.
bool is_preferred_interface(const std::optional<net::IpAddr>& primary, const LanAddress& entry);

// The local address the system would use towards the wider network, if any.
// Sends nothing.
std::optional<net::IpAddr> primary_address();

// The primary address first when it is a listed LAN address, then the other
// LAN addresses, leaving out non-preferred ones while any is preferred.
std::vector<net::IpAddr> pairing_addresses(std::span<const LanAddress> lan, const std::optional<net::IpAddr>& primary);
std::vector<net::IpAddr> pairing_addresses();

// The address the PC takes on its own mobile hotspot network.
inline constexpr net::Ipv4Bytes hotspot_address{192, 168, 137, 1};
bool hotspot_active(std::span<const LanAddress> lan);
bool hotspot_active();

// The system's notifications of changed addresses, interfaces and routes,
// so that the addresses are listed again only when one came: on Linux a
// netlink socket, on Windows the IP helper's change callbacks. Where the
// system offers none, every ask counts as a change. Used by one thread at a
// time; it never blocks.
class AddressChanges {
public:
    AddressChanges();
    ~AddressChanges();
    AddressChanges(const AddressChanges&) = delete;
    AddressChanges& operator=(const AddressChanges&) = delete;

    // True when the addresses may have changed since the previous call (the
    // first call is always true). List them after asking, not before.
    bool changed();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillory::server
