// Datagrams longer than any the protocol sends, up to the largest IPv4 and
// IPv6 carry, sent in bursts to the running server: they are dropped with a
// trace line, and the server goes on taking connections, answering commands
// and receiving datagrams. Runs here and, with Winsock, under Wine.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "quillory/server/server.hpp"
#include "runtime.hpp"

namespace quillory::server {
namespace {

using namespace std::chrono_literals;

TEST(OversizedDatagrams, LeaveTheServerRunning) {
    test::LogRecorder log{"trace"};
    test::Runtime rt;
    ServerConfig config;
    config.pc_name = "Test PC";
    config.pc_id = PcId{7};
    config.local_only = true;
    auto server = start(std::move(config));
    ASSERT_TRUE(server) << server.error().joined();
    ASSERT_TRUE(server->udp_port);
    const auto dropped = [&] { return log.matching("udp recv: ").size(); };

    asio::io_context io;
    struct Family {
        asio::ip::address loopback;
        std::size_t largest;
    };
    const Family families[] = {{asio::ip::make_address("127.0.0.1"), 65507}, {asio::ip::make_address("::1"), 65527}};
    for (const auto& family : families) {
        SCOPED_TRACE(family.loopback.to_string());
        asio::ip::udp::socket client(io, asio::ip::udp::endpoint(family.loopback, 0));
        const asio::ip::udp::endpoint to(family.loopback, *server->udp_port);
        std::error_code ec;
        for (int i = 0; i < 200; ++i) client.send_to(asio::buffer(std::vector<std::uint8_t>(9000, 1)), to, 0, ec);
        for (int i = 0; i < 2000; ++i) client.send_to(asio::buffer(std::vector<std::uint8_t>(family.largest, 2)), to, 0, ec);
        // Still receiving: one more is seen (the system may have dropped
        // some of the burst, never this one's arrival).
        for (int round = 0; round < 50; ++round) {
            const auto before = dropped();
            client.send_to(asio::buffer(std::vector<std::uint8_t>(2049, 3)), to, 0, ec);
            ASSERT_FALSE(ec) << ec.message();
            bool seen = false;
            for (int i = 0; i < 200 && !seen; ++i) {
                std::this_thread::sleep_for(10ms);
                seen = dropped() > before;
            }
            if (seen) break;
            ASSERT_LT(round, 49) << "the datagram task no longer receives";
        }
    }
    EXPECT_GT(dropped(), 2u);

    // Connections are taken and commands answered.
    asio::ip::tcp::socket client(io);
    std::error_code ec;
    client.connect({asio::ip::make_address("127.0.0.1"), server->port}, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(log.wait_for("connection conn=1 "));
    const auto info = rt.run(server->open_pairing_window());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, server->port);
    EXPECT_TRUE(rt.run(server->shutdown()));
    EXPECT_TRUE(server->main_task.wait_for(3s));
}

}  // namespace
}  // namespace quillory::server
