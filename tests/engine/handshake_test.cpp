// Handshakes, pairing, refusals and the connection lifecycle, driven by the
// simulated device.

#include "engine_test_support.hpp"

#include <functional>

#include "quillory/protocol/pairing.hpp"

namespace quillory::engine::testing {
namespace {

using protocol::HandshakeMode;
using protocol::HandshakeStatus;

class Handshake : public EngineFixture {};

// ---- pairing ----

enum class PairBy { TypedCode, QrSecret, Uri };

// Runs the same checks for each of the three ways a device can begin pairing.
class Pairing : public EngineFixture, public ::testing::WithParamInterface<PairBy> {};

TEST_P(Pairing, PairsAndStartsTheSessionInExactOrder) {
    make();
    engine->open_pairing_window(now);
    Link link{1, Device(device_options(1))};
    Bytes init;
    switch (GetParam()) {
        case PairBy::TypedCode: init = code_init(link); break;
        case PairBy::QrSecret: init = secret_init(link); break;
        case PairBy::Uri: {
            // Builds a pairing payload from the open window's own secret, and the device parses
            // its URI to make its init.
            auto payload = pairing::PairingPayload::create(engine->pairing_window()->secret(), pc_id, 47100,
                                                           {"192.168.1.2"}, "Test PC");
            auto r = link.device.pair_with_uri(payload.uri().view());
            ASSERT_TRUE(r);
            init = *r;
            break;
        }
    }
    auto s = handshake(link, init);
    EXPECT_EQ(describe(s.init), Lines{"Send(1)"});
    // The reply frame is 150 bytes, the same length the Refusal test expects of a refusal.
    EXPECT_EQ(frames_to(s.init, 1)[0].size(), 150u);
    // The finish produces no output: the engine waits for the Hello before announcing anything.
    EXPECT_TRUE(s.finish.empty());
    // Exact order: the HelloAck goes out first, then the pairing events, then the session start
    // and its injected command.
    EXPECT_EQ(describe(s.hello), (Lines{"Send(1)", "PhonePaired(Sim Tablet)", "PairingWindowClosed(paired:Sim Tablet)",
                                        "SessionStarted(Sim Tablet,Wifi)", "Inject:SessionStart"}));

    ASSERT_TRUE(s.ack);
    EXPECT_TRUE(s.ack->accepted);
    EXPECT_EQ(s.ack->pc_name, "Test PC");
    EXPECT_EQ(s.ack->os, "Linux");
    EXPECT_EQ(s.ack->udp_port, udp_port);
    EXPECT_NE(s.ack->session_id, 0u);
    EXPECT_EQ(engine->active_session(), s.ack->session_id);
    // A successful pairing closes the window.
    EXPECT_EQ(engine->pairing_window(), nullptr);

    // Both sides hold the same new device key.
    ASSERT_EQ(engine->phones().size(), 1u);
    const auto& phone = engine->phones()[0];
    EXPECT_EQ(phone.name, "Sim Tablet");
    EXPECT_EQ(phone.id, link.device.phone_id());
    ASSERT_TRUE(link.device.pairing_key());
    // Compares the engine's stored key with the device's, byte by byte over all 32.
    EXPECT_TRUE(std::equal(phone.key.data(), phone.key.data() + 32, link.device.pairing_key()->data()));
    auto paired_event = events_of<PhonePaired>(s.hello);
    ASSERT_EQ(paired_event.size(), 1u);
    EXPECT_TRUE(paired_event[0].phone.key == phone.key);

    auto start = commands_of<PenCommand::SessionStart>(s.hello);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].session_id, s.ack->session_id);
    EXPECT_EQ(start[0].area, link.device.hello().area);
    EXPECT_EQ(start[0].caps, link.device.hello().caps);
}

INSTANTIATE_TEST_SUITE_P(Ways, Pairing, ::testing::Values(PairBy::TypedCode, PairBy::QrSecret, PairBy::Uri));

TEST_F(Handshake, ConnectsWithStoredKeyWithOrWithoutPcId) {
    // Runs twice, each time with a fresh device and engine, with and without the PC id in the
    // connect.
    for (bool zero_pc_id : {false, true}) {
        Device device(device_options(2));
        make({paired(device, key_of(2))});
        Link link{7, std::move(device)};
        auto s = handshake(link, link.device.connect(zero_pc_id ? PcId{} : pc_id, key_of(2)));
        EXPECT_TRUE(s.finish.empty());
        EXPECT_EQ(describe(s.hello), (Lines{"Send(7)", "SessionStarted(Sim Tablet,Wifi)", "Inject:SessionStart"}));
        ASSERT_TRUE(s.ack);
        EXPECT_TRUE(s.ack->accepted);
    }
}

