// Adapter addresses from GetAdaptersAddresses, with each adapter's friendly
// name and operational status.
#include "quillory/server/local_addresses.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::server {
namespace {

// ASCII lower-casing is enough: the markers are ASCII without a "k", and no
// other non-ASCII letter lower-cases into ASCII.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Words in the friendly names of virtual switches and of virtual machines'
// and overlay networks' adapters, in any case.
bool is_virtual_adapter_name(std::string_view name) {
    static constexpr std::array<std::string_view, 7> markers{"vethernet", "hyper-v",   "wsl",     "vmware",
                                                             "virtualbox", "tailscale", "zerotier"};
    const std::string lower = lower_ascii(name);
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

std::vector<AdapterAddress> list_adapter_addresses() {
    std::vector<AdapterAddress> out;
    constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the two calls; a few tries are enough.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        const auto name = std::filesystem::path(adapter->FriendlyName ? adapter->FriendlyName : L"").u8string();
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (!address) continue;
            AdapterAddress entry;
            if (address->sa_family == AF_INET) {
                net::Ipv4Bytes bytes;
                std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
                entry.ip = net::IpAddr::v4(bytes);
            } else if (address->sa_family == AF_INET6) {
                net::Ipv6Bytes bytes;
                std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
                entry.ip = net::IpAddr::v6(bytes);
            } else {
                continue;
            }
            entry.name.assign(name.begin(), name.end());
            entry.down = adapter->OperStatus == IfOperStatusDown;
            out.push_back(std::move(entry));
        }
    }
    return out;
}

std::optional<net::IpAddr> primary_address() {
    // Counted by Winsock, so this is harmless where Asio has started it already.
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
    std::optional<net::IpAddr> out;
    // Not inheritable, so a child started meanwhile cannot keep it.
    const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s != INVALID_SOCKET) {
        // TEST-NET-1 and the discard port: connecting only picks the route.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        InetPtonW(AF_INET, L"192.0.2.1", &to.sin_addr);
        sockaddr_in local{};
        int size = sizeof local;
        if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
            net::Ipv4Bytes bytes;
            std::memcpy(bytes.data(), &local.sin_addr, 4);
            out = net::IpAddr::v4(bytes);
        }
        closesocket(s);
    }
    WSACleanup();
    return out;
}

namespace {

// The IP helper calls these on a thread of its own; they only raise a flag.
void CALLBACK on_interface(void* context, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE) {
    static_cast<std::atomic<bool>*>(context)->store(true);
}
void CALLBACK on_address(void* context, MIB_UNICASTIPADDRESS_ROW*, MIB_NOTIFICATION_TYPE) {
    static_cast<std::atomic<bool>*>(context)->store(true);
}
void CALLBACK on_route(void* context, MIB_IPFORWARD_ROW2*, MIB_NOTIFICATION_TYPE) {
    static_cast<std::atomic<bool>*>(context)->store(true);
}

}  // namespace

// Interfaces (their status), unicast addresses and routes (the primary
// address follows the default route) each raise the flag when they change.
struct AddressChanges::State {
    std::atomic<bool> changed{true};
    std::vector<HANDLE> registrations;
    bool complete = true;  // every registration worked

    ~State() {
        // Waits for a callback under way; never called from one.
        for (HANDLE h : registrations) CancelMibChangeNotify2(h);
    }
};

AddressChanges::AddressChanges() : state_(std::make_unique<State>()) {
    State& s = *state_;
    const auto keep = [&](NETIO_STATUS status, HANDLE handle) {
        if (status == NO_ERROR && handle != nullptr) s.registrations.push_back(handle);
        else s.complete = false;
    };
    HANDLE handle = nullptr;
    keep(NotifyIpInterfaceChange(AF_UNSPEC, on_interface, &s.changed, FALSE, &handle), handle);
    handle = nullptr;
    keep(NotifyUnicastIpAddressChange(AF_UNSPEC, on_address, &s.changed, FALSE, &handle), handle);
    handle = nullptr;
    keep(NotifyRouteChange2(AF_UNSPEC, on_route, &s.changed, FALSE, &handle), handle);
}

AddressChanges::~AddressChanges() = default;

bool AddressChanges::changed() {
    // Without every notification a change could go unseen: list every time.
    return state_->changed.exchange(false) || !state_->complete;
}

}  // namespace quillory::server
