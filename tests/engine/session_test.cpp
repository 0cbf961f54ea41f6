// Established sessions: pings and round trips, pen batches, gestures and
// configuration, the active session, datagrams and the latency figures.

#include "engine_test_support.hpp"

#include <functional>
#include <limits>

namespace quillory::engine::testing {
namespace {

// Fixture with two paired devices on connections 1 and 2; the sessions sa and sb stay 0 until
// connect_a or connect_b runs, so each test connects only the links it needs.
class Sessions : public EngineFixture {
protected:
    Link a{1, Device(device_options(1, "Alpha"))};
    Link b{2, Device(device_options(2, "Beta"))};
    SessionId sa = 0;
    SessionId sb = 0;

    // Pairs Alpha under key_of(1) and Beta under key_of(2) before any test runs; connect must use
    // the matching key for the handshake to succeed.
    void SetUp() override { make({paired(a.device, key_of(1)), paired(b.device, key_of(2))}); }
    void connect_a() { sa = connect(a, key_of(1)); }
    void connect_b() { sb = connect(b, key_of(2)); }

    // Seals the message with the device's stream cipher and feeds it to the engine as a frame on
    // the link's connection, at the fixture's current time.
    Outputs send(Link& link, const protocol::Message& m) { return engine->handle_frame(link.id, link.device.seal(m), now); }
    Outputs datagram(Link& link, const protocol::Message& m, const net::SocketAddr& from) {
        // Datagrams carry no connection id, so the engine must find the session from the sealed
        // bytes and judge the source address `from` itself.
        return engine->handle_datagram(link.device.seal_datagram(m), from, now);
    }