TEST_F(Handshake, UsbConnectionGetsNoUdpPortNorDoesAnEngineWithoutOne) {
    struct Case {
        net::SocketAddr peer;
        std::optional<std::uint16_t> udp;
        Transport transport;
        std::optional<std::uint16_t> offered;
    };
    // Any 127.x.x.x address and ::1 count as USB and get no UDP port even when the engine has one;
    // a Wi-Fi peer gets the port only when the engine is configured with one.
    const Case cases[] = {
        {usb_peer, udp_port, Transport::Usb, std::nullopt},
        {net::SocketAddr::v4({127, 5, 6, 7}, 1), udp_port, Transport::Usb, std::nullopt},
        {net::SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1), udp_port, Transport::Usb,
         std::nullopt},
        {wifi_peer, std::nullopt, Transport::Wifi, std::nullopt},
        {wifi_peer, udp_port, Transport::Wifi, udp_port},
    };
    // Device 3 and key_of(3) each time, so the stored key always matches.
    for (const auto& c : cases) {
        Device device(device_options(3));
        make({paired(device, key_of(3))}, test_config(c.udp));
        Link link{1, std::move(device), c.peer};
        auto s = handshake(link, link.device.connect(pc_id, key_of(3)));
        EXPECT_EQ(engine->transport_of(1), c.transport) << c.peer.to_string();
        ASSERT_TRUE(s.ack);
        EXPECT_EQ(s.ack->udp_port, c.offered) << c.peer.to_string();
    }
}

TEST_F(Handshake, LoopbackCountsAsWifiWhenConfigured) {
    auto config = test_config();
    config.loopback_is_wifi = true;
    make({}, config);
    // With loopback_is_wifi set, the loopback peer that is otherwise USB counts as Wifi.
    engine->add_connection(1, usb_peer, now);
    EXPECT_EQ(engine->transport_of(1), Transport::Wifi);
}

// ---- refusals ----

struct RefusalCase {
    const char* name;
    HandshakeStatus status;
    // Opens the pairing window before the init is sent.
    bool window_open;
    // Stores the device's key before the handshake, so it is a known phone.
    bool paired;
    HandshakeMode mode;
    bool zero_pc_id;
    // Changes the PC id the device expects to one that is not this engine's.
    bool other_pc;
};

class Refusal : public EngineFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, RepliesWithTheStatusOnlyAndCloses) {
    const auto& c = GetParam();
    Link link{5, Device(device_options(4))};
    make(c.paired ? std::vector<PairedPhone>{paired(link.device, key_of(4))} : std::vector<PairedPhone>{});
    if (c.window_open) engine->open_pairing_window(now);
    PcId expected = c.zero_pc_id ? PcId{} : pc_id;
    // XOR with 0xFF turns the first byte 0xA0 into 0x5F, so the id no longer matches pc_id.
    if (c.other_pc) expected[0] ^= 0xFF;
    auto s = handshake(link, link.device.custom_init(c.mode, expected, key_of(4)));

