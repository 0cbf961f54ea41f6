#include "quillory/server/connection.hpp"

#include <gtest/gtest.h>

#include "quillory/server/sockets.hpp"
#include <string>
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
        admission = std::make_shared<Admission>(max_connections);
        std::error_code ec;
        auto listener = open_listener(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_FALSE(is_inheritable(listener.native_handle()));
        port = listener.local_endpoint().port();
        auto [tx, rx] = make_channel<NetEvent>();
        events.emplace(std::move(rx));
        accept_task = async::Task::spawn(rt.executor(), accept_loop(std::move(listener), std::move(tx), admission));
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
    std::pair<Client, NetEvent::Connected> connect(const char* source = nullptr) {
        auto client = Client::tcp("127.0.0.1", port, source);
        EXPECT_TRUE(client.ok());
        auto event = next();
        EXPECT_TRUE(std::holds_alternative<NetEvent::Connected>(event.value));
        // A wrong event throws here, which fails the test.
        return {std::move(client), std::get<NetEvent::Connected>(std::move(event.value))};
    }

    // The reader gives its slot back just after it reports Closed.
    std::size_t active_after_readers_end(std::size_t expected) {
        for (int i = 0; i < 2000 && admission->active() != expected; ++i) std::this_thread::sleep_for(1ms);
        return admission->active();
    }

    test::LogRecorder log{"trace"};
    test::Runtime rt;
    std::shared_ptr<Admission> admission;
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

// The main loop is the consumer: a reader queues at most a fixed number of
// its connection's frames and reads no more once a close is pending.
TEST_F(Connections, ReaderWaitsForTheMainLoopAndStopsOnAPendingClose) {
    start();
    auto [client, conn] = connect();
    Bytes stream;
    for (std::uint8_t i = 0; i < 40; ++i) {
        const auto frame = with_length(Bytes(4, i));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    client.send(stream);
    std::vector<NetEvent> held;  // frames the main loop has not handled yet
    for (std::size_t i = 0; i < frames_in_flight; ++i) {
        held.push_back(next());
        ASSERT_TRUE(std::holds_alternative<NetEvent::Frame>(held.back().value));
    }
    EXPECT_TRUE(quiet(100ms)) << "the next frame waits for a place";
    held.erase(held.begin());
    auto more = next();
    ASSERT_TRUE(std::holds_alternative<NetEvent::Frame>(more.value));
    EXPECT_EQ(std::get<NetEvent::Frame>(more.value).payload, Bytes(4, static_cast<std::uint8_t>(frames_in_flight)));
    held.push_back(std::move(more));

    // With a close pending the reader ends, though the peer has sent more.
    conn.flow->stop_reading();
    ASSERT_TRUE(std::holds_alternative<NetEvent::Closed>(next().value));
    held.clear();
    EXPECT_TRUE(quiet());
    EXPECT_EQ(active_after_readers_end(0), 0u);
    EXPECT_TRUE(log.matching("conn=1").empty()) << "a pending close ends the reader without a word";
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
    EXPECT_EQ(active_after_readers_end(0), 0u);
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
    EXPECT_EQ(admission->active(), 1u);
    client.close();
    auto closed = next();
    ASSERT_TRUE(std::holds_alternative<NetEvent::Closed>(closed.value));
    EXPECT_TRUE(quiet());
    EXPECT_EQ(log.matching("info quillory_server::server: connection closed by the peer conn=1").size(), 1u);
    EXPECT_EQ(active_after_readers_end(0), 0u);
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
    std::vector<std::string> sources;
    for (int i = 0; i < 16; ++i) sources.push_back("127.0.0." + std::to_string(10 + i));
    for (const auto& source : sources) open.push_back(connect(source.c_str()));
    auto refused = Client::tcp("127.0.0.1", port);
    EXPECT_TRUE(refused.closed_by_peer());
    EXPECT_TRUE(log.wait_for("too many connections, rejected peer=127.0.0.1:"));
    EXPECT_TRUE(quiet());

    open.front().first.close();
    ASSERT_TRUE(std::holds_alternative<NetEvent::Closed>(next().value));
    // The reader gives its slot back right after reporting Closed.
    EXPECT_EQ(active_after_readers_end(15), 15u);
    auto [again, conn] = connect();
    EXPECT_EQ(conn.connection, 17u);  // the refused one took no id
}

net::IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return net::IpAddr::v4({a, b, c, d}); }
net::IpAddr v6(std::uint16_t first, std::uint16_t fourth, std::uint16_t last) {
    net::Ipv6Bytes b{};
    b[0] = static_cast<std::uint8_t>(first >> 8);
    b[1] = static_cast<std::uint8_t>(first);
    b[6] = static_cast<std::uint8_t>(fourth >> 8);
    b[7] = static_cast<std::uint8_t>(fourth);
    b[14] = static_cast<std::uint8_t>(last >> 8);
    b[15] = static_cast<std::uint8_t>(last);
    return net::IpAddr::v6(b);
}

// One address may hold only a few connections whose session is not
// established yet; other addresses, established sessions and loopback peers
// (every USB device comes from 127.0.0.1) are not held back by it, and an
// IPv6 host counts by its /64.
TEST(Admission, UnauthenticatedConnectionsPerAddressAreBounded) {
    using Refusal = Admission::Refusal;
    Admission admission(16, 4);
    const auto lan = v4(192, 168, 1, 20);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(admission.admit(lan)) << i;
    auto refused = admission.admit(lan);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->why, Refusal::TooManyFromPeer);
    EXPECT_FALSE(admission.admit(v4(192, 168, 1, 21))) << "another address comes in";

    // An established session no longer counts against its address...
    admission.authenticated(lan);
    EXPECT_FALSE(admission.admit(lan));
    EXPECT_EQ(admission.unauthenticated(lan), 4u);
    // ...and an unauthenticated connection that ends gives its place back.
    admission.ended(lan, true);
    EXPECT_FALSE(admission.admit(lan));
    // The authenticated one ending takes nothing off the address's count.
    admission.ended(lan, false);
    EXPECT_EQ(admission.unauthenticated(lan), 4u);
    EXPECT_EQ(admission.active(), 5u);

    // Loopback: no count of its own, only the overall limit.
    for (int i = 0; i < 11; ++i) EXPECT_FALSE(admission.admit(v4(127, 0, 0, 1))) << i;
    EXPECT_EQ(admission.unauthenticated(v4(127, 0, 0, 1)), 0u);
    refused = admission.admit(v4(127, 0, 0, 1));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->why, Refusal::TooMany);
}

