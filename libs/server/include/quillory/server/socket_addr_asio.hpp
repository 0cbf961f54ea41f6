#pragma once
// Conversions between Asio's addresses and the engine's own address types.

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <quillory/engine/socket_addr.hpp>

namespace quillory::server {

inline net::IpAddr to_ip_addr(const asio::ip::address& a) {
    if (a.is_v4()) return net::IpAddr::v4(a.to_v4().to_bytes());
    return net::IpAddr::v6(a.to_v6().to_bytes());
}

inline asio::ip::address to_asio(const net::IpAddr& ip) {
    if (const auto* v4 = ip.as_v4()) return asio::ip::address_v4(*v4);
    return asio::ip::address_v6(*ip.as_v6());
}

template <class Protocol>
net::SocketAddr to_socket_addr(const asio::ip::basic_endpoint<Protocol>& e) {
    const auto a = e.address();
    if (a.is_v4()) return net::SocketAddr::v4(a.to_v4().to_bytes(), e.port());
    // Asio keeps no flow information; the scope id comes with the address.
    return net::SocketAddr::v6(a.to_v6().to_bytes(), e.port(), 0, a.to_v6().scope_id());
}

}  // namespace quillory::server
