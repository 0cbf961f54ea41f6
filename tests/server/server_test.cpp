#include "quillory/server/server.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "quillory/server/socket_addr_asio.hpp"
#include "server_support.hpp"

namespace quillory::server {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Client;
using test::Link;
using test::next_event;

class ServerTest : public ::testing::Test {
protected:
    void start(ServerConfig config) {
        auto r = server::start(std::move(config));
        ASSERT_TRUE(r) << r.error().joined();
        handle.emplace(std::move(*r));
    }
    void TearDown() override {
        if (!handle) return;
        rt.run(handle->shutdown());
        EXPECT_TRUE(handle->main_task.wait_for(3s));
    }
    Receiver<engine::EngineEvent>& events() { return handle->events; }

    test::LogRecorder log{"debug"};
    test::Runtime rt;
    test::RecordingSink sink;
    std::optional<ServerHandle> handle;
};

TEST_F(ServerTest, PairReconnectDrawOverTcpAndUdpThenShutDown) {
    auto config = test::base_config(sink);
    config.loopback_is_wifi = true;  // so that the loopback device may use UDP
    config.advertised_hosts = {to_ip_addr(asio::ip::make_address("192.168.1.50")),
                               to_ip_addr(asio::ip::make_address("10.0.0.7"))};
    start(std::move(config));
    ASSERT_TRUE(handle->udp_port);
    EXPECT_TRUE(log.wait_for(fmt::format("info quillory_server::server: listening port={} udp_port=Some({})",
                                         handle->port, *handle->udp_port)));

    // Pairing with the code the pairing information shows.
    const auto info = rt.run(handle->open_pairing_window());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, handle->port);
    EXPECT_EQ(info->code.size(), 14u);
    auto uri = simdevice::parse_pairing_uri(info->uri.view());
    ASSERT_TRUE(uri) << uri.error().joined();
    EXPECT_EQ(uri->hosts, (std::vector<std::string>{"192.168.1.50", "10.0.0.7"}));
    EXPECT_EQ(uri->port, handle->port);
    EXPECT_EQ(uri->pc_id, test::test_pc_id);