TEST(Admission, Ipv6PeersCountByTheirSlash64) {
    Admission admission(16, 2);
    EXPECT_FALSE(admission.admit(v6(0xfd00, 1, 7)));
    EXPECT_FALSE(admission.admit(v6(0xfd00, 1, 8)));
    EXPECT_EQ(admission.unauthenticated(v6(0xfd00, 1, 9)), 2u);
    EXPECT_TRUE(admission.admit(v6(0xfd00, 1, 9))) << "same /64, another address";
    EXPECT_FALSE(admission.admit(v6(0xfd00, 2, 7))) << "another /64";
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(admission.admit(net::IpAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})));
}

// Events of one kind from one address (an IPv6 host by its /64) less than
// the quiet period apart are one episode, counted when it ends; the table
// keeps a bounded number apart, and further addresses share one episode.
TEST(Episodes, KeptPerAddressAndCountedWhenTheyEnd) {
    using Kind = Episodes::Kind;
    using Ended = Episodes::Ended;
    Episodes episodes(30s, 3);
    const auto t0 = Episodes::Clock::now();
    const auto lan = v4(10, 0, 0, 1);
    EXPECT_TRUE(episodes.note(Kind::ClosedUnauthenticated, lan, t0));
    EXPECT_FALSE(episodes.note(Kind::ClosedUnauthenticated, lan, t0 + 10s));
    EXPECT_TRUE(episodes.note(Kind::TooManyFromPeer, lan, t0 + 1s)) << "another kind";
    EXPECT_TRUE(episodes.note(Kind::ClosedUnauthenticated, v6(0xfd00, 1, 7), t0 + 1s));
    EXPECT_FALSE(episodes.note(Kind::ClosedUnauthenticated, v6(0xfd00, 1, 8), t0 + 2s)) << "the same /64";
    // The table is full: further addresses share one episode.
    EXPECT_TRUE(episodes.note(Kind::ClosedUnauthenticated, v4(10, 0, 0, 2), t0 + 3s));
    EXPECT_FALSE(episodes.note(Kind::ClosedUnauthenticated, v4(10, 0, 0, 3), t0 + 4s));
    EXPECT_EQ(episodes.next_end(), t0 + 31s);

    EXPECT_TRUE(episodes.take_ended(t0 + 31s).empty()) << "a single refusal was told in full";
    EXPECT_EQ(episodes.take_ended(t0 + 35s),
              (std::vector<Ended>{{Kind::ClosedUnauthenticated, Episodes::block_of(v6(0xfd00, 1, 7)), 2, 1s},
                                  {Kind::ClosedUnauthenticated, std::nullopt, 2, 1s}}));
    EXPECT_EQ(episodes.next_end(), t0 + 40s);
    EXPECT_EQ(episodes.take_ended(t0 + 40s), (std::vector<Ended>{{Kind::ClosedUnauthenticated, lan, 2, 10s}}));
    EXPECT_FALSE(episodes.next_end());
    // Room again: an address has its own episode once more.
    EXPECT_TRUE(episodes.note(Kind::ClosedUnauthenticated, v4(10, 0, 0, 3), t0 + 41s));
    EXPECT_FALSE(episodes.note(Kind::ClosedUnauthenticated, v4(10, 0, 0, 3), t0 + 42s));
    EXPECT_EQ(episodes.take_ended(t0 + 80s),
              (std::vector<Ended>{{Kind::ClosedUnauthenticated, v4(10, 0, 0, 3), 2, 1s}}));
}

