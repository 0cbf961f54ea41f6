#pragma once
// A simulated mobile device speaking the link protocol, for tests of the
// engine, the server and whole runs. It performs all of its cryptography
// with direct OpenSSL calls and builds the frames it sends byte by byte (JSON
// bodies through nlohmann-json); it shares no crypto, handshake or record code
// with the PC side. It owns no sockets: frames go in and out as byte vectors.
//
// A session, step by step:
//
//   simdevice::Device phone({.seed = 7});                  // deterministic
//   auto init = phone.pair_with_code("ABCD-EFGH-JKMN");   // or pair_with_secret / pair_with_uri / connect
//   ... send `init` to the PC, get its HandshakeReply `reply` ...
//   auto r = phone.on_frame(reply);                      // checks the PC's proof, derives keys
//   ... send r->send[0] (the HandshakeFinish) ...
//   auto hello = phone.seal(phone.hello());               // first record: counter 0
//   ... the PC answers with a sealed HelloAck ...
//   auto ack = phone.on_frame(ack_bytes);                 // ack->message holds the HelloAck;
//                                                         // the session id is remembered
//   auto rec = phone.seal(phone.pen_batch(samples));      // TCP record
//   auto dg  = phone.seal_datagram(phone.pen_batch(...)); // UDP datagram
//
// On TCP every frame travels after a 16-bit little-endian length:
// stream_frame() adds it, StreamSplitter takes a byte stream apart.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillory/core/error.hpp"
#include "quillory/protocol/message.hpp"

namespace quillory::simdevice {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

struct DeviceOptions {
    PhoneId phone_id{0x51, 0x55, 0x49, 0x4c, 0x4c, 0x4f, 0x52, 0x59, 0x2d, 0x50, 0x48, 0x4f, 0x4e, 0x45, 0x00, 0x01};
    std::string device_name = "Sim Tablet";
    std::string model = "SIM-T1";
    protocol::FormFactor form_factor = protocol::FormFactor::Tablet;
    protocol::ActiveArea area{.width_px = 2560, .height_px = 1600, .width_mm = 250.5f, .height_mm = 156.5f};
    protocol::Capabilities caps{.pressure = true, .tilt = true, .hover = true, .barrel_button = true, .eraser = false};
    // With a seed the device's nonces and ephemeral keys come from its own
    // seeded generator (runs replay byte for byte); without, from OpenSSL's.
    std::optional<std::uint64_t> seed;
    // Send the HandshakeFinish even when the PC's proof does not verify
    // (its proof is then made with the device's own, wrong key): to test the
    // PC's rejection of a wrong code.
    bool ignore_pc_proof = false;
};

// What the device made of one frame from the PC.
struct FrameResult {
    std::vector<Bytes> send;                       // frames to send back (the HandshakeFinish)
    std::optional<protocol::Message> message;      // the message of an opened record
    std::optional<protocol::HandshakeStatus> refused;  // a refusing HandshakeReply's status
};

// The fields of a pairing URI, read independently of the PC's writer.
struct PairingUri {
    PcId pc_id{};
    Key secret{};
    std::uint16_t port = 0;
    std::vector<std::string> hosts;  // percent-decoded
    std::string name;                // percent-decoded, empty when absent
};
Result<PairingUri> parse_pairing_uri(std::string_view uri);

class Device {
public:
    enum class State { Idle, AwaitingReply, Established, Failed };

    explicit Device(DeviceOptions options = {});
    ~Device();
    Device(Device&&) noexcept;
    Device& operator=(Device&&) noexcept;

    // ---- starting a handshake: each returns the HandshakeInit frame ----

    // Pairing with the code typed by the user ("ABCDEFGHJKMN" or with dashes):
    // the expected PC id is all zero.
    Bytes pair_with_code(std::string_view code);
    // Pairing with the QR code's 32-byte secret and PC id.
    Bytes pair_with_secret(const PcId& pc_id, std::span<const std::uint8_t, 32> secret);
    // Pairing from a scanned pairing URI (fails on a malformed URI).
    Result<Bytes> pair_with_uri(std::string_view uri);
    // Connecting as a paired device with its stored key; `pc_id` may be all zero.
    Bytes connect(const PcId& pc_id, std::span<const std::uint8_t, 32> device_key);
    // A HandshakeInit with explicit fields (mode byte, ids, key) for refusal tests.
    Bytes custom_init(protocol::HandshakeMode mode, const PcId& pc_id, std::span<const std::uint8_t, 32> auth_key);