    test::Key key{};
    {
        Link pairing(test::device_options(1, 11), "127.0.0.1", handle->port);
        auto ack = pairing.establish(pairing.device.pair_with_code(info->code.view()));
        ASSERT_TRUE(ack && ack->accepted);
        auto paired = next_event<engine::PhonePaired>(events());
        ASSERT_TRUE(paired);
        ASSERT_TRUE(pairing.device.pairing_key());
        key = *pairing.device.pairing_key();
        EXPECT_TRUE(std::equal(key.begin(), key.end(), paired->phone.key.data()));
        EXPECT_TRUE(next_event<engine::PairingWindowClosed>(events()));
        EXPECT_TRUE(next_event<engine::SessionStarted>(events()));
        pairing.send(pairing.device.seal(protocol::Bye{"done"}));
        auto ended = next_event<engine::SessionEnded>(events());
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->reason, engine::CloseReason(engine::CloseKind::PeerBye));
        EXPECT_TRUE(pairing.tcp.closed_by_peer());
    }
    EXPECT_EQ(rt.run(handle->pairing_info()), std::nullopt);  // the window closed on pairing

    // Connecting again with the key, then drawing over both transports.
    Link link(test::device_options(1, 12), "127.0.0.1", handle->port);
    auto ack = link.establish(link.device.connect(test::test_pc_id, key));
    ASSERT_TRUE(ack && ack->accepted);
    EXPECT_EQ(ack->udp_port, handle->udp_port);
    auto started = next_event<engine::SessionStarted>(events());
    ASSERT_TRUE(started);
    EXPECT_EQ(started->transport, engine::Transport::Wifi);

    for (std::uint32_t seq = 1; seq <= 3; ++seq) link.send(link.device.seal(test::batch(seq)));
    EXPECT_EQ(sink.wait_for_batches(3), (std::vector<std::uint32_t>{1, 2, 3}));
    auto udp = Client::udp("127.0.0.1");
    for (std::uint32_t seq = 4; seq <= 6; ++seq) {
        udp.send_to(link.device.seal_datagram(test::batch(seq)), "127.0.0.1", *handle->udp_port);
    }
    EXPECT_EQ(sink.wait_for_batches(6), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    // A forged datagram is dropped without disturbing anything.
    udp.send_to(Bytes(40, 0x50), "127.0.0.1", *handle->udp_port);

    // The server pings within a second; a late answer is a slow round trip.
    auto ping = link.next_message(3000ms, false);
    ASSERT_TRUE(ping && std::holds_alternative<protocol::Ping>(*ping));
    const auto& p = std::get<protocol::Ping>(*ping);
    std::this_thread::sleep_for(110ms);
    link.send(link.device.seal(simdevice::Device::pong_for(p, p.time, p.time)));
    auto [status, rt_event] = events().recv_until(std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(rt_event && std::holds_alternative<engine::RoundTrip>(*rt_event));
    EXPECT_GE(std::get<engine::RoundTrip>(*rt_event).rtt_us, 100'000);
    EXPECT_TRUE(log.wait_for(fmt::format("slow network: round trip over 100 ms session_id={}", started->session_id)));

    auto phones = rt.run(handle->list_phones());
    ASSERT_TRUE(phones);
    ASSERT_EQ(phones->size(), 1u);
    EXPECT_EQ(phones->front().id, link.device.phone_id());
    auto latency = rt.run(handle->latency());
    ASSERT_TRUE(latency);
    EXPECT_EQ(latency->first, started->session_id);
    EXPECT_TRUE(latency->second.rtt);

    // Shutdown: the Bye is on its way before the reply comes back.
    EXPECT_TRUE(rt.run(handle->shutdown()));
    EXPECT_EQ(log.matching("info quillory_server::server: server stopped").size(), 1u);
    auto bye = link.next_message(100ms);
    ASSERT_TRUE(bye && std::holds_alternative<protocol::Bye>(*bye));
    EXPECT_EQ(std::get<protocol::Bye>(*bye).reason, "PC companion shutting down");
    EXPECT_TRUE(link.tcp.closed_by_peer());
    auto ended = next_event<engine::SessionEnded>(events());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, engine::CloseReason(engine::CloseKind::Shutdown));
    const auto lines = log.lines();
    const auto at = [&](const std::string& needle) {
        return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(needle) != std::string::npos; });
    };
    const auto session_ended = at(fmt::format("session ended session_id={} reason=Shutdown", started->session_id));
    ASSERT_NE(session_ended, lines.end());
    ASSERT_NE(session_ended + 1, lines.end());
    EXPECT_NE(session_ended[1].find("session ended during slow network"), std::string::npos) << session_ended[1];
    const auto cmds = sink.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_TRUE(std::holds_alternative<engine::PenCommand::SessionEnd>(cmds.back().value));
    EXPECT_TRUE(handle->main_task.wait_for(2s));
    EXPECT_FALSE(handle->send(ServerCommand{ServerCommand::ClosePairingWindow{}}));
    EXPECT_EQ(rt.run(handle->pairing_info()), std::nullopt);
    handle.reset();
}