    // A refusal is exactly one reply followed by a close, with nothing else.
    EXPECT_EQ(describe(s.init), (Lines{"Send(5)", "Close(5," + to_string(CloseReason::refused(c.status)) + ")"}));
    auto reply = frames_to(s.init, 5).at(0);
    ASSERT_EQ(reply.size(), 150u);
    // The status sits at byte 4 and every byte after it is zero, so the refusal carries nothing
    // but the status.
    EXPECT_EQ(reply[4], static_cast<std::uint8_t>(c.status));
    EXPECT_TRUE(std::all_of(reply.begin() + 5, reply.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(s.refused, c.status);
    EXPECT_FALSE(engine->has_connection(5));
    // A refused pairing attempt never reached the reply: not a failed attempt.
    if (engine->pairing_window()) { EXPECT_EQ(engine->pairing_window()->failed_attempts(), 0u); }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, Refusal,
    ::testing::Values(
        RefusalCase{"UnknownPhone", HandshakeStatus::UnknownPhone, true, false, HandshakeMode::Connect, false, false},
        RefusalCase{"NotPairing", HandshakeStatus::NotPairing, false, true, HandshakeMode::Pair, true, false},
        RefusalCase{"NotPairingWithPcId", HandshakeStatus::NotPairing, false, false, HandshakeMode::Pair, false, false},
        // Another PC's id is refused whatever the mode, before any key check.
        RefusalCase{"WrongPcConnect", HandshakeStatus::WrongPc, false, true, HandshakeMode::Connect, false, true},
        RefusalCase{"WrongPcPair", HandshakeStatus::WrongPc, true, false, HandshakeMode::Pair, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- handshake failures ----

TEST_F(Handshake, BadFirstFramesCloseWithoutReply) {
    // Each bad frame gets its own connection id starting at 10, and every one is closed with no
    // reply.
    make();
    engine->open_pairing_window(now);
    Device device(device_options(5));
    Bytes valid = device.pair_with_code(engine->pairing_window()->code());
    Bytes bad_point = valid;
    bad_point[69] = 2;  // compressed form: refused
    Bytes off_curve = valid;
    off_curve[100] ^= 1;
    // Empty, too short, a message other than an init, a header followed by an unknown type, a
    // valid init cut by one byte, and two edited copies of a valid init.
    const std::vector<Bytes> frames = {
        {},
        {'Q', 'L', 2},
        Device::frame(protocol::Ping{1, 2}),
        {'Q', 'L', 2, 6},
        std::vector<std::uint8_t>(valid.begin(), valid.end() - 1),
        bad_point,
        off_curve,
    };
    ConnectionId id = 10;
    for (const auto& f : frames) {
        engine->add_connection(id, wifi_peer, now);
        EXPECT_EQ(describe(engine->handle_frame(id, f, now)), Lines{fmt::format("Close({},HandshakeFailed)", id)});
        ++id;
    }
    // None of these reached the reply, so none counts as a failed pairing attempt.
    EXPECT_EQ(engine->pairing_window()->failed_attempts(), 0u);
}

TEST_F(Handshake, WrongCodeFailsAtTheProofAndCountsOneAttempt) {
    make();
    engine->open_pairing_window(now);
    auto options = device_options(6);
    // The device goes on past the PC's proof, so it sends a finish even when the code is wrong and
    // the engine must catch the mismatch itself.
    options.ignore_pc_proof = true;
    Link link{3, Device(options)};
    auto s = handshake(link, link.device.pair_with_code("0000-0000-0000"));
    EXPECT_EQ(describe(s.init), Lines{"Send(3)"});
    EXPECT_EQ(describe(s.finish), Lines{"Close(3,HandshakeFailed)"});
    // Failing at the finish, after the reply, counts as exactly one attempt.
    EXPECT_EQ(engine->pairing_window()->failed_attempts(), 1u);
    EXPECT_TRUE(engine->phones().empty());
}

TEST_F(Handshake, SecondFrameOtherThanFinishFails) {
    Device device(device_options(7));
    make({paired(device, key_of(7))});
    Link link{2, std::move(device)};
    engine->add_connection(2, wifi_peer, now);
    auto out = engine->handle_frame(2, link.device.connect(pc_id, key_of(7)), now);
    ASSERT_EQ(describe(out), Lines{"Send(2)"});
    // After the reply only a finish is accepted; any other frame closes the connection.
    EXPECT_EQ(describe(engine->handle_frame(2, Device::frame(protocol::Ping{}), now)),
              Lines{"Close(2,HandshakeFailed)"});
}

// ---- the first record ----

TEST_F(Handshake, FirstRecordRules) {
    struct Case {
        const char* name;
        std::function<Bytes(Device&)> record;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {"counter 1 instead of 0",
         [](Device& d) {
             // The first record must carry stream counter 0; starting at 1 is a protocol error.
             d.set_stream_counter(1);
             return d.seal(d.hello());
         },
         {"Close(1,ProtocolError)"}},
        {"garbage plaintext", [](Device& d) { return d.seal_raw(std::vector<std::uint8_t>{1, 2, 3, 4, 5}); },
         {"Close(1,ProtocolError)"}},
        {"not a record", [](Device& d) { return Device::frame(d.hello()); }, {"Close(1,ProtocolError)"}},
        {"a Ping before the Hello", [](Device& d) { return d.seal(protocol::Ping{1, 1}); }, {"Close(1,ProtocolError)"}},
        {"an unknown type is skipped", [](Device& d) { return d.seal_raw(Bytes{'Q', 'L', 2, 99}); }, {}},
    };
    // A fresh device and engine for each case, with the handshake run up to the Hello.
    for (const auto& c : cases) {
        Device device(device_options(8));
        make({paired(device, key_of(8))});
        Link link{1, std::move(device)};
        // The finish must produce no output before the record under test.
        EXPECT_TRUE(handshake_until_hello(link, link.device.connect(pc_id, key_of(8)), now).empty());
        EXPECT_EQ(describe(engine->handle_frame(1, c.record(link.device), now)), c.expected) << c.name;
    }
}

TEST_F(Handshake, UnknownRecordBeforeHelloThenHelloWithCounterOne) {
    Device device(device_options(9));
    make({paired(device, key_of(9))});
    Link link{1, std::move(device)};
    handshake_until_hello(link, link.device.connect(pc_id, key_of(9)), now);
    // A record of an unknown type is taken with no output; the Hello after it, at counter 1, is
    // still accepted.
    EXPECT_TRUE(engine->handle_frame(1, link.device.seal_raw(Bytes{'Q', 'L', 2, 6}), now).empty());
    auto out = engine->handle_frame(1, link.device.seal(link.device.hello()), now);
    EXPECT_EQ(describe(out), (Lines{"Send(1)", "SessionStarted(Sim Tablet,Wifi)", "Inject:SessionStart"}));
    // The HelloAck record carries session id 0 in its header; the body the new id.
    auto ack_frame = frames_to(out, 1).at(0);
    // ORing the four header bytes gives 0 only if each of them is 0.
    EXPECT_EQ(ack_frame[4] | ack_frame[5] | ack_frame[6] | ack_frame[7], 0);
}

TEST_F(Handshake, HelloRefusals) {
    // Unsupported protocol version.
    {
        Device device(device_options(10));
        make({paired(device, key_of(10))});
        Link link{1, std::move(device)};
        handshake_until_hello(link, link.device.connect(pc_id, key_of(10)), now);
        auto hello = link.device.hello();
        // Version 3 is not supported, so the Hello is refused.
        hello.protocol = 3;
        auto out = engine->handle_frame(1, link.device.seal(hello), now);
        EXPECT_EQ(describe(out), (Lines{"Send(1)", "Close(1,HelloRejected)"}));
        auto msgs = deliver(link, out);
        ASSERT_EQ(msgs.size(), 1u);
        const auto& ack = std::get<protocol::HelloAck>(msgs[0]);
        EXPECT_FALSE(ack.accepted);
        EXPECT_EQ(ack.reason, "unsupported protocol version");
        // A refused Hello gets neither a session id nor a UDP port.
        EXPECT_EQ(ack.session_id, 0u);
        EXPECT_FALSE(ack.udp_port);
    }
    // A Pair Hello after the window expired: refused, and not a failed attempt.
    {
        make();
        engine->open_pairing_window(now);
        Link link{2, Device(device_options(11))};
        // The finish at 118 s falls inside the 120 s window; the window then expires before the
        // Hello arrives.
        const Instant late = now + 118s;
        handshake_until_hello(link, code_init(link), late);
        EXPECT_EQ(describe(engine->tick(now + 120s)), Lines{"PairingWindowClosed(expired)"});
        // A handshake verified while the window was open is still refused when its Hello comes
        // after expiry.
        auto out = engine->handle_frame(2, link.device.seal(link.device.hello()), now + 120s);
        EXPECT_EQ(describe(out), (Lines{"Send(2)", "Close(2,HelloRejected)"}));
        auto msgs = deliver(link, out);
        EXPECT_EQ(std::get<protocol::HelloAck>(msgs.at(0)).reason, "pairing window closed, pair again");
        EXPECT_TRUE(engine->phones().empty());
    }
}

TEST_F(Handshake, ReopenedWindowRefusesHandshakeBegunAgainstTheOldOne) {
    make();
    engine->open_pairing_window(now);
    Link link{1, Device(device_options(12))};
    handshake_until_hello(link, secret_init(link), now);
    // Opening again while a window is open replaces it with id 2; the handshake begun under id 1
    // is refused at the Hello and is not counted.
    EXPECT_EQ(engine->open_pairing_window(now).id(), 2u);
    auto out = engine->handle_frame(1, link.device.seal(link.device.hello()), now);
    EXPECT_EQ(describe(out), (Lines{"Send(1)", "Close(1,HelloRejected)"}));
    EXPECT_EQ(engine->pairing_window()->failed_attempts(), 0u);

    // A device that scanned the old QR code fails against the new window.
    Link old_qr{2, Device(device_options(13))};
    std::array<std::uint8_t, 32> stale{};
    stale.fill(0x5A);
    // The engine still answers the init, but the handshake never reaches a HelloAck.
    auto s = handshake(old_qr, old_qr.device.pair_with_secret(pc_id, stale));
    EXPECT_EQ(describe(s.init), Lines{"Send(2)"});
    EXPECT_FALSE(s.ack);
}

// ---- one connection per device ----

TEST_F(Handshake, NewConnectionOfTheSameDeviceReplacesTheOld) {
    Device first(device_options(14));
    make({paired(first, key_of(14))});
    Link a{1, std::move(first)};
    const SessionId sa = connect(a, key_of(14));

    // device_options(14) again, so this is the same phone as link a.
    Link b{2, Device(device_options(14))};
    auto out = handshake_until_hello(b, b.device.connect(pc_id, key_of(14)), now);
    // B's finish, before its Hello, ends A's session: a Bye to connection 1, SessionEnd, the
    // event, then the close.
    EXPECT_EQ(describe(out),
              (Lines{"Send(1)", "Inject:SessionEnd", "SessionEnded(Replaced)", "Close(1,Replaced)"}));
    EXPECT_EQ(commands_of<PenCommand::SessionEnd>(out).at(0).session_id, sa);
    auto msgs = deliver(a, out);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(std::get<protocol::Bye>(msgs[0]).reason, "replaced by a new connection from this phone");
    // No session is active until B's Hello arrives.
    EXPECT_FALSE(engine->active_session());

    // A handshaking connection of the device is replaced without a Bye.
    Link c{3, Device(device_options(14))};
    engine->add_connection(3, wifi_peer, now);
    auto reply_c = frames_to(engine->handle_frame(3, c.device.connect(pc_id, key_of(14)), now), 3);
    // C's finish is prepared but not yet given to the engine.
    auto fin_c = c.device.on_frame(reply_c.at(0))->send.at(0);
    auto hello_b = engine->handle_frame(2, b.device.seal(b.device.hello()), now);
    // B's Hello starts its session: Send, SessionStarted, Inject.
    ASSERT_EQ(describe(hello_b).size(), 3u);
    // C's finish now replaces B's established session, so B gets a Bye.
    out = engine->handle_frame(3, fin_c, now);
    EXPECT_EQ(describe(out), (Lines{"Send(2)", "Inject:SessionEnd", "SessionEnded(Replaced)", "Close(2,Replaced)"}));
    Link d{4, Device(device_options(14))};
    engine->add_connection(4, wifi_peer, now);
    auto reply_d = frames_to(engine->handle_frame(4, d.device.connect(pc_id, key_of(14)), now), 4);
    out = engine->handle_frame(4, d.device.on_frame(reply_d.at(0))->send.at(0), now);
    // D replaces C, which was still handshaking: only a Close, with no Bye and no SessionEnd.
    EXPECT_EQ(describe(out), Lines{"Close(3,Replaced)"});
}

// ---- timeouts and closes ----

TEST_F(Handshake, HandshakeTimesOutAtTheFirstTickAtOrAfterFiveSeconds) {
    make();
    // With no connection and no window there is no deadline.
    EXPECT_FALSE(engine->next_deadline());
    engine->add_connection(1, wifi_peer, now);
    EXPECT_EQ(engine->next_deadline(), now + 5s);
    // One nanosecond before five seconds nothing happens; at exactly five seconds the connection
    // is closed.
    EXPECT_TRUE(engine->tick(now + 5s - 1ns).empty());
    EXPECT_EQ(describe(engine->tick(now + 5s)), Lines{"Close(1,HandshakeTimeout)"});
    EXPECT_FALSE(engine->next_deadline());
}

TEST_F(Handshake, EstablishedSessionIsNeverTimedOut) {
    Device device(device_options(15));
    make({paired(device, key_of(15))});
    Link link{1, std::move(device)};
    connect(link, key_of(15));
    EXPECT_EQ(engine->next_deadline(), now + 1s);  // its next ping, not the handshake deadline
    auto out = engine->tick(now + 6s);
    // At 6 s the established session only gets its ping frame, with no timeout.
    EXPECT_EQ(describe(out), Lines{"Send(1)"});
}

TEST_F(Handshake, PairTimeoutAfterReplyCountsAsFailedAttempt) {
    make();
    engine->open_pairing_window(now);
    Link link{1, Device(device_options(16))};
    engine->add_connection(1, wifi_peer, now);
    // The engine has already replied, so a timeout from here counts as a failed pairing attempt,
    // unlike the refusals.
    engine->handle_frame(1, code_init(link), now);
    EXPECT_EQ(describe(engine->tick(now + 5s)), Lines{"Close(1,HandshakeTimeout)"});
    EXPECT_EQ(engine->pairing_window()->failed_attempts(), 1u);
}

TEST_F(Handshake, LostConnectionEndsTheActiveSessionWithoutCloseOrBye) {
    Device device(device_options(17));
    make({paired(device, key_of(17))});
    Link link{1, std::move(device)};
    const SessionId sid = connect(link, key_of(17));
    auto out = engine->close_connection(1, CloseKind::ConnectionLost, false);
    // A lost connection yields no Close and no Bye, only the session's end.
    EXPECT_EQ(describe(out), (Lines{"Inject:SessionEnd", "SessionEnded(ConnectionLost)"}));
    EXPECT_EQ(events_of<SessionEnded>(out).at(0).session_id, sid);
    EXPECT_EQ(events_of<SessionEnded>(out).at(0).phone_id, link.device.phone_id());
    // Closing the same id again yields nothing, frames for a closed or unknown id are ignored, and
    // the session's latency stats are gone.
    EXPECT_TRUE(engine->close_connection(1, CloseKind::ConnectionLost, false).empty());
    EXPECT_TRUE(engine->handle_frame(1, link.device.seal(protocol::Ping{}), now).empty());
    EXPECT_TRUE(engine->handle_frame(99, link.device.seal(protocol::Ping{}), now).empty());
    EXPECT_FALSE(engine->latency_stats(sid));
}

TEST_F(Handshake, ReusedConnectionIdEndsTheOldSessionFirst) {
    Device device(device_options(18));
    make({paired(device, key_of(18))});
    Link link{1, std::move(device)};
    connect(link, key_of(18));
    // No CloseConnection: it would name the new socket.
    auto out = engine->add_connection(1, wifi_peer, now);
    EXPECT_EQ(describe(out), (Lines{"Inject:SessionEnd", "SessionEnded(ConnectionLost)"}));
    EXPECT_FALSE(engine->active_session());
    EXPECT_TRUE(engine->has_connection(1));
    EXPECT_EQ(engine->next_deadline(), now + 5s);  // the new connection's handshake
}

TEST_F(Handshake, CloseAllSendsByeOnlyToEstablishedConnections) {
    Device device(device_options(19));
    make({paired(device, key_of(19))});
    Link est{1, std::move(device)};
    connect(est, key_of(19));
    engine->add_connection(2, wifi_peer, now);
    // The established connection gets a Bye before its close; connection 2, still awaiting its
    // init, is only closed.
    auto out = engine->close_all();
    EXPECT_EQ(describe(out), (Lines{"Send(1)", "Inject:SessionEnd", "SessionEnded(Shutdown)", "Close(1,Shutdown)",
                                    "Close(2,Shutdown)"}));
    EXPECT_EQ(std::get<protocol::Bye>(deliver(est, out).at(0)).reason, "PC companion shutting down");
    EXPECT_EQ(engine->connection_count(), 0u);
    // A second close_all finds nothing left.
    EXPECT_TRUE(engine->close_all().empty());
}

TEST_F(Handshake, PeerByeClosesWithoutAnswer) {
    Device device(device_options(20));
    make({paired(device, key_of(20))});
    Link link{1, std::move(device)};
    connect(link, key_of(20));
    auto out = engine->handle_frame(1, link.device.seal(protocol::Bye{"bye"}), now);
    // A peer's Bye is not answered: there is no Send in the outputs.
    EXPECT_EQ(describe(out), (Lines{"Inject:SessionEnd", "SessionEnded(PeerBye)", "Close(1,PeerBye)"}));
}

// ---- paired devices ----

TEST_F(Handshake, ForgetClosesTheDevicesConnectionsWithBye) {
    Device device(device_options(21));
    Device other(device_options(22));
    make({paired(device, key_of(21), "A"), paired(other, key_of(22), "B")});
    Link link{1, std::move(device)};
    connect(link, key_of(21));
    engine->add_connection(2, wifi_peer, now);  // AwaitingInit: no device yet, stays
    // Only the connection tied to that phone is closed, with a Bye.
    auto out = engine->forget_phone(link.device.phone_id());
    EXPECT_EQ(describe(out), (Lines{"Send(1)", "Inject:SessionEnd", "SessionEnded(Forgotten)", "Close(1,Forgotten)"}));
    EXPECT_EQ(std::get<protocol::Bye>(deliver(link, out).at(0)).reason, "this phone was removed on the PC");
    ASSERT_EQ(engine->phones().size(), 1u);
    EXPECT_EQ(engine->phones()[0].name, "B");
    EXPECT_TRUE(engine->has_connection(2));
    // Forgetting a phone that is already gone yields nothing.
    EXPECT_TRUE(engine->forget_phone(link.device.phone_id()).empty());
}

TEST_F(Handshake, ForgettingAnUnpairedDeviceLeavesItsPairingConnectionAlone) {
    make();
    engine->open_pairing_window(now);
    Link link{1, Device(device_options(23))};
    engine->add_connection(1, wifi_peer, now);
    engine->handle_frame(1, code_init(link), now);
    // The phone was never stored, so forget finds nothing and the pairing connection stays.
    EXPECT_TRUE(engine->forget_phone(link.device.phone_id()).empty());
    EXPECT_TRUE(engine->has_connection(1));
}

TEST_F(Handshake, PhonesKeepPairingOrderThroughRenameAndRepair) {
    Device a(device_options(30)), b(device_options(31)), c(device_options(32));
    // A duplicate id in the stored list: the later entry wins, in the first place.
    make({paired(a, key_of(1), "A"), paired(b, key_of(2), "B"), paired(a, key_of(3), "A2")});
    ASSERT_EQ(engine->phones().size(), 2u);
    EXPECT_EQ(engine->phones()[0].name, "A2");
    // key_of(3) begins with 3 * 31 = 93, which shows A2's key was kept.
    EXPECT_EQ(engine->phones()[0].key[0], key_of(3)[0]);

    Link lc{1, std::move(c)};
    pair(lc);
    // true for a stored phone, false for an unknown id.
    EXPECT_TRUE(engine->rename_phone(b.phone_id(), "Bee"));
    EXPECT_FALSE(engine->rename_phone(PhoneId{9, 9}, "nobody"));
    // Pairing A again replaces its key but keeps its place.
    Link la{2, Device(device_options(30, "A again"))};
    // device_options(30) is A's phone id, so this replaces A's entry.
    pair(la);
    std::vector<std::string> names;
    for (const auto& p : engine->phones()) names.push_back(p.name);
    // A keeps first place under its new name, B is renamed, and C, paired before A again, stays
    // last.
    EXPECT_EQ(names, (std::vector<std::string>{"A again", "Bee", "Sim Tablet"}));
}

// ---- the pairing window ----

TEST_F(Handshake, FifthFailedAttemptRotatesTheCodeOnce) {
    make();
    const auto& w = engine->open_pairing_window(now);
    EXPECT_EQ(w.id(), 1u);
    const std::string code0(w.code());
    // Ten devices each get the reply and then drop; each drop counts as one failed attempt.
    for (ConnectionId id = 1; id <= 10; ++id) {
        Link link{id, Device(device_options(static_cast<std::uint8_t>(40 + id)))};
        engine->add_connection(id, wifi_peer, now);
        engine->handle_frame(id, code_init(link), now);
        auto out = engine->close_connection(id, CloseKind::ConnectionLost, false);
        // The count starts again after a rotation, so the 5th and the 10th attempts each rotate
        // the code.
        const bool rotates = id % 5 == 0;
        EXPECT_EQ(describe(out), rotates ? Lines{"PairingSecretRotated"} : Lines{}) << id;
        if (id == 4) { EXPECT_EQ(std::string(engine->pairing_window()->code()), code0); }
        if (id == 5) { EXPECT_NE(std::string(engine->pairing_window()->code()), code0); }
    }
    // Rotation keeps the window's id and its expiry.
    EXPECT_EQ(engine->pairing_window()->id(), 1u);
    EXPECT_EQ(engine->pairing_window()->expires_at(), now + 120s);
}

TEST_F(Handshake, RotationDoesNotDisturbAHandshakePastItsReply) {
    make();
    engine->open_pairing_window(now);
    Link good{100, Device(device_options(60))};
    engine->add_connection(100, wifi_peer, now);
    // The good device has its reply before any rotation happens.
    auto reply = frames_to(engine->handle_frame(100, code_init(good), now), 100);
    for (ConnectionId id = 1; id <= 5; ++id) {
        Link bad{id, Device(device_options(static_cast<std::uint8_t>(60 + id)))};
        engine->add_connection(id, wifi_peer, now);
        engine->handle_frame(id, code_init(bad), now);
        engine->close_connection(id, CloseKind::ConnectionLost, false);
    }
    // Five failures rotate the code and reset the count to 0.
    EXPECT_EQ(engine->pairing_window()->failed_attempts(), 0u);  // rotated after the fifth
    // The verified finish is no longer a failed attempt when the connection ends.
    engine->handle_frame(100, good.device.on_frame(reply.at(0))->send.at(0), now);
    auto out = engine->handle_frame(100, good.device.seal(good.device.hello()), now);
    // at(1) because the first output is the HelloAck's Send.
    EXPECT_EQ(describe(out).at(1), "PhonePaired(Sim Tablet)");
}

TEST_F(Handshake, VerifiedPairingLostBeforeHelloIsNotAFailedAttempt) {
    make();
    engine->open_pairing_window(now);
    Link link{1, Device(device_options(70))};
    handshake_until_hello(link, code_init(link), now);
    // A drop after a verified finish neither rotates the code nor counts as an attempt.
    EXPECT_TRUE(engine->close_connection(1, CloseKind::ConnectionLost, false).empty());
    EXPECT_EQ(engine->pairing_window()->failed_attempts(), 0u);
}

TEST_F(Handshake, WindowExpiryCancelAndReopen) {
    make();
    engine->open_pairing_window(now);
    // An open window's deadline is its expiry, 120 s after opening.
    EXPECT_EQ(engine->next_deadline(), now + 120s);
    EXPECT_TRUE(engine->tick(now + 120s - 1ns).empty());
    EXPECT_EQ(describe(engine->tick(now + 120s)), Lines{"PairingWindowClosed(expired)"});
    EXPECT_EQ(engine->pairing_window(), nullptr);
    // Cancelling with no open window yields nothing.
    EXPECT_TRUE(engine->cancel_pairing_window().empty());

    // Window ids keep rising across expiry and cancel, to 2 and then 3, and each new window gets a
    // new code.
    const std::string code2(engine->open_pairing_window(now).code());
    EXPECT_EQ(engine->pairing_window()->id(), 2u);
    EXPECT_EQ(describe(engine->cancel_pairing_window()), Lines{"PairingWindowClosed(cancelled)"});
    EXPECT_TRUE(engine->cancel_pairing_window().empty());
    EXPECT_EQ(engine->open_pairing_window(now).id(), 3u);
    EXPECT_NE(std::string(engine->pairing_window()->code()), code2);
}

TEST_F(Handshake, TimeBeforeTheStartCountsAsZero) {
    make();
    // Times before the start give 0, and 1999 ns truncates to 1 microsecond.
    EXPECT_EQ(engine->micros_since_start(t0 - 1h), 0);
    EXPECT_EQ(engine->micros_since_start(t0), 0);
    EXPECT_EQ(engine->micros_since_start(t0 + 1999ns), 1);
    EXPECT_EQ(engine->micros_since_start(t0 + 3s), 3'000'000);
    EXPECT_EQ(engine->micros_since_start(Instant::max()),
              (Instant::max() - t0).count() / 1000);
    Engine early(test_config(), {}, Instant::max());
    // Starting at the latest instant and asking about the earliest still gives 0.
    EXPECT_EQ(early.micros_since_start(Instant::min()), 0);
    Engine late(test_config(), {}, Instant::min());
    // The whole span from the earliest to the latest instant is expected as UINT64_MAX / 1000,
    // that is 18446744073709551 microseconds, not a wrapped or negative value.
    EXPECT_EQ(late.micros_since_start(Instant::max()), static_cast<std::int64_t>(UINT64_MAX / 1000));
}

}  // namespace
}  // namespace quillory::engine::testing