    // ---- frames from the PC ----

    // In AwaitingReply: a HandshakeReply; verifies the PC's proof, derives the
    // keys and returns the HandshakeFinish to send (state Established). A
    // refusal fills `refused` (state Failed).
    // In Established: a Record on the stream; it must carry the next counter
    // and verify; its plaintext is decoded into `message`. A HelloAck's session
    // id becomes the id of later records.
    // Any failure is an error and moves the device to Failed.
    Result<FrameResult> on_frame(std::span<const std::uint8_t> frame);

    // ---- sending (Established only) ----

    // The message as a complete Record frame on the stream (channel 0).
    // Supported: Hello, Config, Action, Scroll, Zoom, Bye, PenBatch, Ping, Pong.
    Bytes seal(const protocol::Message& message);
    // The same on the datagram channel (1), for UDP.
    Bytes seal_datagram(const protocol::Message& message);
    // Any plaintext (e.g. a frame of an unknown type) as a stream or datagram record.
    Bytes seal_raw(std::span<const std::uint8_t> plaintext, bool datagram = false);

    // The frame bytes of a message, built by the device itself.
    static Bytes frame(const protocol::Message& message);

    // ---- message builders ----
    protocol::Hello hello() const;
    static protocol::PenBatch pen_batch(std::uint32_t seq, std::uint64_t time, std::vector<protocol::PenSample> samples);
    static protocol::Pong pong_for(const protocol::Ping& ping, std::uint64_t receive_time, std::uint64_t send_time);

    // ---- state ----
    State state() const { return state_; }
    const PhoneId& phone_id() const { return options_.phone_id; }
    // The PC id from the reply (after on_frame of an Ok reply).
    const PcId& pc_id() const { return pc_id_; }
    // The device key made by a pairing handshake (after the reply verified).
    std::optional<Key> pairing_key() const { return pairing_key_; }
    // The session id from an accepted HelloAck (0 before).
    SessionId session_id() const { return session_id_; }
    void set_session_id(SessionId id) { session_id_ = id; }
    std::uint64_t next_stream_counter() const { return send_stream_; }
    std::uint64_t next_datagram_counter() const { return send_datagram_; }
    void set_stream_counter(std::uint64_t counter) { send_stream_ = counter; }
    void set_datagram_counter(std::uint64_t counter) { send_datagram_ = counter; }

private:
    Bytes start(protocol::HandshakeMode mode, const PcId& expected_pc, const Key& auth_key);
    void random_bytes(std::span<std::uint8_t> out);
    Result<FrameResult> on_reply(std::span<const std::uint8_t> frame);
    Result<FrameResult> on_record(std::span<const std::uint8_t> frame);
    Bytes seal_on(std::uint8_t channel, std::span<const std::uint8_t> plaintext);

    DeviceOptions options_;
    State state_ = State::Idle;
    std::uint64_t rng_state_ = 0;
    protocol::HandshakeMode mode_ = protocol::HandshakeMode::Connect;
    Key auth_key_{};
    Key scalar_{};
    Bytes init_frame_;
    PcId pc_id_{};
    std::optional<Key> pairing_key_;
    Key send_key_{};     // device to PC
    Key receive_key_{};  // PC to device
    SessionId session_id_ = 0;
    std::uint64_t send_stream_ = 0;
    std::uint64_t send_datagram_ = 0;
    std::uint64_t receive_stream_ = 0;
};

// A frame with its 16-bit little-endian length in front, for a TCP stream.
Bytes stream_frame(std::span<const std::uint8_t> frame);

// Takes a TCP byte stream apart into frames.
class StreamSplitter {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // The next complete frame, if one has arrived.
    std::optional<Bytes> next();

private:
    std::deque<std::uint8_t> buffer_;
};

}  // namespace quillory::simdevice