TEST_F(ServerTest, ShutdownSendsEveryDeviceItsByeBeforeReplying) {
    auto config = test::base_config(sink);
    std::vector<test::Key> keys(2);
    for (std::uint8_t i = 0; i < 2; ++i) {
        keys[i].fill(static_cast<std::uint8_t>(0x40 + i));
        config.paired_phones.push_back(test::paired_phone(i, keys[i]));
    }
    start(std::move(config));
    std::vector<std::unique_ptr<Link>> links;
    for (std::uint8_t i = 0; i < 2; ++i) {
        links.push_back(std::make_unique<Link>(test::device_options(i, 20 + i), "127.0.0.1", handle->port));
        auto ack = links.back()->establish(links.back()->device.connect(test::test_pc_id, keys[i]));
        ASSERT_TRUE(ack && ack->accepted);
        auto started = next_event<engine::SessionStarted>(events());
        ASSERT_TRUE(started);
        EXPECT_EQ(started->transport, engine::Transport::Usb);  // a loopback peer is USB
        EXPECT_FALSE(ack->udp_port);
    }
    EXPECT_TRUE(rt.run(handle->shutdown()));
    for (auto& link : links) {
        // Already in the socket when the reply came.
        auto bye = link->next_message(0ms);
        ASSERT_TRUE(bye && std::holds_alternative<protocol::Bye>(*bye));
    }
    for (int i = 0; i < 2; ++i) {
        auto ended = next_event<engine::SessionEnded>(events());
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->reason, engine::CloseReason(engine::CloseKind::Shutdown));
    }
    EXPECT_TRUE(handle->main_task.wait_for(2s));
    handle.reset();
}

TEST_F(ServerTest, DroppingEveryCommandSenderStopsTheServer) {
    auto config = test::base_config(sink);
    test::Key key;
    key.fill(0x21);
    config.paired_phones.push_back(test::paired_phone(5, key));
    start(std::move(config));
    Link link(test::device_options(5, 50), "127.0.0.1", handle->port);
    ASSERT_TRUE(link.establish(link.device.connect(test::test_pc_id, key)));
    { auto gone = std::move(handle->commands); }
    EXPECT_TRUE(handle->main_task.wait_for(3s));
    auto bye = link.next_message(100ms);
    ASSERT_TRUE(bye && std::holds_alternative<protocol::Bye>(*bye));
    EXPECT_TRUE(log.wait_for("server stopped"));
    // The listener went with the server.
    EXPECT_FALSE(Client::tcp("127.0.0.1", handle->port).ok());
}

TEST_F(ServerTest, PairingWindowCommands) {
    start(test::base_config(sink));
    EXPECT_EQ(rt.run(handle->pairing_info()), std::nullopt);
    EXPECT_EQ(rt.run(handle->latency()), std::nullopt);
    auto phones = rt.run(handle->list_phones());
    ASSERT_TRUE(phones);
    EXPECT_TRUE(phones->empty());

    auto first = rt.run(handle->open_pairing_window());
    auto second = rt.run(handle->open_pairing_window());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->code, second->code);
    EXPECT_EQ(rt.run(handle->pairing_info()), second);
    EXPECT_TRUE(log.matching("pairing window closed").empty());

    // A device with the first code fails; one with the second pairs.
    {
        simdevice::DeviceOptions o = test::device_options(3, 30);
        o.ignore_pc_proof = true;
        Link stale(o, "127.0.0.1", handle->port);
        EXPECT_FALSE(stale.establish(stale.device.pair_with_code(first->code.view())));
    }

    handle->send(ServerCommand{ServerCommand::ClosePairingWindow{}});
    auto closed = next_event<engine::PairingWindowClosed>(events());
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason.kind, pairing_window::PairingWindowCloseReason::Kind::Cancelled);
    EXPECT_TRUE(log.wait_for("info quillory_server::server: pairing window closed reason=cancelled"));
    handle->send(ServerCommand{ServerCommand::ClosePairingWindow{}});
    EXPECT_EQ(rt.run(handle->pairing_info()), std::nullopt);
    auto [status, event] = events().recv_until(std::chrono::steady_clock::now() + 50ms);
    EXPECT_FALSE(event);
}

TEST_F(ServerTest, TakenTcpPortFailsTheStart) {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto config = test::base_config(sink);
    config.port = taken.local_endpoint().port();
    auto r = server::start(std::move(config));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::errc::address_in_use);
    EXPECT_TRUE(log.matching("listening").empty());
}

