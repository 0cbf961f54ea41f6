#include "quillory/server/connection.hpp"

#include <gtest/gtest.h>

#include "quillory/server/sockets.hpp"
#include "support.hpp"

namespace quillory::server {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Client;
using test::with_length;

// An accept task on a loopback listener, and the NetEvents it produces.
class Connections : public ::testing::Test {
protected:
    void start(std::size_t max_connections = 16) {
        std::error_code ec;
        auto listener = open_listener(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_FALSE(is_inheritable(listener.native_handle()));
        port = listener.local_endpoint().port();
        auto [tx, rx] = make_channel<NetEvent>();
        events.emplace(std::move(rx));
        accept_task = async::Task::spawn(rt.executor(), accept_loop(std::move(listener), std::move(tx), counters, max_connections));
    }
    void TearDown() override {
        accept_task.abort();
        accept_task.wait_for(2s);
    }

    NetEvent next(std::chrono::milliseconds timeout = 2000ms) {
        auto [status, event] = events->recv_until(std::chrono::steady_clock::now() + timeout);
        if (!event) ADD_FAILURE() << "no event";
        return event ? std::move(*event) : NetEvent{NetEvent::Closed{0}};
    }
    bool quiet(std::chrono::milliseconds timeout = 50ms) {
        auto [status, event] = events->recv_until(std::chrono::steady_clock::now() + timeout);
        return !event;
    }
    // Connects a client and returns it with the connection's outgoing queue.
    std::pair<Client, NetEvent::Connected> connect() {
        auto client = Client::tcp("127.0.0.1", port);
        EXPECT_TRUE(client.ok());
        auto event = next();
        EXPECT_TRUE(std::holds_alternative<NetEvent::Connected>(event.value));
        // A wrong event throws here, which fails the test.
        return {std::move(client), std::get<NetEvent::Connected>(std::move(event.value))};
    }

    test::LogRecorder log{"trace"};
    test::Runtime rt;
    std::shared_ptr<ConnectionCounters> counters = std::make_shared<ConnectionCounters>();
    std::optional<Receiver<NetEvent>> events;
    async::Task accept_task;
    std::uint16_t port = 0;
};

TEST_F(Connections, SplitPrefixAndTwoFramesInOneRead) {
    start();
    auto [client, conn] = connect();
    EXPECT_EQ(conn.connection, 1u);
    const Bytes a = with_length(Bytes{1, 2, 3, 4, 5});
    client.send({a[0]});
    std::this_thread::sleep_for(20ms);
    client.send({a[1]});
    std::this_thread::sleep_for(20ms);
    const auto before_body = std::chrono::steady_clock::now();
    client.send(Bytes(a.begin() + 2, a.end()));
    auto e = next();
    auto* frame = std::get_if<NetEvent::Frame>(&e.value);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_GE(frame->received_at, before_body);

    Bytes two = with_length(Bytes(4, 7));
    const Bytes big = with_length(Bytes(65535, 9));
    two.insert(two.end(), big.begin(), big.end());
    client.send(two);
    auto f1 = next();
    auto f2 = next();
    ASSERT_TRUE(std::holds_alternative<NetEvent::Frame>(f1.value) && std::holds_alternative<NetEvent::Frame>(f2.value));
    EXPECT_EQ(std::get<NetEvent::Frame>(f1.value).payload, Bytes(4, 7));
    EXPECT_EQ(std::get<NetEvent::Frame>(f2.value).payload.size(), 65535u);
}

TEST_F(Connections, ShortLengthEndsOnlyThatConnection) {
    start();
    auto [bad, bad_conn] = connect();
    auto [good, good_conn] = connect();
    Bytes stream = with_length(Bytes(4, 1));
    stream.insert(stream.end(), {3, 0, 9, 9, 9});
    bad.send(stream);
    auto frame = next();
    ASSERT_TRUE(std::holds_alternative<NetEvent::Frame>(frame.value));
    auto closed = next();
    ASSERT_TRUE(std::holds_alternative<NetEvent::Closed>(closed.value));
    EXPECT_EQ(std::get<NetEvent::Closed>(closed.value).connection, bad_conn.connection);
    EXPECT_EQ(log.matching("framing error: frame shorter than a message header (3 bytes) conn=1").size(), 1u);
    // The other connection is untouched.
    good.send(with_length(Bytes(4, 2)));
    auto other = next();
    ASSERT_TRUE(std::holds_alternative<NetEvent::Frame>(other.value));
    EXPECT_EQ(std::get<NetEvent::Frame>(other.value).connection, good_conn.connection);
}

TEST_F(Connections, WriterFramesThenCloseMarker) {
    start();
    auto [client, conn] = connect();
    conn.frames.send(Outgoing{Bytes(36, 0x11)});
    conn.frames.send(Outgoing{Bytes(65535, 0x22)});
    conn.frames.send(Outgoing::close_marker());
    conn.frames.send(Outgoing{Bytes(4, 0x33)});  // after the marker: never written
    Bytes received;
    for (;;) {
        auto chunk = client.recv();
        ASSERT_TRUE(chunk) << "timed out";
        if (chunk->empty()) break;
        received.insert(received.end(), chunk->begin(), chunk->end());
    }
    ASSERT_EQ(received.size(), 38u + 65537u);
    EXPECT_EQ(received[0], 0x24);
    EXPECT_EQ(received[1], 0x00);
    EXPECT_EQ(received[38], 0xFF);
    EXPECT_EQ(received[39], 0xFF);
    // The writer stopped the reader, which says nothing and reports Closed.
    auto closed = next();
    ASSERT_TRUE(std::holds_alternative<NetEvent::Closed>(closed.value));
    EXPECT_TRUE(conn.writer.wait_for(2s));
    EXPECT_TRUE(log.matching("conn=1").empty());
    EXPECT_EQ(counters->active.load(), 0u);
}

TEST_F(Connections, OversizedFrameClosesSilently) {
    start();
    auto [client, conn] = connect();
    conn.frames.send(Outgoing{Bytes(65536, 0)});
    EXPECT_TRUE(client.closed_by_peer());
    auto closed = next();
    EXPECT_TRUE(std::holds_alternative<NetEvent::Closed>(closed.value));
    EXPECT_TRUE(log.matching("conn=1").empty());
}

TEST_F(Connections, PeerCloseIsLoggedAndFreesTheSlot) {
    start();
    auto [client, conn] = connect();
    EXPECT_EQ(counters->active.load(), 1u);
    client.close();
    auto closed = next();
    ASSERT_TRUE(std::holds_alternative<NetEvent::Closed>(closed.value));
    EXPECT_TRUE(quiet());
    EXPECT_EQ(log.matching("info quillory_server::server: connection closed by the peer conn=1").size(), 1u);
    EXPECT_EQ(counters->active.load(), 0u);
}

TEST_F(Connections, ResetByThePeerNamesTheErrorKind) {
    start();
    auto [client, conn] = connect();
    linger hard{1, 0};  // close with a reset
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.close();
    ASSERT_TRUE(std::holds_alternative<NetEvent::Closed>(next().value));
    const auto lines = log.matching("connection read failed: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("conn=1 kind=ConnectionReset"), std::string::npos) << lines[0];
}

TEST_F(Connections, SeventeenthConnectionIsRefusedUntilOneEnds) {
    start(16);
    std::vector<std::pair<Client, NetEvent::Connected>> open;
    for (int i = 0; i < 16; ++i) open.push_back(connect());
    auto refused = Client::tcp("127.0.0.1", port);
    EXPECT_TRUE(refused.closed_by_peer());
    EXPECT_TRUE(log.wait_for("too many connections, rejected peer=127.0.0.1:"));
    EXPECT_TRUE(quiet());

    open.front().first.close();
    ASSERT_TRUE(std::holds_alternative<NetEvent::Closed>(next().value));
    // The reader gives its slot back right after reporting Closed.
    for (int i = 0; i < 1000 && counters->active.load() == 16; ++i) std::this_thread::sleep_for(1ms);
    auto [again, conn] = connect();
    EXPECT_EQ(conn.connection, 17u);  // the refused one took no id
}

TEST_F(Connections, AcceptedSocketsAreNotInherited) {
    std::error_code ec;
    auto listener = open_listener(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
    ASSERT_FALSE(ec);
    auto client = Client::tcp("127.0.0.1", listener.local_endpoint().port());
    pollfd p{listener.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    auto socket = accept_pending(listener, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(is_inheritable(socket.native_handle()));
    auto udp = open_udp_socket(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
    ASSERT_FALSE(ec);
    EXPECT_FALSE(is_inheritable(udp.native_handle()));
}

// A peer that resets before its connection is taken off the queue can no
// longer be asked for its address, yet the connection is still accepted and
// must keep the address the accept reported.
TEST_F(Connections, PeerThatResetBeforeTheAcceptKeepsItsAddress) {
    std::error_code ec;
    auto listener = open_listener(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
    ASSERT_FALSE(ec);
    auto client = Client::tcp("127.0.0.1", listener.local_endpoint().port());
    ASSERT_TRUE(client.ok());
    sockaddr_in own{};
    socklen_t own_size = sizeof own;
    ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&own), &own_size), 0);
    linger hard{1, 0};  // close with a reset
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.close();
    pollfd p{listener.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    asio::ip::tcp::endpoint peer;
    auto socket = accept_pending(listener, ec, &peer);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(peer, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), ntohs(own.sin_port)));
}

TEST(UdpLoop, PassesWholeDatagramsAndDropsOversizedOnes) {
    test::LogRecorder log{"trace"};
    test::Runtime rt;
    std::error_code ec;
    auto socket = open_udp_socket(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
    ASSERT_FALSE(ec);
    const auto port = socket.local_endpoint().port();
    auto [tx, rx] = make_channel<NetEvent>();
    auto task = async::Task::spawn(rt.executor(), udp_loop(std::move(socket), std::move(tx)));
    auto client = Client::udp();
    client.send_to(Bytes(2049, 1), "127.0.0.1", port);
    client.send_to(Bytes(2048, 2), "127.0.0.1", port);
    client.send_to(Bytes{}, "127.0.0.1", port);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 2; ++i) {
        auto [status, event] = rx.recv_until(std::chrono::steady_clock::now() + 2s);
        ASSERT_TRUE(event);
        auto& d = std::get<NetEvent::Datagram>(event->value);
        EXPECT_EQ(d.peer.port, client.local_port());
        sizes.push_back(d.payload.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 0}));
    EXPECT_EQ(log.matching("trace quillory_server::server: udp recv: ").size(), 1u);
    // The loop ends by itself once the main loop's receiver is gone.
    rx.close();
    client.send_to(Bytes(8, 3), "127.0.0.1", port);
    EXPECT_TRUE(task.wait_for(2s));
}

}  // namespace
}  // namespace quillory::server
