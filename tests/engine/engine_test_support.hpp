/*
 * Builds engine tests from a seeded random source, a fixed start time and PC id, and simulated
 * devices that play the phone's side of the protocol. EngineFixture owns an optional Engine made
 * by make(); its handshake helpers register a Link's connection, give the engine the device's init
 * frame, hand the engine's single reply back to the device, pass the device's finish to the engine
 * and then its sealed Hello, and keep each step's Outputs. describe turns outputs into short
 * strings such as "Send(1)" or "Close(5,HandshakeFailed)", so a test can compare an exact order as
 * one vector, while frames_to, events_of and commands_of pick a single kind out of an output list.
 */
#pragma once
// Shared pieces of the engine tests: a deterministic engine, simulated
// devices (their own OpenSSL calls, seeded), and a compact text form of the
// engine's outputs so that exact output orders read as one list.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "quillory/core/random.hpp"
#include "quillory/engine/engine.hpp"
#include "quillory/simdevice/device.hpp"

namespace quillory::engine::testing {

using namespace std::chrono_literals;
using simdevice::Bytes;
using simdevice::Device;
using simdevice::DeviceOptions;

// Set 100000 s after Instant{}, so tests can go an hour before the start and stay above Instant{}.
inline const Instant t0 = Instant{} + 100'000s;
inline const PcId pc_id{0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAF};
inline const net::SocketAddr wifi_peer = net::SocketAddr::v4({192, 168, 1, 50}, 50000);
// A loopback peer: by default the engine treats it as USB and offers no UDP port.
inline const net::SocketAddr usb_peer = net::SocketAddr::v4({127, 0, 0, 1}, 40000);
inline constexpr std::uint16_t udp_port = 47101;

// Passing nullopt makes an engine without a UDP port, so no HelloAck can offer one.
inline EngineConfig test_config(std::optional<std::uint16_t> udp = udp_port) {
    EngineConfig c;
    c.pc_name = "Test PC";
    c.os = "Linux";
    c.pc_id = pc_id;
    c.udp_port = udp;
    return c;
}

// The last byte of phone_id is set to n and the seed to 1000 + n, so device_options(3) seeds 1003.
// The same n always gives the same phone id, which the replacement tests rely on when they build a
// second Device for one phone.
inline DeviceOptions device_options(std::uint8_t n, std::string name = "Sim Tablet") {
    DeviceOptions o;
    o.phone_id[15] = n;
    o.device_name = std::move(name);
    o.seed = 1000 + n;
    return o;
}

// Gathers the lambdas' call operators into one overload set for std::visit.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

inline std::string describe(const EngineEvent& e) {
    return std::visit(
        overloaded{
            [](const SessionStarted& s) {
                return fmt::format("SessionStarted({},{})", s.device_name, to_string(s.transport));
            },
            [](const SessionEnded& s) { return fmt::format("SessionEnded({})", to_string(s.reason)); },
            [](const PhonePaired& p) { return fmt::format("PhonePaired({})", p.phone.name); },
            [](const PairingSecretRotated&) { return std::string("PairingSecretRotated"); },
            [](const PairingWindowClosed& w) {
                // Appends ":" and the device name only when the reason carries one:
                // "PairingWindowClosed(paired:Sim Tablet)" or "PairingWindowClosed(expired)".
                return fmt::format("PairingWindowClosed({}{})", pairing_window::to_string(w.reason.kind),
                                   w.reason.device_name.empty() ? "" : ":" + w.reason.device_name);
            },
            [](const PenSettingsReceived&) { return std::string("PenSettingsReceived"); },
            [](const RoundTrip&) { return std::string("RoundTrip"); },
        },
        e);
}

inline std::string describe(const PenCommand& c) {
    return std::visit(overloaded{
                          [](const PenCommand::SessionStart&) { return std::string("SessionStart"); },
                          [](const PenCommand::PenBatch& b) { return fmt::format("PenBatch({})", b.seq); },
                          [](const PenCommand::AreaUpdate&) { return std::string("AreaUpdate"); },
                          [](const PenCommand::Gesture&) { return std::string("Gesture"); },
                          [](const PenCommand::SessionEnd&) { return std::string("SessionEnd"); },
                      },
                      c.value);
}

// An Inject becomes "Inject:" plus its command's own text, for example "Inject:SessionStart".
inline std::string describe(const EngineOutput& o) {
    return std::visit(overloaded{
                          [](const Event& e) { return describe(e.event); },
                          [](const SendFrame& f) { return fmt::format("Send({})", f.connection); },
                          [](const CloseConnection& c) {
                              return fmt::format("Close({},{})", c.connection, to_string(c.reason));
                          },
                          [](const Inject& i) { return "Inject:" + describe(i.command); },
                      },
                      o);
}

inline std::vector<std::string> describe(const Outputs& outs) {
    std::vector<std::string> v;
    for (const auto& o : outs) v.push_back(describe(o));
    return v;
}

using Lines = std::vector<std::string>;

// The frames the engine sent to one connection.
inline std::vector<Bytes> frames_to(const Outputs& outs, ConnectionId id) {
    // Keeps the frames in output order, which deliver and the handshake helpers rely on.
    std::vector<Bytes> v;
    for (const auto& o : outs)
        if (const auto* f = std::get_if<SendFrame>(&o); f && f->connection == id) v.push_back(f->bytes);
    return v;
}

template <class T>
std::vector<T> events_of(const Outputs& outs) {
    std::vector<T> v;
    for (const auto& o : outs)
        if (const auto* e = std::get_if<Event>(&o))
            if (const auto* t = std::get_if<T>(&e->event)) v.push_back(*t);
    return v;
}

template <class T>
std::vector<T> commands_of(const Outputs& outs) {
    std::vector<T> v;
    for (const auto& o : outs)
        if (const auto* i = std::get_if<Inject>(&o))
            if (const auto* t = std::get_if<T>(&i->command.value)) v.push_back(*t);
    return v;
}

// One simulated device on one connection.
struct Link {
    // Must match the ConnectionId the engine is given; peer defaults to wifi_peer, so the
    // transport is Wifi unless a test overrides it.
    ConnectionId id = 0;
    Device device;
    net::SocketAddr peer = wifi_peer;
};

// Hands every frame the engine sent to this link to its device, in order,
// and returns the messages the device opened.
inline std::vector<protocol::Message> deliver(Link& link, const Outputs& outs) {
    std::vector<protocol::Message> messages;
    for (const auto& frame : frames_to(outs, link.id)) {
        // Frames the device rejects, or that open no message, are dropped without notice.
        auto r = link.device.on_frame(frame);
        if (r && r->message) messages.push_back(*r->message);
    }
    return messages;
}

// The outputs of each step of a handshake driven by a device.
struct Steps {
    // Each stays empty when the handshake stopped before that step.
    Outputs init, finish, hello;
    std::optional<protocol::HelloAck> ack;
    // Set when the device reads the engine's reply as a refusal, in which case nothing after init
    // is run.
    std::optional<protocol::HandshakeStatus> refused;
};

class EngineFixture : public ::testing::Test {
protected:
    // Installs a generator seeded with 4242 for the fixture's lifetime, so the engine's random
    // codes and secrets repeat from run to run.
    random::ScopedSource rng_{random::seeded(4242)};
    Instant now = t0;
    std::optional<Engine> engine;