TEST_F(ServerTest, TakenUdpPortFallsBackToAChosenOne) {
    // Find a port whose TCP side is free but whose UDP side another socket holds.
    asio::io_context io;
    asio::ip::udp::socket held(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto taken = held.local_endpoint().port();
    auto config = test::base_config(sink);
    config.port = taken;
    start(std::move(config));
    ASSERT_TRUE(handle->udp_port);
    EXPECT_NE(*handle->udp_port, taken);
    EXPECT_EQ(log.matching(fmt::format("warning quillory_server::server: UDP port {} unavailable (", taken)).size(), 1u);
    EXPECT_TRUE(log.matching("not listening on IPv6").empty());
    // The IPv6 listener is up on the same TCP port.
    EXPECT_TRUE(Client::tcp("::1", handle->port).ok());
}

TEST_F(ServerTest, Ipv6UdpFailureGivesUpIpv6Entirely) {
    asio::io_context io;
    // A port whose IPv4 sides are free (probed) but whose IPv6 UDP side is held.
    asio::ip::udp::socket held(io);
    held.open(asio::ip::udp::v6());
    held.set_option(asio::ip::v6_only(true));
    held.bind({asio::ip::make_address_v6("::1"), 0});
    const auto port = held.local_endpoint().port();
    auto config = test::base_config(sink);
    config.port = port;
    start(std::move(config));
    EXPECT_EQ(handle->port, port);
    EXPECT_EQ(handle->udp_port, port);
    EXPECT_EQ(log.matching("warning quillory_server::server: not listening on IPv6: ").size(), 1u);
    EXPECT_FALSE(Client::tcp("::1", handle->port).ok());
    EXPECT_TRUE(Client::tcp("127.0.0.1", handle->port).ok());
}

TEST_F(ServerTest, WithoutUdpNoDatagramSocket) {
    auto config = test::base_config(sink);
    config.udp = false;
    start(std::move(config));
    EXPECT_FALSE(handle->udp_port);
    EXPECT_EQ(log.matching(fmt::format("listening port={} udp_port=None", handle->port)).size(), 1u);
    EXPECT_TRUE(log.matching("warning").empty());
}

TEST_F(ServerTest, StalledHandshakeClosesAtFiveSecondsAndSparesOthers) {
    start(test::base_config(sink));
    // The five seconds start when the server takes the connection, after
    // this: the close can't come before connecting + 5 s, and on a loaded
    // machine it may come well after.
    const auto connecting = std::chrono::steady_clock::now();
    Client stalled = Client::tcp("127.0.0.1", handle->port);
    Client garbage = Client::tcp("127.0.0.1", handle->port);
    garbage.send({1, 0});  // a length of 1: closes that connection at once
    EXPECT_TRUE(garbage.closed_by_peer());
    const auto open_until = connecting + 4500ms;
    EXPECT_FALSE(stalled.closed_by_peer(
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(open_until - std::chrono::steady_clock::now()), 0ms)));
    EXPECT_TRUE(stalled.closed_by_peer(30s));
    EXPECT_TRUE(log.wait_for("closing connection conn=1 reason=HandshakeTimeout"));
}

// Every USB device comes through adb from 127.0.0.1, where any local
// program can open connections too: stalled ones from there keep no device
// out (only the overall limit applies to loopback).
TEST_F(ServerTest, StalledLocalHandshakesDoNotKeepAUsbDeviceOut) {
    test::Key key;
    key.fill(0x21);
    auto config = test::base_config(sink);
    config.paired_phones.push_back(test::paired_phone(1, key));
    start(std::move(config));
    std::vector<Client> stalled;
    for (std::size_t i = 0; i < 2 * max_unauthenticated_per_peer; ++i) {
        stalled.push_back(Client::tcp("127.0.0.1", handle->port));
        ASSERT_TRUE(stalled.back().ok());
    }
    ASSERT_TRUE(log.wait_for(fmt::format("connection conn={} peer=127.0.0.1:", 2 * max_unauthenticated_per_peer)));

    Link usb(test::device_options(1, 71), "127.0.0.1", handle->port);
    auto ack = usb.establish(usb.device.connect(test::test_pc_id, key));
    ASSERT_TRUE(ack && ack->accepted);
    auto started = next_event<engine::SessionStarted>(events());
    ASSERT_TRUE(started);
    EXPECT_EQ(started->transport, engine::Transport::Usb);
    EXPECT_TRUE(log.matching("too many").empty());
    for (const auto& c : stalled) EXPECT_FALSE(c.closed_by_peer(0ms)) << "held, not refused";
}

