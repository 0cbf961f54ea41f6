#pragma once
// The link protocol's messages as plain values: the identifiers, the JSON
// message records, the fixed binary messages and the `Message` variant that
// one frame decodes to (codec.hpp), plus `WireError`, why a frame, record or
// handshake step was rejected.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillory {

// 16-byte identifiers of this PC and of a mobile device, carried as they are.
using PcId = std::array<std::uint8_t, 16>;
using PhoneId = std::array<std::uint8_t, 16>;
// Random, non-zero and unique among open sessions; 0 marks the HelloAck record.
using SessionId = std::uint32_t;

}  // namespace quillory

namespace quillory::protocol {

inline constexpr std::uint8_t protocol_version = 2;
inline constexpr std::size_t frame_header_size = 4;
inline constexpr std::size_t max_pen_samples = 96;
inline constexpr std::size_t pen_sample_size = 12;
inline constexpr std::size_t pen_batch_header_size = 18;  // frame header + seq + time + count
inline constexpr std::size_t handshake_init_size = 134;
inline constexpr std::size_t handshake_reply_size = 150;
inline constexpr std::size_t handshake_finish_size = 36;
inline constexpr std::size_t record_header_size = 16;  // frame header + session id + counter
inline constexpr std::size_t record_tag_size = 16;
// A record is this much longer than the frame it carries.
inline constexpr std::size_t record_overhead = record_header_size + record_tag_size;

// The type byte of every known frame.
enum class MessageType : std::uint8_t {
    Hello = 1,
    HelloAck = 2,
    HandshakeInit = 3,
    HandshakeReply = 4,
    HandshakeFinish = 5,
    PenBatch = 16,
    Action = 32,
    Scroll = 33,
    Zoom = 34,
    Config = 48,
    Ping = 64,
    Pong = 65,
    Record = 80,
    Bye = 127,
};

// The mode byte of a HandshakeInit.
enum class HandshakeMode : std::uint8_t { Connect = 0, Pair = 1 };
// The status byte of a HandshakeReply.
enum class HandshakeStatus : std::uint8_t { Ok = 0, UnknownPhone = 1, NotPairing = 2, WrongPc = 3 };

// The `formFactor` of a Hello; any other text reads as Unknown.
enum class FormFactor : std::uint8_t { Phone, Tablet, Unknown };

using Nonce = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 65>;  // uncompressed SEC 1 P-256 point
using Proof = std::array<std::uint8_t, 32>;

// ---- nested JSON objects ----

// The device's drawing area.
struct ActiveArea {
    std::uint32_t width_px = 0;
    std::uint32_t height_px = 0;
    float width_mm = 0;
    float height_mm = 0;
    bool operator==(const ActiveArea&) const = default;
};

// What the device's pen reports.
struct Capabilities {
    bool pressure = false;
    bool tilt = false;
    bool hover = false;
    bool barrel_button = false;
    bool eraser = false;
    bool operator==(const Capabilities&) const = default;
};

// Edges of the used part of the drawing area, as fractions.
struct Crop {
    float left = 0;
    float top = 0;
    float right = 1;
    float bottom = 1;
    bool operator==(const Crop&) const = default;
};

struct PressureCurve {
    float x1 = 0.25f;
    float y1 = 0.25f;
    float x2 = 0.75f;
    float y2 = 0.75f;
    float max_input = 1;
    bool operator==(const PressureCurve&) const = default;
};

// The device's pen settings; every member optional.
struct PenConfig {
    std::optional<std::int32_t> rotation;
    std::optional<Crop> crop;
    std::optional<PressureCurve> pressure_curve;
    std::optional<float> smoothing;
    std::optional<std::string> fingers;
    std::optional<float> trackpad_speed;
    bool operator==(const PenConfig&) const = default;
};

// ---- JSON messages ----

struct Hello {
    std::uint32_t protocol = 2;
    std::string device_name;
    std::string model;
    FormFactor form_factor = FormFactor::Unknown;
    ActiveArea area;
    Capabilities caps;
    bool operator==(const Hello&) const = default;
};

struct HelloAck {
    std::uint32_t protocol = 2;
    bool accepted = false;
    std::optional<std::string> reason;
    std::string pc_name;
    std::string os;
    std::optional<std::uint16_t> udp_port;
    SessionId session_id = 0;
    bool operator==(const HelloAck&) const = default;
};

struct Bye {
    std::string reason;
    bool operator==(const Bye&) const = default;
};

struct Config {
    std::optional<PenConfig> pen;
    std::optional<ActiveArea> area;
    bool operator==(const Config&) const = default;
};

// A trackpad shortcut or button; ids and states are free text on the wire.
struct Action {
    std::string id;
    std::string state = "tap";
    bool operator==(const Action&) const = default;
};

struct Scroll {
    double dx = 0;
    double dy = 0;
    bool operator==(const Scroll&) const = default;
};

struct Zoom {
    double factor = 1;
    bool operator==(const Zoom&) const = default;
};

// ---- handshake ----

struct HandshakeInit {
    HandshakeMode mode = HandshakeMode::Connect;
    PhoneId phone_id{};
    PcId pc_id{};  // the PC id the device expects
    Nonce nonce{};
    PublicKey public_key{};
    bool operator==(const HandshakeInit&) const = default;
};

struct HandshakeReply {
    HandshakeStatus status = HandshakeStatus::Ok;
    PcId pc_id{};
    Nonce nonce{};
    PublicKey public_key{};
    Proof proof{};
    bool operator==(const HandshakeReply&) const = default;
};

struct HandshakeFinish {
    Proof proof{};
    bool operator==(const HandshakeFinish&) const = default;
};

// ---- pen data, pings, records ----

struct PenSample {
    // Bits of `flags`; bits 4 to 7 carry nothing.
    static constexpr std::uint8_t in_range = 1 << 0;  // hovering or touching
    static constexpr std::uint8_t tip = 1 << 1;       // tip contact
    static constexpr std::uint8_t barrel = 1 << 2;    // barrel button pressed
    static constexpr std::uint8_t eraser = 1 << 3;    // eraser end

