#pragma once
// An IP address and port as the engine sees a peer. The engine keeps its own
// value type so that it needs no socket library; the server converts.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

namespace quillory::net {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

class IpAddr {
public:
    IpAddr() : bytes_(Ipv4Bytes{}) {}
    static IpAddr v4(Ipv4Bytes bytes) { return IpAddr(bytes); }
    static IpAddr v6(Ipv6Bytes bytes) { return IpAddr(bytes); }

    bool is_v4() const { return std::holds_alternative<Ipv4Bytes>(bytes_); }
    bool is_v6() const { return !is_v4(); }
    const Ipv4Bytes* as_v4() const { return std::get_if<Ipv4Bytes>(&bytes_); }
    const Ipv6Bytes* as_v6() const { return std::get_if<Ipv6Bytes>(&bytes_); }

    // 127.0.0.0/8 or exactly ::1; an IPv4-mapped IPv6 address never counts.
    bool is_loopback() const;

    // Dotted decimal, or the RFC 5952 text form (no brackets, no zone).
    std::string to_string() const;

    // Families never compare equal: 1.2.3.4 differs from ::ffff:1.2.3.4.
    friend bool operator==(const IpAddr&, const IpAddr&) = default;

private:
    explicit IpAddr(Ipv4Bytes b) : bytes_(b) {}
    explicit IpAddr(Ipv6Bytes b) : bytes_(b) {}
    std::variant<Ipv4Bytes, Ipv6Bytes> bytes_;
};

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;
    // IPv6 only; zero for IPv4.
    std::uint32_t flow_info = 0;
    std::uint32_t scope_id = 0;

    static SocketAddr v4(Ipv4Bytes bytes, std::uint16_t port) { return {IpAddr::v4(bytes), port, 0, 0}; }
    static SocketAddr v6(Ipv6Bytes bytes, std::uint16_t port, std::uint32_t flow_info = 0, std::uint32_t scope_id = 0) {
        return {IpAddr::v6(bytes), port, flow_info, scope_id};
    }

    // "1.2.3.4:5", "[fe80::1]:5", or "[fe80::1%3]:5" with a scope id.
    std::string to_string() const;

    // Address, port, and for IPv6 also flow information and scope id.
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace quillory::net