// A peer that keeps connecting while the server is full: one warning for
// the episode, the rest at debug, so the log can't be flooded.
TEST_F(ServerTest, ARefusalFloodWarnsOnceThenLogsAtDebug) {
    auto config = test::base_config(sink);
    config.max_connections = 4;
    start(std::move(config));
    std::vector<Client> held;
    for (int i = 0; i < 4; ++i) held.push_back(Client::tcp("127.0.0.1", handle->port));
    ASSERT_TRUE(log.wait_for("connection conn=4 peer=127.0.0.1:"));
    constexpr int attempts = 200;
    for (int i = 0; i < attempts; ++i) {
        auto refused = Client::tcp("127.0.0.1", handle->port, "127.0.0.9");
        EXPECT_TRUE(refused.closed_by_peer());
    }
    // Slots that the handshake timeout frees meanwhile (on a slow machine)
    // admit a few; every other attempt was refused.
    const auto admitted = log.matching("peer=127.0.0.9:").size() -
                          log.matching("too many connections, rejected peer=127.0.0.9:").size();
    const auto warned = log.matching("warning quillory_server::server: too many connections, rejected peer=127.0.0.9:");
    const auto quiet = log.matching("debug quillory_server::server: too many connections, rejected peer=127.0.0.9:");
    EXPECT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned.size() + quiet.size() + admitted, static_cast<std::size_t>(attempts));
    // The server stopping ends the episode: its count is told.
    EXPECT_TRUE(rt.run(handle->shutdown()));
    EXPECT_EQ(log.matching(fmt::format("info quillory_server::server: too many connections, rejected: episode over "
                                       "from=127.0.0.9 count={} ",
                                       warned.size() + quiet.size()))
                  .size(),
              1u);
}