    // emplace replaces any previous engine, so a loop can make a fresh one for each case; the
    // engine always starts at t0.
    void make(std::vector<PairedPhone> phones = {}, EngineConfig config = test_config()) {
        engine.emplace(std::move(config), std::move(phones), t0);
    }

    // Registers the link's connection and runs the handshake from `init`
    // as far as it goes, the Hello included.
    Steps handshake(Link& link, const Bytes& init) {
        Steps s;
        // A new connection id must produce no outputs.
        EXPECT_TRUE(engine->add_connection(link.id, link.peer, now).empty());
        s.init = engine->handle_frame(link.id, init, now);
        auto replies = frames_to(s.init, link.id);
        // Anything other than exactly one reply frame ends the handshake after init.
        if (replies.size() != 1) return s;
        auto r = link.device.on_frame(replies[0]);
        if (!r) return s;
        if (r->refused) {
            s.refused = r->refused;
            return s;
        }
        // The device had nothing to send back, so there is no finish.
        if (r->send.empty()) return s;
        s.finish = engine->handle_frame(link.id, r->send[0], now);
        // If the finish closed the connection, no Hello is sent.
        if (!engine->has_connection(link.id)) return s;
        // The device seals its own Hello; the HelloAck, if any, is read back from the engine's
        // replies.
        s.hello = engine->handle_frame(link.id, link.device.seal(link.device.hello()), now);
        for (auto& m : deliver(link, s.hello))
            if (auto* ack = std::get_if<protocol::HelloAck>(&m)) s.ack = *ack;
        return s;
    }