    // Ticks at `at` and returns the Ping the link's device received.
    protocol::Ping ping_at(Link& link, Instant at) {
        now = at;
        auto msgs = deliver(link, engine->tick(now));
        EXPECT_EQ(msgs.size(), 1u);
        // Falls back to a default Ping after the size check fails, so the test keeps running
        // instead of throwing from std::get.
        return msgs.empty() ? protocol::Ping{} : std::get<protocol::Ping>(msgs[0]);
    }
    // One answered ping: the device's clock runs `offset` µs ahead, the
    // network adds `one_way` µs each way.
    void round_trip(Link& link, std::int64_t offset, std::int64_t one_way) {
        auto ping = ping_at(link, now + 1s);
        // The device stamps arrival one_way µs after the ping left, on a clock `offset` µs ahead,
        // and answers at once (receive time equals send time). With offset 7'000'000 and one_way
        // 2000, t2 is ping.time + 7'002'000.
        const auto t2 = static_cast<std::uint64_t>(static_cast<std::int64_t>(ping.time) + one_way + offset);
        // Advancing the engine clock by both legs makes the measured round trip exactly 2 *
        // one_way, so the engine should recover rtt = 2 * one_way and clock offset = `offset`.
        now += std::chrono::microseconds(2 * one_way);
        send(link, Device::pong_for(ping, t2, t2));
    }
};

// ---- pings ----

TEST_F(Sessions, PingEverySecondAndRoundTripFromThePong) {
    connect_a();
    // Connecting schedules the first ping one second later; a tick at 999 ms is still too early
    // and sends nothing.
    EXPECT_EQ(engine->next_deadline(), now + 1s);
    EXPECT_TRUE(engine->tick(now + 999ms).empty());
    auto ping = ping_at(a, now + 1s);
    EXPECT_EQ(ping.seq, 0u);
    // Ping times are microseconds since the engine's start, so the ping due at t0 + 1 s carries
    // 1'000'000; sequence numbers start at 0.
    EXPECT_EQ(ping.time, 1'000'000u);
    EXPECT_EQ(engine->next_deadline(), now + 1s);

    now = t0 + 1s + 3ms;
    auto out = send(a, Device::pong_for(ping, 50'000'000, 50'000'100));
    ASSERT_EQ(describe(out), Lines{"RoundTrip"});
    auto rt = events_of<RoundTrip>(out)[0];
    EXPECT_EQ(rt.session_id, sa);
    // t1 = 1'000'000 and t4 = 1'003'000 on the engine; t2 = 50'000'000 and t3 = 50'000'100 on the
    // device. rtt = (t4 - t1) - (t3 - t2) = 3000 - 100 = 2900.
    EXPECT_EQ(rt.rtt_us, 2900);
    // offset = ((t2 - t1) + (t3 - t4)) / 2 = (49'000'000 + 48'997'100) / 2 = 48'998'550.
    EXPECT_EQ(rt.clock_offset_us, 48'998'550);
    // The same pong again matches nothing.
    EXPECT_TRUE(send(a, Device::pong_for(ping, 50'000'000, 50'000'100)).empty());
}

TEST_F(Sessions, LateTickSchedulesFromTheTickNotTheMissedDueTime) {
    connect_a();
    // The tick comes 2.5 s after the ping was due; the next one is due a full second after that
    // tick, not at t0 + 2 s or t0 + 4 s.
    ping_at(a, t0 + 3500ms);
    EXPECT_EQ(engine->next_deadline(), t0 + 4500ms);
}

TEST_F(Sessions, PongForTheThirdOfFiveDropsTheFirstThree) {
    connect_a();
    std::vector<protocol::Ping> pings;
    for (int i = 1; i <= 5; ++i) pings.push_back(ping_at(a, t0 + i * 1s));
    // A pong must echo both the sequence number and the time of an outstanding ping; an echo one
    // microsecond off matches nothing.
    EXPECT_TRUE(send(a, Device::pong_for({pings[2].seq, pings[2].time + 1}, 0, 0)).empty());  // wrong echo
    EXPECT_EQ(describe(send(a, Device::pong_for(pings[2], 0, 0))), Lines{"RoundTrip"});
    // Answering seq 2 discarded the outstanding pings before it too, so late pongs for seq 0 and 1
    // find nothing.
    EXPECT_TRUE(send(a, Device::pong_for(pings[0], 0, 0)).empty());
    EXPECT_TRUE(send(a, Device::pong_for(pings[1], 0, 0)).empty());
    EXPECT_EQ(describe(send(a, Device::pong_for(pings[4], 0, 0))), Lines{"RoundTrip"});
    // Seq 3 went out with the match on seq 4, though it was sent earlier.
    EXPECT_TRUE(send(a, Device::pong_for(pings[3], 0, 0)).empty());
}

TEST_F(Sessions, NinthUnansweredPingPushesTheFirstOut) {
    connect_a();
    std::vector<protocol::Ping> pings;
    for (int i = 1; i <= 9; ++i) pings.push_back(ping_at(a, t0 + i * 1s));
    EXPECT_EQ(pings[8].seq, 8u);
    // At most eight pings stay outstanding: the ninth (seq 8) evicted seq 0, while seq 1 can still
    // be matched.
    EXPECT_TRUE(send(a, Device::pong_for(pings[0], 0, 0)).empty());
    EXPECT_EQ(describe(send(a, Device::pong_for(pings[1], 0, 0))), Lines{"RoundTrip"});
}

TEST_F(Sessions, DevicePingIsAnsweredWithEqualReceiveAndSendTimes) {
    connect_a();
    now = t0 + 2500us;
    auto msgs = deliver(a, send(a, protocol::Ping{9, 77}));
    ASSERT_EQ(msgs.size(), 1u);
    // A ping from the device is answered with its seq and time echoed, and the engine's micros
    // since start (2500 at t0 + 2.5 ms) as both receive and send time.
    EXPECT_EQ(std::get<protocol::Pong>(msgs[0]), (protocol::Pong{9, 77, 2500, 2500}));
}

TEST_F(Sessions, NextDeadlineIsTheEarliestOfWindowHandshakesAndPings) {
    // With no connection and no pairing window there is nothing to wake for, so the optional
    // deadline is empty.
    EXPECT_FALSE(engine->next_deadline());
    engine->open_pairing_window(now);
    EXPECT_EQ(engine->next_deadline(), t0 + 120s);
    connect_a();  // next ping at t0 + 1 s
    EXPECT_EQ(engine->next_deadline(), t0 + 1s);
    now = t0 - 10s;  // a caller's clock may run behind the start
    engine->add_connection(9, wifi_peer, now);
    // A connection added at t0 - 10 s must finish its handshake within 5 s, which beats the ping
    // at t0 + 1 s even though it lies before the start.
    EXPECT_EQ(engine->next_deadline(), t0 - 5s);
    EXPECT_EQ(describe(engine->tick(t0 - 5s)), Lines{"Close(9,HandshakeTimeout)"});
    // Once the timed-out connection is closed, its deadline drops out and the ping deadline is the
    // earliest again.
    EXPECT_EQ(engine->next_deadline(), t0 + 1s);
}

// ---- pen data, gestures, configuration ----

TEST_F(Sessions, ActiveSessionForwardsPenGesturesAndHello) {
    connect_a();
    auto out = send(a, Device::pen_batch(3, 1000, {sample(1), sample(2)}));
    // The batch's sequence number appears in the description; the command carries the session id,
    // the device time and the samples unchanged.
    ASSERT_EQ(describe(out), Lines{"Inject:PenBatch(3)"});
    auto batch = commands_of<PenCommand::PenBatch>(out)[0];
    EXPECT_EQ(batch.session_id, sa);
    EXPECT_EQ(batch.time, 1000u);
    EXPECT_EQ(batch.samples, (std::vector{sample(1), sample(2)}));

    EXPECT_EQ(describe(send(a, protocol::Action{"NEXT_APP", "tap"})), Lines{"Inject:Gesture"});
    EXPECT_EQ(describe(send(a, protocol::Scroll{1, 2})), Lines{"Inject:Gesture"});
    out = send(a, protocol::Zoom{1.5});
    EXPECT_EQ(std::get<protocol::Zoom>(commands_of<PenCommand::Gesture>(out).at(0).gesture).factor, 1.5);
    // This raw payload yields no injection, no event and no close; the session stays up.
    EXPECT_TRUE(engine->handle_frame(1, a.device.seal_raw(Bytes{'Q', 'L', 2, 200}), now).empty());

    auto hello = a.device.hello();
    hello.protocol = 7;  // not checked again
    hello.caps.eraser = true;
    // A Hello inside an established session restarts the injector session with the new
    // capabilities rather than being refused.
    out = send(a, hello);
    ASSERT_EQ(describe(out), Lines{"Inject:SessionStart"});
    EXPECT_TRUE(commands_of<PenCommand::SessionStart>(out)[0].caps.eraser);
}

TEST_F(Sessions, ConfigComparesAreaWithTheLastOneAndReportsPenSettings) {
    connect_a();
    const auto area0 = a.device.hello().area;
    auto area1 = area0;
    area1.width_mm += 1;
    protocol::PenConfig pen;
    pen.rotation = 90;

    // An area equal to the one from the handshake Hello counts as unchanged, so nothing is
    // injected.
    EXPECT_TRUE(send(a, protocol::Config{std::nullopt, area0}).empty());
    // A changed area yields an AreaUpdate and becomes the new reference; pen settings are reported
    // as an event, not injected.
    EXPECT_EQ(describe(send(a, protocol::Config{pen, area1})), (Lines{"Inject:AreaUpdate", "PenSettingsReceived"}));
    EXPECT_TRUE(send(a, protocol::Config{std::nullopt, area1}).empty());
    // A Config with neither pen settings nor an area produces nothing.
    EXPECT_TRUE(send(a, protocol::Config{}).empty());
}

TEST_F(Sessions, NewestHelloTakesOverAndTheOldSessionNeverReturns) {
    connect_a();
    auto s = handshake(b, b.device.connect(pc_id, key_of(2)));
    sb = s.ack->session_id;
    // The newer Hello ends sa's injector session before starting sb's, so the injector never sees
    // two sessions at once.
    EXPECT_EQ(describe(s.hello),
              (Lines{"Send(2)", "SessionStarted(Beta,Wifi)", "Inject:SessionEnd", "Inject:SessionStart"}));
    EXPECT_EQ(commands_of<PenCommand::SessionEnd>(s.hello)[0].session_id, sa);
    EXPECT_EQ(engine->active_session(), sb);

    // The inactive session keeps its connection, pings and settings events, but
    // nothing of it reaches the injector.
    auto area = a.device.hello().area;
    area.width_px += 1;
    protocol::PenConfig pen;
    EXPECT_EQ(describe(send(a, protocol::Config{pen, area})), Lines{"PenSettingsReceived"});
    // The inactive session still records the changed area as its last one, so repeating it is
    // quiet.
    EXPECT_TRUE(send(a, protocol::Config{std::nullopt, area}).empty());
    EXPECT_TRUE(send(a, Device::pen_batch(1, 0, {sample(1)})).empty());
    EXPECT_TRUE(send(a, protocol::Scroll{1, 1}).empty());
    // A fresh Hello from the inactive session does not take the active role back.
    EXPECT_TRUE(send(a, a.device.hello()).empty());
    auto ticks = engine->tick(now + 1s);
    // Both connections are still pinged while only one is active.
    EXPECT_EQ(describe(ticks), (Lines{"Send(1)", "Send(2)"}));

    // Losing the active session leaves none active; the old one stays inactive.
    EXPECT_EQ(describe(engine->close_connection(2, CloseKind::ConnectionLost, false)),
              (Lines{"Inject:SessionEnd", "SessionEnded(ConnectionLost)"}));
    EXPECT_FALSE(engine->active_session());
    // The old session is not promoted when the active one is lost; its pen data stays dropped.
    EXPECT_TRUE(send(a, Device::pen_batch(2, 0, {sample(2)})).empty());
    // Closing the inactive one ends no injector session.
    EXPECT_EQ(describe(engine->close_connection(1, CloseKind::ConnectionLost, false)),
              Lines{"SessionEnded(ConnectionLost)"});
}

TEST_F(Sessions, UnexpectedOrUnreadableRecordsCloseWithProtocolError) {
    struct Case {
        const char* name;
        std::function<Bytes(Device&)> frame;
    };
    const std::vector<Case> cases = {
        {"HelloAck", [](Device& d) { return d.seal_raw(Device::frame(protocol::HelloAck{})); }},
        {"HandshakeFinish", [](Device& d) { return d.seal_raw(Device::frame(protocol::HandshakeFinish{})); }},
        {"record in a record", [](Device& d) { return d.seal_raw(Device::frame(protocol::Record{1, 2, Bytes(16)})); }},
        {"skipped counter",
         [](Device& d) {
             // Skipping one stream counter value makes the record fail even though it is sealed
             // correctly otherwise.
             d.set_stream_counter(d.next_stream_counter() + 1);
             return d.seal(protocol::Ping{});
         }},
        {"bad tag",
         [](Device& d) {
             auto f = d.seal(protocol::Ping{});
             // Flipping one bit of the last byte corrupts the authentication tag.
             f.back() ^= 1;
             return f;
         }},
        {"plain frame", [](Device&) { return Device::frame(protocol::Ping{}); }},
    };
    ConnectionId id = 10;
    for (const auto& c : cases) {
        // Each case gets a fresh connection id and device, because every case closes its
        // connection.
        Link link{id, Device(device_options(1))};
        connect(link, key_of(1));
        auto out = engine->handle_frame(id, c.frame(link.device), now);
        // Every case ends the injector session, reports ProtocolError and closes the connection
        // carrying it.
        EXPECT_EQ(describe(out), (Lines{"Inject:SessionEnd", "SessionEnded(ProtocolError)",
                                        fmt::format("Close({},ProtocolError)", id)}))
            << c.name;
        ++id;
    }
}

// ---- latency ----

TEST_F(Sessions, LatencyFiguresFollowTheRoundTripsAndBatches) {
    connect_a();
    // A connected session has stats with nothing measured yet; an id that names no session yields
    // an empty optional.
    EXPECT_EQ(engine->latency_stats(sa), latency::LatencyStats{});
    EXPECT_EQ(engine->active_latency(), (std::pair{sa, latency::LatencyStats{}}));
    EXPECT_FALSE(engine->latency_stats(sa + 1));

    // Without an answered ping there is no pen latency.
    send(a, Device::pen_batch(1, 0, {sample(1)}));
    // Pen latency needs a clock offset from an answered ping, so a batch before any round trip
    // records nothing.
    EXPECT_FALSE(engine->latency_stats(sa)->pen);

    // Device clock 7 s ahead, 2 ms each way: the offset cancels the clock.
    round_trip(a, 7'000'000, 2000);
    const std::int64_t pc_us = engine->micros_since_start(now);
    // Sampled 1.5 ms before now on the device's clock.
    const auto device_time = static_cast<std::uint64_t>(pc_us + 7'000'000 - 1500);
    send(a, Device::pen_batch(2, device_time, {sample(10), sample(11, protocol::PenSample::in_range, 0)}));
    auto stats = engine->latency_stats(sa);
    ASSERT_TRUE(stats->rtt);
    // The round trip is 2 * 2000 µs.
    EXPECT_EQ(stats->rtt->median, 4000);
    ASSERT_TRUE(stats->pen);
    // Both samples count, including the second one flagged in_range, and both share the batch's
    // 1500 µs.
    EXPECT_EQ(stats->pen->count, 2u);
    EXPECT_EQ(stats->pen->median, 1500);
}

// ---- datagrams ----

TEST_F(Sessions, DatagramAcceptedOnlyFromTheSessionsHostWithRisingCounters) {
    connect_a();
    const auto port1 = net::SocketAddr::v4({192, 168, 1, 50}, 40001);
    const auto port2 = net::SocketAddr::v4({192, 168, 1, 50}, 40002);
    const auto other_host = net::SocketAddr::v4({192, 168, 1, 51}, 40001);
    const auto mapped = net::SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 50}, 40001);
    auto batch = [](std::uint32_t seq) { return Device::pen_batch(seq, 0, {sample(static_cast<std::uint16_t>(seq))}); };