// A host that only connects and leaves, with a close or a reset, at once:
// its closes make one line at INFO per episode and a count once the episode
// ends. Another address churning meanwhile has an episode of its own, and a
// device still pairs; its session's close keeps its INFO line.
TEST_F(ServerTest, ConnectionsThatOnlyConnectAndLeaveAreLoggedByEpisode) {
    auto config = test::base_config(sink);
    config.episode_quiet = 3s;
    config.max_connections = 64;  // room for the device however far behind the churn the server is
    start(std::move(config));
    const auto churn = [port = handle->port](const char* source, int count) {
        for (int i = 0; i < count; ++i) {
            auto client = Client::tcp("127.0.0.1", port, source);
            if (i % 2) {
                linger hard{1, 0};  // closes with a reset
                ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            std::this_thread::sleep_for(1ms);
        }
    };
    std::thread churner(churn, "127.0.0.1", 300);
    const auto info = rt.run(handle->open_pairing_window());
    ASSERT_TRUE(info);
    {
        Link pairing(test::device_options(1, 91), "127.0.0.1", handle->port, "127.0.0.3");
        auto ack = pairing.establish(pairing.device.pair_with_code(info->code.view()));
        EXPECT_TRUE(ack && ack->accepted);
    }
    churner.join();
    churn("127.0.0.2", 20);

    // Each connection's close line, by the address it came from.
    const auto closes_from = [&](const std::string& address, const char* level) {
        std::set<std::string> ids;
        for (const auto& line : log.matching(" peer=" + address + ":")) {
            const auto at = line.find("connection conn=");
            if (at != std::string::npos) ids.insert(line.substr(at + 16, line.find(' ', at + 16) - at - 16));
        }
        std::size_t count = 0;
        for (const auto& id : ids) {
            for (const auto& line : log.matching(fmt::format(" conn={}", id))) {
                const bool close = line.find("connection closed by the peer") != std::string::npos ||
                                   line.find("connection read failed") != std::string::npos;
                const bool this_one = (line + " ").find(" conn=" + id + " ") != std::string::npos;
                if (close && this_one && line.starts_with(level)) ++count;
            }
        }
        return count;
    };
    const auto counted = [&](const std::string& address) -> std::optional<std::size_t> {
        const std::string needle = "connections closed before authenticating: episode over from=" + address + " count=";
        if (!log.wait_for(needle, 20s)) return std::nullopt;
        const auto line = log.matching(needle).front();
        return std::stoul(line.substr(line.find(needle) + needle.size()));
    };
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        const auto count = counted(address);
        EXPECT_EQ(closes_from(address, "info "), 1u) << address;
        EXPECT_TRUE(count) << address << " has no count";
        if (!count) continue;
        EXPECT_EQ(closes_from(address, "info ") + closes_from(address, "debug "), *count) << address;
        EXPECT_GE(*count, 10u) << address;
    }
    EXPECT_EQ(closes_from("127.0.0.3", "info "), 1u) << "the device's close";
    EXPECT_LT(log.matching("info quillory_server::server:").size(), 20u);
}

// Counts the main loop's "phone pen settings received" lines as they are
// written, on the server's thread.
class SettingsLineCounter : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::atomic<std::size_t> count{0};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (std::string_view(msg.payload.data(), msg.payload.size()).find("phone pen settings received") !=
            std::string_view::npos) {
            count.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void flush_() override {}
};

