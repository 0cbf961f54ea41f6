#pragma once
// The connection engine: the sans-I/O core of the PC side of the link
// protocol. It owns the paired devices, every open connection with its
// handshake or session, and the pairing window, and turns each input (a
// frame, a datagram, a closed socket, a clock tick, a user request) into an
// ordered list of outputs that its owner carries out before calling again.
//
// It never touches a socket or the clock: every operation that needs the
// time takes `now`, and `now` may be earlier than a previous call's or than
// the start instant. Times exchanged with devices and reported in events are
// microseconds since the start instant. Randomness (nonces, ephemeral keys,
// session ids, pairing secrets) comes from quillory::random::fill.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillory/core/secret.hpp"
#include "quillory/engine/latency.hpp"
#include "quillory/engine/pairing_window.hpp"
#include "quillory/engine/pen_command.hpp"
#include "quillory/engine/socket_addr.hpp"
#include "quillory/protocol/message.hpp"

namespace quillory::engine {

using Instant = std::chrono::steady_clock::time_point;
using ConnectionId = std::uint64_t;
using pairing_window::PairingWindow;
using pairing_window::PairingWindowCloseReason;

inline constexpr std::chrono::seconds handshake_timeout{5};
inline constexpr std::chrono::seconds ping_interval{1};
inline constexpr std::size_t pending_ping_capacity = 8;

enum class Transport : std::uint8_t { Wifi, Usb };
std::string_view to_string(Transport transport);  // "Wifi", "Usb"

// A paired device. Its key is wiped whenever this value (or a copy) is released.
struct PairedPhone {
    std::string name;
    PhoneId id{};
    Secret<32> key;
};

struct EngineConfig {
    std::string pc_name;  // sent in every HelloAck
    std::string os;       // sent in every HelloAck
    PcId pc_id{};
    std::optional<std::uint16_t> udp_port;  // absent: no pen datagrams
    bool loopback_is_wifi = false;          // the service always leaves it false
};

enum class CloseKind : std::uint8_t {
    HandshakeTimeout,
    Refused,
    HandshakeFailed,
    HelloRejected,
    ProtocolError,
    PeerBye,
    ConnectionLost,
    Replaced,
    Forgotten,
    Shutdown,
};

// Why a connection or session ended. Never on the wire or in a file.
struct CloseReason {
    CloseKind kind = CloseKind::ConnectionLost;
    // Meaningful only for Refused.
    protocol::HandshakeStatus status = protocol::HandshakeStatus::Ok;

    constexpr CloseReason(CloseKind k) : kind(k) {}  // NOLINT: implicit on purpose
    static constexpr CloseReason refused(protocol::HandshakeStatus s) {
        CloseReason r(CloseKind::Refused);
        r.status = s;
        return r;
    }
    friend bool operator==(const CloseReason&, const CloseReason&) = default;
};
// The variant's name for logs: "PeerBye", "Refused(WrongPc)", …
std::string to_string(CloseReason reason);

// ---- events for the service ----

struct SessionStarted {
    std::string device_name;
    PhoneId phone_id{};
    SessionId session_id = 0;
    Transport transport = Transport::Wifi;
};
struct SessionEnded {
    SessionId session_id = 0;
    PhoneId phone_id{};
    CloseReason reason;
};
struct PhonePaired {
    PairedPhone phone;
};
struct PairingSecretRotated {};
struct PairingWindowClosed {
    PairingWindowCloseReason reason;
};
struct PenSettingsReceived {
    SessionId session_id = 0;
    protocol::PenConfig pen;
};
struct RoundTrip {
    SessionId session_id = 0;
    std::int64_t rtt_us = 0;
    std::int64_t clock_offset_us = 0;
};

using EngineEvent = std::variant<SessionStarted, SessionEnded, PhonePaired, PairingSecretRotated, PairingWindowClosed,
                                 PenSettingsReceived, RoundTrip>;

// ---- outputs for the owner ----

// Pass the event to the service.
struct Event {
    EngineEvent event;
};
// Write one frame (sealed where the protocol requires it) to the connection.
struct SendFrame {
    ConnectionId connection = 0;
    std::vector<std::uint8_t> bytes;
};
// Close the connection's socket; the engine has already forgotten it.
struct CloseConnection {
    ConnectionId connection = 0;
    CloseReason reason;
};
// Hand the command to the injector thread.
struct Inject {
    PenCommand command;
};

using EngineOutput = std::variant<Event, SendFrame, CloseConnection, Inject>;
using Outputs = std::vector<EngineOutput>;

class Engine {
public:
    // Later entries with the same id replace earlier ones; the list's order
    // is the pairing order that phones() keeps.
    Engine(EngineConfig config, std::vector<PairedPhone> phones, Instant start);
    ~Engine();
    Engine(Engine&&) noexcept;
    Engine& operator=(Engine&&) noexcept;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- network input ----