    EXPECT_TRUE(datagram(a, batch(1), other_host).empty());
    // The IPv4-mapped IPv6 form of the session's host is refused as well as another host.
    EXPECT_TRUE(datagram(a, batch(1), mapped).empty());

    // The first datagram may carry any counter; it latches the source port.
    a.device.set_datagram_counter(5);
    auto replay = a.device.seal_datagram(batch(2));
    EXPECT_EQ(describe(engine->handle_datagram(replay, port1, now)), Lines{"Inject:PenBatch(2)"});
    // Replaying the same datagram, or sending one with a lower counter, is dropped once counter 5
    // was accepted.
    EXPECT_TRUE(engine->handle_datagram(replay, port1, now).empty());
    a.device.set_datagram_counter(4);
    EXPECT_TRUE(datagram(a, batch(3), port1).empty());
    a.device.set_datagram_counter(9);
    // Once port1 is latched, another port on the same host is refused even with a higher counter.
    EXPECT_TRUE(datagram(a, batch(4), port2).empty());  // another port once latched
    EXPECT_EQ(describe(datagram(a, batch(5), port1)), Lines{"Inject:PenBatch(5)"});

    // Never a send, an event or a close, whatever arrives.
    const std::vector<Bytes> junk = {{}, {'Q', 'L', 2, 80}, Device::frame(protocol::Ping{}), Bytes(64, 0xEE)};
    for (const auto& j : junk) EXPECT_TRUE(engine->handle_datagram(j, port1, now).empty());
    // Junk datagrams never close the connection.
    EXPECT_TRUE(engine->has_connection(1));
}