// Four older sessions stream frames over TCP as fast as the server takes
// them while the active device draws over UDP: each pen datagram is handled
// after at most a few stream frames, not after all that were queued.
TEST_F(ServerTest, DatagramsWaitForNoMoreThanAFewStreamFrames) {
    auto counter = std::make_shared<SettingsLineCounter>();
    logging::install(*logging::Filter::parse("info,quillory_server::server=debug"), {counter});
    test::Key key;
    key.fill(0x31);
    constexpr std::uint8_t streams = 4;
    // The frames handled between a datagram's send and its pen command.
    std::mutex m;
    std::vector<std::size_t> sent_at;
    std::vector<std::size_t> waited;
    auto config = test::base_config(sink);
    config.loopback_is_wifi = true;  // so that the loopback device may use UDP
    config.inject_sink = [&](engine::PenCommand command) {
        const auto now = counter->count.load(std::memory_order_relaxed);
        const auto* b = std::get_if<engine::PenCommand::PenBatch>(&command.value);
        std::lock_guard lock(m);
        if (b && b->seq < sent_at.size()) waited.push_back(now - sent_at[b->seq]);
    };
    for (std::uint8_t n = 1; n <= streams + 1; ++n) config.paired_phones.push_back(test::paired_phone(n, key));
    start(std::move(config));

    std::vector<std::unique_ptr<Link>> links;
    for (std::uint8_t n = 1; n <= streams + 1; ++n) {
        links.push_back(std::make_unique<Link>(test::device_options(n, 80 + n), "127.0.0.1", handle->port));
        auto ack = links.back()->establish(links.back()->device.connect(test::test_pc_id, key));
        ASSERT_TRUE(ack && ack->accepted) << int(n);
        ASSERT_TRUE(ack->udp_port);
    }
    std::atomic<bool> streaming = true;
    std::vector<std::thread> senders;
    for (std::uint8_t n = 0; n < streams; ++n) {
        senders.emplace_back([&, link = links[n].get()] {
            protocol::PenConfig pen;
            pen.rotation = 90;
            while (streaming) {
                Bytes burst;
                for (int i = 0; i < 32; ++i) {
                    const auto frame = simdevice::stream_frame(link->device.seal(protocol::Config{pen, std::nullopt}));
                    burst.insert(burst.end(), frame.begin(), frame.end());
                }
                if (!link->tcp.send(burst)) return;
            }
        });
    }
    // The events pile up meanwhile; take them as they come.
    std::thread drain([&] {
        while (streaming) (void)events().recv_until(std::chrono::steady_clock::now() + 20ms);
    });

    auto& pen = *links.back();
    auto udp = Client::udp("127.0.0.1");
    constexpr std::uint32_t datagrams = 60;
    {
        std::lock_guard lock(m);
        sent_at.assign(datagrams + 1, 0);
    }
    while (counter->count < 1000) std::this_thread::sleep_for(1ms);  // the streams are flowing
    const auto before = counter->count.load();
    for (std::uint32_t seq = 1; seq <= datagrams; ++seq) {
        const auto datagram = pen.device.seal_datagram(test::batch(seq));
        {
            std::lock_guard lock(m);
            sent_at[seq] = counter->count.load(std::memory_order_relaxed);
        }
        udp.send_to(datagram, "127.0.0.1", *handle->udp_port);
        const auto arrived = [&] {
            std::lock_guard lock(m);
            return waited.size() >= seq;
        };
        for (int i = 0; i < 3000 && !arrived(); ++i) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(2ms);  // the streams fill the server's queue again
    }
    const auto streamed = counter->count.load() - before;
    streaming = false;
    for (auto& t : senders) t.join();
    drain.join();
    // The sink refers to this test's locals: the server stops before they go.
    EXPECT_TRUE(rt.run(handle->shutdown()));
    handle.reset();
    std::lock_guard lock(m);
    ASSERT_EQ(waited.size(), datagrams) << "every pen datagram reached the injector";
    EXPECT_GT(streamed, 2 * datagrams) << "the streams kept the server busy meanwhile";
    std::string all;
    for (auto w : waited) all += std::to_string(w) + " ";
    // The count starts when this thread sends, which a loaded machine may
    // delay for a while now and then: most datagrams, not every one.
    auto sorted = waited;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LE(sorted[sorted.size() / 2], 4u) << "stream frames handled while each datagram waited: " << all;
    EXPECT_LE(sorted[sorted.size() * 9 / 10], 4u * streams) << all;
}

TEST(SlowNetwork, OneLineWhenSlowAndOneWhenItEnds) {
    test::LogRecorder log{"info"};
    SlowNetwork slow;
    const auto t0 = std::chrono::steady_clock::now();
    slow.on_round_trip(7, 120'000, t0);
    slow.on_round_trip(7, 150'000, t0 + 1s);
    slow.on_round_trip(7, 90'000, t0 + 2500ms);
    slow.on_round_trip(8, 99'999, t0);
    slow.on_round_trip(9, 100'000, t0);
    slow.on_session_ended(9, t0 + 3s);
    slow.on_round_trip(9, 100'000, t0 + 4s);  // a later round trip starts afresh
    const std::vector<std::string> expected = {
        "warning quillory_server::server: slow network: round trip over 100 ms session_id=7 rtt_ms=120",
        "info quillory_server::server: network back to normal session_id=7 rtt_ms=90 worst_ms=150 lasted_s=2",
        "warning quillory_server::server: slow network: round trip over 100 ms session_id=9 rtt_ms=100",
        "info quillory_server::server: session ended during slow network session_id=9 worst_ms=100 lasted_s=3",
        "warning quillory_server::server: slow network: round trip over 100 ms session_id=9 rtt_ms=100",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_TRUE(slow.is_slow(9));
    EXPECT_FALSE(slow.is_slow(7));
}

}  // namespace
}  // namespace quillory::server