    // Registers the link's connection at `at` and runs the handshake from
    // `init` through the device's finish, stopping before the Hello; the
    // engine's outputs for the finish.
    Outputs handshake_until_hello(Link& link, const Bytes& init, Instant at) {
        // Unlike handshake, nothing is checked along the way; reply.at(0) throws if the engine
        // sent no reply.
        engine->add_connection(link.id, link.peer, at);
        auto reply = frames_to(engine->handle_frame(link.id, init, at), link.id);
        auto fin = link.device.on_frame(reply.at(0));
        if (!fin) {
            ADD_FAILURE() << "the device did not take the engine's reply";
            return {};
        }
        return engine->handle_frame(link.id, fin->send.at(0), at);
    }

    // Needs an open pairing window, since it dereferences pairing_window().
    Bytes code_init(Link& link) { return link.device.pair_with_code(engine->pairing_window()->code()); }
    Bytes secret_init(Link& link) {
        return link.device.pair_with_secret(pc_id, engine->pairing_window()->secret().span());
    }

    // Pairs the link's device by typed code; returns the session id.
    SessionId pair(Link& link) {
        // Opens a window only when none is open, so several devices can pair through one window.
        if (!engine->pairing_window()) engine->open_pairing_window(now);
        auto s = handshake(link, code_init(link));
        EXPECT_TRUE(s.ack && s.ack->accepted);
        // 0 stands for "no session" when no HelloAck arrived.
        return s.ack ? s.ack->session_id : 0;
    }

    // Connects a paired device with its stored key; returns the session id.
    SessionId connect(Link& link, const simdevice::Key& key) {
        auto s = handshake(link, link.device.connect(pc_id, key));
        EXPECT_TRUE(s.ack && s.ack->accepted);
        return s.ack ? s.ack->session_id : 0;
    }

    static PairedPhone paired(const Device& device, const simdevice::Key& key, std::string name = "Stored") {
        // The key's 32 bytes become the stored phone's secret.
        return PairedPhone{std::move(name), device.phone_id(), Secret<32>(std::span<const std::uint8_t, 32>(key))};
    }
};

inline simdevice::Key key_of(std::uint8_t n) {
    simdevice::Key k{};
    // Byte i is n * 31 + i kept to 8 bits: key_of(2) begins 62, 63, 64, and key_of(10) begins 310
    // mod 256 = 54.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n * 31 + i);
    return k;
}

inline protocol::PenSample sample(std::uint16_t x, std::uint8_t flags = protocol::PenSample::in_range,
                                  std::uint16_t dt = 0) {
    protocol::PenSample s;
    s.dt = dt;
    s.x = x;
    // y is half of x, for example x = 1000 gives y = 500, and pressure is always 1000.
    s.y = static_cast<std::uint16_t>(x / 2);
    s.pressure = 1000;
    s.flags = flags;
    return s;
}

}  // namespace quillory::engine::testing
