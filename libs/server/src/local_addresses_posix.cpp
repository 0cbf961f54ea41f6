// Adapter addresses from getifaddrs; the interface name stands in for the
// adapter's friendly name, and the kernel's operational state for its status.
#include "quillory/server/local_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>

namespace quillory::server {
namespace {

bool interface_down(const char* name, unsigned flags) {
    std::ifstream in(std::string("/sys/class/net/") + name + "/operstate");
    std::string state;
    if (in >> state) return state == "down";
    return (flags & IFF_RUNNING) == 0;
}

}  // namespace

std::vector<AdapterAddress> list_adapter_addresses() {
    std::vector<AdapterAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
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
        entry.down = interface_down(it->ifa_name, it->ifa_flags);
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace quillory::server