    // Registers an accepted TCP connection, handshake due within 5 s. Outputs
    // are empty unless the id was still in use: that connection is first
    // closed as lost (session ended, no CloseConnection for the shared id).
    Outputs add_connection(ConnectionId id, const net::SocketAddr& peer, Instant now);
    // One complete frame read from the connection's stream.
    Outputs handle_frame(ConnectionId id, std::span<const std::uint8_t> frame, Instant now);
    // One UDP datagram. Never sends, reports or closes anything.
    Outputs handle_datagram(std::span<const std::uint8_t> datagram, const net::SocketAddr& from, Instant now);
    // Forgets the connection. The owner passes ConnectionLost and notify false
    // when a socket closed; notify true adds a CloseConnection output.
    Outputs close_connection(ConnectionId id, CloseReason reason, bool notify);

    // ---- timers ----

    // Window expiry, handshake timeouts, pings. Early or repeated calls are harmless.
    Outputs tick(Instant now);
    // When tick next has work; absent when there is none.
    std::optional<Instant> next_deadline() const;
    // Closes every connection with Shutdown (a Bye to each established one).
    Outputs close_all();

    // ---- user requests ----

    // Opens a new pairing window under the next id; an open one is replaced
    // and wiped without an event.
    const PairingWindow& open_pairing_window(Instant now);
    const PairingWindow* pairing_window() const { return window_ ? &*window_ : nullptr; }
    // Wipes the open window and reports it closed as Cancelled; empty when none was open.
    Outputs cancel_pairing_window();

    // In the order they were paired.
    const std::vector<PairedPhone>& phones() const { return phones_; }
    // Removes the device (wiping its key) and closes its connections with Forgotten.
    Outputs forget_phone(const PhoneId& id);
    // False, changing nothing, when the device is not paired.
    bool rename_phone(const PhoneId& id, std::string name);

    std::optional<latency::LatencyStats> latency_stats(SessionId session) const;
    std::optional<SessionId> active_session() const { return active_session_; }
    // The active session's id with its figures, for the server's latency request.
    std::optional<std::pair<SessionId, latency::LatencyStats>> active_latency() const;

    // ---- queries ----

    // Connections past their HandshakeInit whose device is `id`, in id order.
    std::vector<ConnectionId> connections_of_phone(const PhoneId& id) const;
    // Whole microseconds from the start instant; 0 before it, saturating.
    std::int64_t micros_since_start(Instant now) const;
    const EngineConfig& config() const { return config_; }
    std::size_t connection_count() const;
    bool has_connection(ConnectionId id) const;
    std::optional<Transport> transport_of(ConnectionId id) const;

    // Defined in engine.cpp.
    struct ConnectionState;
    struct Session;

private:
    void close(ConnectionId id, CloseReason reason, bool notify, Outputs& out);

    void on_init(ConnectionId id, ConnectionState& conn, std::span<const std::uint8_t> frame, Instant now, Outputs& out,
                 std::optional<CloseReason>& close_with);
    void on_finish(ConnectionId id, ConnectionState& conn, std::span<const std::uint8_t> frame, Outputs& out,
                   std::optional<CloseReason>& close_with);
    void on_first_record(ConnectionId id, ConnectionState& conn, std::span<const std::uint8_t> frame, Instant now,
                         Outputs& out, std::optional<CloseReason>& close_with);
    void on_record(ConnectionId id, ConnectionState& conn, std::span<const std::uint8_t> frame, Instant now,
                   Outputs& out, std::optional<CloseReason>& close_with);

    void accept_pen_batch(Session& s, protocol::PenBatch& batch, Instant now, Outputs& out);
    void accept_pong(Session& s, const protocol::Pong& pong, Instant now, Outputs& out);

    SessionId draw_session_id() const;
    void store_phone(PairedPhone phone);
    PairedPhone* find_phone(const PhoneId& id);

    EngineConfig config_;
    std::optional<PairingWindow> window_;
    std::uint64_t next_window_id_ = 1;
    std::optional<SessionId> active_session_;
    Instant start_;
    std::vector<PairedPhone> phones_;
    // Ordered maps: operations that visit every connection do so in id order,
    // so runs replay exactly.
    std::map<ConnectionId, std::unique_ptr<ConnectionState>> connections_;
    std::map<SessionId, ConnectionId> sessions_;
    // Reused for every opened record on the hot path.
    std::vector<std::uint8_t> plaintext_;
};

}  // namespace quillory::engine
