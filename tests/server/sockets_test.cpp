// The server's sockets with Asio's own sockets as the peers, on loopback.
#include "quillory/server/sockets.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

namespace quillory::server {
namespace {

const auto loopback_v4 = asio::ip::make_address_v4("127.0.0.1");
const auto loopback_v6 = asio::ip::make_address_v6("::1");

// Both codes are accepted because a platform may report a non-blocking miss as either one.
bool would_block(const std::error_code& ec) {
    return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

class Sockets : public ::testing::Test {
protected:
    asio::io_context io;
};

TEST_F(Sockets, ListenerTakesConnectionsOnEitherFamilyWithThePeersAddress) {
    // Both loopback families run the same checks, each with a listener on port 0 so the system
    // picks a free port that local_endpoint reports.
    for (const asio::ip::address& address : {asio::ip::address(loopback_v4), asio::ip::address(loopback_v6)}) {
        std::error_code ec;
        auto listener = open_listener(io.get_executor(), {address, 0}, ec);
        ASSERT_FALSE(ec) << address << ": " << ec.message();
        EXPECT_FALSE(is_inheritable(listener.native_handle()));
        // An IPv6 listener is expected to be v6-only, so it does not also take IPv4 connections.
        if (address.is_v6()) {
            asio::ip::v6_only only;
            listener.get_option(only);
            EXPECT_TRUE(only.value());
        }

        // With nothing queued, accept_pending must return at once with a would-block code rather
        // than wait.
        auto none = accept_pending(listener, ec);
        EXPECT_TRUE(would_block(ec)) << ec.message();

        asio::ip::tcp::socket client(io);
        client.connect(listener.local_endpoint());
        // Waiting for readability makes sure the connection is queued before accept_pending, which
        // would otherwise fail with would-block.
        listener.wait(asio::ip::tcp::acceptor::wait_read);
        asio::ip::tcp::endpoint peer;
        auto accepted = accept_pending(listener, ec, &peer);
        ASSERT_FALSE(ec) << ec.message();
        // The optional out-parameter receives the peer's address, which must be the client's
        // system-chosen endpoint.
        EXPECT_EQ(peer, client.local_endpoint());
        EXPECT_FALSE(is_inheritable(accepted.native_handle()));

        asio::write(client, asio::buffer("ping", 4));
        std::array<char, 4> got{};
        asio::read(accepted, asio::buffer(got));
        EXPECT_EQ(std::string(got.data(), got.size()), "ping");
    }
}

TEST_F(Sockets, UdpSocketReceivesDatagrams) {
    std::error_code ec;
    auto socket = open_udp_socket(io.get_executor(), {loopback_v4, 0}, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(is_inheritable(socket.native_handle()));
    // The peer is bound to port 0 so its local endpoint is known and can be compared with the
    // sender address.
    asio::ip::udp::socket client(io, {loopback_v4, 0});
    client.send_to(asio::buffer("pen", 3), socket.local_endpoint());
    std::array<char, 16> got{};
    asio::ip::udp::endpoint from;
    const auto n = socket.receive_from(asio::buffer(got), from);
    EXPECT_EQ(std::string(got.data(), n), "pen");
    EXPECT_EQ(from, client.local_endpoint());
}

// A port another socket of ours holds can't be taken twice, on either
// transport.
TEST_F(Sockets, TakenPortIsRefused) {
    std::error_code ec;
    auto listener = open_listener(io.get_executor(), {loopback_v4, 0}, ec);
    ASSERT_FALSE(ec);
    // Binding to the exact endpoint the first listener holds must fail with the portable
    // address-in-use code.
    auto second = open_listener(io.get_executor(), listener.local_endpoint(), ec);
    EXPECT_EQ(standard_error(ec), std::errc::address_in_use) << ec.message();
    EXPECT_EQ(error_kind_name(ec), "AddrInUse");
    // A failed open hands back a socket that is not open.
    EXPECT_FALSE(second.is_open());

    auto udp = open_udp_socket(io.get_executor(), {loopback_v4, 0}, ec);
    ASSERT_FALSE(ec);
    auto second_udp = open_udp_socket(io.get_executor(), udp.local_endpoint(), ec);
    EXPECT_EQ(standard_error(ec), std::errc::address_in_use) << ec.message();
    EXPECT_FALSE(second_udp.is_open());
}

}  // namespace
}  // namespace quillory::server