TEST_F(Sessions, ForgedDatagramCannotMoveTheLatchedPort) {
    connect_a();
    const auto port1 = net::SocketAddr::v4({192, 168, 1, 50}, 40001);
    const auto port2 = net::SocketAddr::v4({192, 168, 1, 50}, 40002);
    auto forged = a.device.seal_datagram(Device::pen_batch(1, 0, {sample(1)}));
    // The datagram fails authentication, so it must not latch port2; port1 still latches
    // afterwards.
    forged[20] ^= 1;
    EXPECT_TRUE(engine->handle_datagram(forged, port2, now).empty());
    EXPECT_EQ(describe(datagram(a, Device::pen_batch(2, 0, {sample(2)}), port1)), Lines{"Inject:PenBatch(2)"});
}

TEST_F(Sessions, NonBatchDatagramLatchesThePortThenIsDropped) {
    connect_a();
    const auto port1 = net::SocketAddr::v4({192, 168, 1, 50}, 40001);
    const auto port2 = net::SocketAddr::v4({192, 168, 1, 50}, 40002);
    // An authentic non-batch datagram still latches port1, but nothing of it is acted on.
    EXPECT_TRUE(datagram(a, protocol::Ping{1, 1}, port1).empty());
    EXPECT_TRUE(datagram(a, protocol::Config{protocol::PenConfig{}, std::nullopt}, port1).empty());
    EXPECT_TRUE(datagram(a, Device::pen_batch(1, 0, {sample(1)}), port2).empty());
    EXPECT_EQ(describe(datagram(a, Device::pen_batch(2, 0, {sample(1)}), port1)), Lines{"Inject:PenBatch(2)"});
}