    std::uint16_t dt = 0;  // microseconds after the batch's time
    std::uint16_t x = 0;   // 0 left .. 65535 right of the active area
    std::uint16_t y = 0;   // 0 top .. 65535 bottom
    std::uint16_t pressure = 0;
    std::int8_t tilt_x = 0;  // degrees
    std::int8_t tilt_y = 0;
    std::uint8_t flags = 0;
    bool operator==(const PenSample&) const = default;
};

struct PenBatch {
    std::uint32_t seq = 0;
    std::uint64_t time = 0;  // device clock, microseconds
    std::vector<PenSample> samples;  // at most 96
    bool operator==(const PenBatch&) const = default;
};

struct Ping {
    std::uint32_t seq = 0;
    std::uint64_t time = 0;  // sender's clock, microseconds
    bool operator==(const Ping&) const = default;
};

struct Pong {
    std::uint32_t seq = 0;
    std::uint64_t ping_time = 0;
    std::uint64_t receive_time = 0;
    std::uint64_t send_time = 0;
    bool operator==(const Pong&) const = default;
};

// An encrypted record: the sealed payload is ciphertext followed by the tag.
struct Record {
    SessionId session_id = 0;
    std::uint64_t counter = 0;
    std::vector<std::uint8_t> sealed;
    bool operator==(const Record&) const = default;
};

// A frame of a type this program does not know; not an error.
struct Unknown {
    std::uint8_t type = 0;
    bool operator==(const Unknown&) const = default;
};

using Message = std::variant<Hello, HelloAck, HandshakeInit, HandshakeReply, HandshakeFinish, PenBatch, Action, Scroll,
                             Zoom, Config, Ping, Pong, Record, Bye, Unknown>;

// The type byte a message is framed with.
std::uint8_t type_byte(const Message& message);

// ---- errors ----

enum class WireErrorKind : std::uint8_t {
    FrameTooShort = 0,
    BadMagic = 1,
    BadVersion = 2,
    Truncated = 3,
    TrailingBytes = 4,
    BadJson = 5,
    BadEnum = 6,
    TooManySamples = 7,
    UnexpectedMessage = 8,
    DecryptFailed = 9,
    AuthFailed = 10,
    CounterExhausted = 11,
};

// Why a frame, record or handshake step was rejected. Only the fields a kind
// names are set; callers do not tell the kinds apart and there is no text form.
struct WireError {
    WireErrorKind kind = WireErrorKind::FrameTooShort;
    std::optional<std::uint8_t> type;
    std::optional<std::uint64_t> number;
    bool operator==(const WireError&) const = default;
};

}  // namespace quillory::protocol
