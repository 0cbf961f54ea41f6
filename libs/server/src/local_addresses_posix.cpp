// Adapter addresses from getifaddrs; the interface name stands in for the
// adapter's friendly name, and the kernel's operational state for its status.
#include "quillory/server/local_addresses.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <quillory/core/unique_fd.hpp>

namespace quillory::server {
namespace {

// The kernel's operational state; without sysfs, whether the link runs.
bool interface_down(const char* name, unsigned flags) {
    const std::string path = std::string("/sys/class/net/") + name + "/operstate";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::array<char, 32> state{};
    const auto n = fd ? ::read(fd.get(), state.data(), state.size()) : -1;
    if (n <= 0) return (flags & IFF_RUNNING) == 0;
    return std::string_view(state.data(), static_cast<std::size_t>(n)).starts_with("down\n");
}

// Docker's bridge for a network of its own: "br-" and the network's id cut
// to 12 hex digits.
bool is_docker_network_bridge(std::string_view name) {
    constexpr std::string_view prefix = "br-";
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 12) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// The names Linux's own tools give the bridges and links of containers and
// virtual machines, and overlay and VPN tunnels, as prefixes: none is a
// network a device reaches the PC over. A bridge the user made (br0, br-lan)
// stays.
bool is_virtual_adapter_name(std::string_view name) {
    static constexpr std::array<std::string_view, 17> prefixes{
        "docker", "veth",  "virbr",    "vboxnet",   "vmnet", "lxcbr", "lxdbr", "incusbr", "podman",
        "cni",    "flannel", "waydroid", "tailscale", "zt",    "wg",    "tun",   "tap"};
    return is_docker_network_bridge(name) ||
           std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

std::vector<AdapterAddress> list_adapter_addresses() {
    std::vector<AdapterAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    std::vector<std::pair<std::string, bool>> states;  // interface name, down
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || !it->ifa_name) continue;
        AdapterAddress entry;
        if (it->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            net::Ipv4Bytes bytes;
            std::memcpy(bytes.data(), &sin->sin_addr, 4);
            entry.ip = net::IpAddr::v4(bytes);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            net::Ipv6Bytes bytes;
            std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
            entry.ip = net::IpAddr::v6(bytes);
        } else {
            continue;
        }
        entry.name = it->ifa_name;
        // An interface with several addresses is asked once per listing.
        auto known = std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.first == entry.name; });
        if (known == states.end()) known = states.emplace(states.end(), entry.name, interface_down(it->ifa_name, it->ifa_flags));
        entry.down = known->second;
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<net::IpAddr> primary_address() {
    // Opened like the server's sockets, so a child started meanwhile cannot inherit it.
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    // TEST-NET-1 and the discard port: connecting only picks the route.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) return std::nullopt;
    net::Ipv4Bytes bytes;
    std::memcpy(bytes.data(), &local.sin_addr, 4);
    return net::IpAddr::v4(bytes);
}

// A netlink socket subscribed to the kernel's announcements of links,
// addresses and routes (the primary address follows the default route);
// each ask drains what came without waiting.
struct AddressChanges::State {
    UniqueFd socket;
    bool first = true;
};

AddressChanges::AddressChanges() : state_(std::make_unique<State>()) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
    state_->socket = std::move(fd);
}

AddressChanges::~AddressChanges() = default;

bool AddressChanges::changed() {
    bool changed = std::exchange(state_->first, false) || !state_->socket;
    if (!state_->socket) return true;
    std::array<char, 8192> buffer;
    for (;;) {
        const auto n = ::recv(state_->socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            changed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // ENOBUFS: announcements were lost, so something changed.
        if (n < 0 && errno == ENOBUFS) changed = true;
        return changed;
    }
}

}  // namespace quillory::server
