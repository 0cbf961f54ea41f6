// Exclusive ports on Windows. Wine refuses a second listener whatever the
// flags, so only the option itself can be seen here: without it, on Windows,
// another program asking for address reuse could share our port.
#include <winsock2.h>

#include <chrono>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "quillory/server/sockets.hpp"

namespace quillory::server {
namespace {

bool exclusive(NativeSocket socket) {
    BOOL on = FALSE;
    int size = sizeof on;
    return ::getsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&on), &size) == 0 && on;
}

TEST(SocketsWindows, BoundSocketsAreExclusive) {
    asio::io_context io;
    std::error_code ec;
    auto listener = open_listener(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(exclusive(listener.native_handle()));
    auto udp = open_udp_socket(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(exclusive(udp.native_handle()));
}

// A restart right after quitting finds the port taken while the previous
// run's connections close: the listener is tried again for a while. Here
// the port is held by another socket that lets go after a moment.
TEST(SocketsWindows, ListenerWaitsBrieflyForATakenPort) {
    asio::io_context io;
    std::error_code ec;
    auto holder = open_listener(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto port = holder.local_endpoint().port();
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.close();
    });
    auto again = open_listener(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    release.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(again.is_open());

    // Held for good: reported as taken in the end.
    auto second = open_listener(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    EXPECT_EQ(standard_error(ec), std::errc::address_in_use) << ec.message();
}

}  // namespace
}  // namespace quillory::server