// Refusals of one kind less than the quiet period apart are one episode:
// its first is worth a warning, the rest are not.
TEST(Admission, RefusalsComeInEpisodes) {
    Admission admission(1, 1);
    const auto t0 = Admission::Clock::now();
    EXPECT_FALSE(admission.admit(v4(10, 0, 0, 1), t0));
    std::vector<bool> first;
    for (const auto at : {0s, 1s, 20s, 45s, 80s, 111s}) first.push_back(admission.admit(v4(10, 0, 0, 2), t0 + at)->first);
    EXPECT_EQ(first, (std::vector<bool>{true, false, false, false, true, true}));
    // Another address has episodes of its own: its refusals are not hidden behind the first's.
    EXPECT_TRUE(admission.admit(v4(10, 0, 0, 3), t0 + 112s)->first);
    EXPECT_FALSE(admission.admit(v4(10, 0, 0, 2), t0 + 113s)->first);
    // The other kind has episodes of its own.
    Admission per_peer(16, 1);
    EXPECT_FALSE(per_peer.admit(v4(10, 0, 0, 1), t0));
    EXPECT_TRUE(per_peer.admit(v4(10, 0, 0, 1), t0)->first);
    EXPECT_FALSE(per_peer.admit(v4(10, 0, 0, 1), t0 + 1s)->first);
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

// A restart must be able to listen again while connections of the previous
// run wait in TIME_WAIT, yet a port another socket listens on stays refused.
TEST(SocketReuse, ListenerRebindsPastTimeWaitButNotPastAListener) {
    test::Runtime rt;
    std::error_code ec;
    auto listener = open_listener(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto port = listener.local_endpoint().port();
    auto client = Client::tcp("127.0.0.1", port);
    ASSERT_TRUE(client.ok());
    pollfd p{listener.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    auto accepted = accept_pending(listener, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Our side closes first, so it is our end that waits in TIME_WAIT.
    accepted.close();
    ASSERT_TRUE(client.closed_by_peer());
    client.close();
    listener.close();
    std::this_thread::sleep_for(20ms);

    auto again = open_listener(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
    auto second = open_listener(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    EXPECT_EQ(standard_error(ec), std::errc::address_in_use) << ec.message();
}

// A UDP port is never shared: not even a holder that allows reuse lets ours
// bind beside it, and ours allows none.
TEST(SocketReuse, UdpSocketNeverSharesItsPort) {
    test::Runtime rt;
    UniqueFd holder(::socket(AF_INET, SOCK_DGRAM, 0));
    const int one = 1;
    ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &size);
    const auto port = ntohs(address.sin_port);

    std::error_code ec;
    auto ours = open_udp_socket(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    EXPECT_EQ(standard_error(ec), std::errc::address_in_use) << ec.message();

    auto free_port = open_udp_socket(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const int option : {SO_REUSEADDR, SO_REUSEPORT}) {
        int value = -1;
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(free_port.native_handle(), SOL_SOCKET, option, &value, &length), 0);
        EXPECT_EQ(value, 0) << "option " << option;
    }
}

// Datagrams the protocol can send (up to 2048 bytes, empty ones too) are
// passed whole; longer ones, up to the largest IP carries, are dropped with
// a trace line and leave the loop receiving, over IPv4 and IPv6.
TEST(UdpLoop, PassesWholeDatagramsAndDropsOversizedOnes) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        test::LogRecorder log{"trace"};
        test::Runtime rt;
        std::error_code ec;
        auto socket = open_udp_socket(rt.executor(), {asio::ip::make_address(address), 0}, ec);
        ASSERT_FALSE(ec);
        const auto port = socket.local_endpoint().port();
        struct Datagram {
            Bytes payload;
            net::SocketAddr peer;
        };
        auto [tx, rx] = make_channel<Datagram>();
        auto handler = [tx = std::move(tx)](std::span<const std::uint8_t> payload, const net::SocketAddr& peer, Instant) {
            return tx.send(Datagram{Bytes(payload.begin(), payload.end()), peer});
        };
        auto task = async::Task::spawn(rt.executor(), udp_loop(std::move(socket), std::move(handler)));
        auto client = Client::udp(address);
        const bool v6 = std::string_view(address) == "::1";
        const std::vector<std::size_t> oversized = {2049, 9000, v6 ? 65527u : 65507u};
        const auto dropped = [&] { return log.matching("trace quillory_server::server: udp recv: Message too long").size(); };
        for (std::size_t round = 1; round <= 50; ++round) {
            for (const auto size : oversized) client.send_to(Bytes(size, 1), address, port);
            // Paced, so that the socket's buffer never overflows.
            for (int i = 0; i < 2000 && dropped() < round * oversized.size(); ++i) std::this_thread::sleep_for(1ms);
        }
        client.send_to(Bytes(2048, 2), address, port);
        client.send_to(Bytes{}, address, port);
        std::vector<std::size_t> sizes;
        for (int i = 0; i < 2; ++i) {
            auto [status, event] = rx.recv_until(std::chrono::steady_clock::now() + 5s);
            ASSERT_TRUE(event);
            EXPECT_EQ(event->peer.port, client.local_port());
            sizes.push_back(event->payload.size());
        }
        EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 0}));
        EXPECT_EQ(dropped(), 150u);
        // The loop ends by itself once its receiver is gone.
        rx.close();
        client.send_to(Bytes(8, 3), address, port);
        EXPECT_TRUE(task.wait_for(2s));
    }
}

}  // namespace
}  // namespace quillory::server