TEST_F(Sessions, DatagramsJudgedByTheSessionTheyName) {
    connect_a();
    connect_b();  // b is active; both sessions from the same host
    const auto port = net::SocketAddr::v4({192, 168, 1, 50}, 40001);
    // b's keys under a's session id: a's cipher refuses it.
    b.device.set_session_id(sa);
    // The session id in the datagram picks the keys; b's keys under sa fail a's cipher and are
    // dropped.
    EXPECT_TRUE(datagram(b, Device::pen_batch(1, 0, {sample(1)}), port).empty());
    b.device.set_session_id(sb);
    EXPECT_EQ(describe(datagram(b, Device::pen_batch(2, 0, {sample(1)}), port)), Lines{"Inject:PenBatch(2)"});
    // a's datagram is accepted but a is not active: no injection, yet it
    // counts, its sample reaching a's pen latency figures.
    round_trip(a, 0, 1000);
    ASSERT_TRUE(engine->latency_stats(sa));
    EXPECT_FALSE(engine->latency_stats(sa)->pen);
    // a is inactive, so nothing is injected, yet the accepted batch adds one sample to a's pen
    // figures.
    EXPECT_TRUE(datagram(a, Device::pen_batch(3, 0, {sample(1)}), port).empty());
    const auto stats = engine->latency_stats(sa);
    ASSERT_TRUE(stats && stats->pen);
    EXPECT_EQ(stats->pen->count, 1u);
    // An unknown session id.
    a.device.set_session_id(sa ^ sb ^ 0x1234);
    // A datagram under this id, which names neither session here, is dropped.
    EXPECT_TRUE(datagram(a, Device::pen_batch(4, 0, {sample(1)}), port).empty());
}

TEST_F(Sessions, DatagramsDroppedForUsbSessionsAndWithoutUdpPort) {
    const auto from_usb = net::SocketAddr::v4({127, 0, 0, 1}, 40001);
    {
        Link usb{5, Device(device_options(1)), usb_peer};
        connect(usb, key_of(1));
        // A USB session does not accept datagrams, even authentic ones.
        EXPECT_TRUE(datagram(usb, Device::pen_batch(1, 0, {sample(1)}), from_usb).empty());
    }
    // Rebuilding the engine with no UDP port in its configuration makes it drop datagrams even for
    // Wi-Fi sessions.
    make({paired(a.device, key_of(1))}, test_config(std::nullopt));
    Link wifi{6, Device(device_options(1))};
    connect(wifi, key_of(1));
    EXPECT_TRUE(datagram(wifi, Device::pen_batch(1, 0, {sample(1)}), net::SocketAddr::v4({192, 168, 1, 50}, 1)).empty());
}

}  // namespace
}  // namespace quillory::engine::testing
