/*
 * Runs every device connection through four phases held in a variant: waiting for a HandshakeInit,
 * waiting for the handshake finish, waiting for the first sealed Hello, then an established
 * session. Each public call receives the current time and returns an Outputs list of frames to
 * send, events, pen commands for the injector and connections to close; the engine keeps no clock
 * and does no I/O. Connections are keyed by ConnectionId, and sessions_ maps a session id back to
 * its connection, which lets UDP datagrams be routed. Only the newest accepted session is active,
 * and only its pen batches, gestures and area changes become Inject commands.
 */
#include "quillory/engine/engine.hpp"

#include <algorithm>
#include <limits>

#include "quillory/core/random.hpp"
#include "quillory/protocol/codec.hpp"
#include "quillory/protocol/crypto.hpp"
#include "quillory/protocol/handshake.hpp"
#include "quillory/protocol/record.hpp"

namespace quillory::engine {

using protocol::HandshakeMode;
using protocol::HandshakeStatus;
using protocol::Message;

namespace {

// Sent in a rejecting HelloAck when the Hello's protocol differs from protocol::protocol_version.
constexpr std::string_view unsupported_protocol_text = "unsupported protocol version";
// Sent in a rejecting HelloAck when a Pair session's pairing window has closed or been replaced
// since its handshake was verified.
constexpr std::string_view window_closed_text = "pairing window closed, pair again";

// Saturates instead of overflowing for absurd instants handed in by a caller.
Instant later(Instant t, std::chrono::nanoseconds d) {
    // The test runs before the addition so the sum cannot overflow; for example t = max minus 1 ns
    // with d = 5 s gives Instant::max().
    if (t > Instant::max() - d) return Instant::max();
    return t + d;
}

// The Bye text a close sends to an established device, if any.
std::optional<std::string_view> bye_text(CloseKind kind) {
    // Only these three kinds produce a Bye; for every other kind close sends no Bye, even when it
    // notifies.
    switch (kind) {
        case CloseKind::Replaced: return "replaced by a new connection from this phone";
        case CloseKind::Forgotten: return "this phone was removed on the PC";
        case CloseKind::Shutdown: return "PC companion shutting down";
        default: return std::nullopt;
    }
}

}  // namespace

// ---- per-connection state ----

struct PendingPing {
    // The pong must echo both the sequence number and the send time, in microseconds since start_,
    // before it counts as an answer.
    std::uint32_t seq = 0;
    std::int64_t sent_us = 0;
};

struct AwaitingInit {};
struct AwaitingFinish {
    handshake::HandshakeState state;
};
// Holds the session ciphers from a verified finish until the first record arrives.
struct AwaitingHello {
    record::SessionCiphers ciphers;  // also holds the device id, the mode and the pairing key
};
// next_ping is when tick sends the next ping, and ping_seq is the number that ping will carry.
// pending_pings keeps the unanswered pings, and once it is full the oldest is pushed out. udp_peer
// is latched by the first datagram that verifies.
struct Engine::Session {
    record::SessionCiphers ciphers;
    PhoneId phone_id{};
    SessionId session_id = 0;
    protocol::Hello hello;  // the last one received
    Instant next_ping{};
    std::uint32_t ping_seq = 0;
    Ring<PendingPing, pending_ping_capacity> pending_pings;
    latency::LatencyTracker latency;
    std::optional<net::SocketAddr> udp_peer;
};

// Each later phase owns the secrets of its step; they are wiped when the
// phase is replaced or the connection dropped.
using Phase = std::variant<AwaitingInit, AwaitingFinish, AwaitingHello, Engine::Session>;

// Owned through a unique_ptr in connections_, so a close can move it out and destroy it together
// with every secret its phase holds.
struct Engine::ConnectionState {
    net::SocketAddr peer;
    Transport transport = Transport::Wifi;
    std::optional<Instant> handshake_deadline;
    // A Pair handshake between its reply and a verified finish; a close then
    // counts as a failed attempt against this window.
    std::optional<std::uint64_t> attempt_window_id;
    // The window a verified Pair handshake was made against.
    std::optional<std::uint64_t> pair_window_id;
    // Set only once a Hello is accepted; close relies on it to decide whether to emit Bye,
    // SessionEnd and SessionEnded.
    std::optional<SessionId> session_id;
    // Known once the HandshakeInit has been answered.
    std::optional<PhoneId> phone_id;
    Phase phase;
};

// ---- small helpers ----

std::string_view to_string(Transport transport) { return transport == Transport::Usb ? "Usb" : "Wifi"; }

// A Refused reason names its handshake status; a status outside the listed ones falls through to
// plain "Refused".
std::string to_string(CloseReason reason) {
    switch (reason.kind) {
        case CloseKind::HandshakeTimeout: return "HandshakeTimeout";
        case CloseKind::Refused:
            switch (reason.status) {
                case HandshakeStatus::UnknownPhone: return "Refused(UnknownPhone)";
                case HandshakeStatus::NotPairing: return "Refused(NotPairing)";
                case HandshakeStatus::WrongPc: return "Refused(WrongPc)";
                case HandshakeStatus::Ok: return "Refused(Ok)";
            }
            return "Refused";
        case CloseKind::HandshakeFailed: return "HandshakeFailed";
        case CloseKind::HelloRejected: return "HelloRejected";
        case CloseKind::ProtocolError: return "ProtocolError";
        case CloseKind::PeerBye: return "PeerBye";
        case CloseKind::ConnectionLost: return "ConnectionLost";
        case CloseKind::Replaced: return "Replaced";
        case CloseKind::Forgotten: return "Forgotten";
        case CloseKind::Shutdown: return "Shutdown";
    }
    return "Unknown";
}

namespace {

// Encodes `message` and seals it on the stream; nothing when the sending
// counter is exhausted (the only way either step can fail).
std::optional<std::vector<std::uint8_t>> seal_message(record::RecordCipher& cipher, SessionId session_id,
                                                      const Message& message) {
    auto plain = codec::encode(message);
    if (!plain) return std::nullopt;
    auto sealed = cipher.seal(session_id, record::Channel::Stream, *plain);
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
}

}  // namespace

// ---- construction ----

Engine::Engine(EngineConfig config, std::vector<PairedPhone> phones, Instant start)
    : config_(std::move(config)), start_(start) {
    // Phones with duplicate ids collapse: a later entry replaces the earlier one and keeps the
    // earlier one's position.
    for (auto& phone : phones) store_phone(std::move(phone));
}

Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

void Engine::store_phone(PairedPhone phone) {
    // Pairing again keeps the device's place in the list.
    if (PairedPhone* existing = find_phone(phone.id)) {
        *existing = std::move(phone);  // the old key is wiped by the assignment
        return;
    }
    phones_.push_back(std::move(phone));
}

// Linear search; the pointer stays valid only until phones_ is next modified.
PairedPhone* Engine::find_phone(const PhoneId& id) {
    auto it = std::find_if(phones_.begin(), phones_.end(), [&](const PairedPhone& p) { return p.id == id; });
    return it == phones_.end() ? nullptr : &*it;
}

// ---- queries ----

std::int64_t Engine::micros_since_start(Instant now) const {
    // An instant at or before start_ gives 0.
    if (now <= start_) return 0;
    // Unsigned difference of the raw counts: exact whatever the two instants.
    const auto diff = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                      static_cast<std::uint64_t>(start_.time_since_epoch().count());
    using period = Instant::period;
    static_assert(period::num == 1 && period::den % 1'000'000 == 0, "the clock ticks in whole fractions of a microsecond");
    // With a nanosecond clock the divisor is 1000, so a difference of 2,500,000 ticks gives 2500
    // µs.
    const std::uint64_t micros = diff / (period::den / 1'000'000);
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Clamped so that the cast to a signed 64-bit value cannot wrap.
    return static_cast<std::int64_t>(std::min(micros, max));
}

// Returns the connections whose HandshakeInit has been answered for this phone; connections still
// waiting for an init have no phone_id and never match.
std::vector<ConnectionId> Engine::connections_of_phone(const PhoneId& id) const {
    std::vector<ConnectionId> ids;
    for (const auto& [cid, conn] : connections_)
        if (conn->phone_id == id) ids.push_back(cid);
    return ids;
}

std::size_t Engine::connection_count() const { return connections_.size(); }

bool Engine::has_connection(ConnectionId id) const { return connections_.contains(id); }

std::optional<Transport> Engine::transport_of(ConnectionId id) const {
    auto it = connections_.find(id);
    if (it == connections_.end()) return std::nullopt;
    return it->second->transport;
}

// Follows session to connection to Session phase; if any link is missing the result is nullopt.
std::optional<latency::LatencyStats> Engine::latency_stats(SessionId session) const {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return std::nullopt;
    auto conn = connections_.find(it->second);
    if (conn == connections_.end()) return std::nullopt;
    const auto* s = std::get_if<Session>(&conn->second->phase);
    if (!s) return std::nullopt;
    return s->latency.stats();
}

std::optional<std::pair<SessionId, latency::LatencyStats>> Engine::active_latency() const {
    if (!active_session_) return std::nullopt;
    auto stats = latency_stats(*active_session_);
    if (!stats) return std::nullopt;
    return std::pair{*active_session_, std::move(*stats)};
}

// Takes the earliest of the window's expiry, each session's next ping and each handshake deadline
// outside a session; nullopt when none of these exist.
std::optional<Instant> Engine::next_deadline() const {
    std::optional<Instant> earliest;
    auto consider = [&](Instant t) {
        if (!earliest || t < *earliest) earliest = t;
    };
    if (window_) consider(window_->expires_at());
    for (const auto& [cid, conn] : connections_) {
        if (const auto* s = std::get_if<Session>(&conn->phase))
            consider(s->next_ping);
        else if (conn->handshake_deadline)
            consider(*conn->handshake_deadline);
    }
    return earliest;
}

// ---- connections ----

Outputs Engine::add_connection(ConnectionId id, const net::SocketAddr& peer, Instant now) {
    Outputs out;
    // An id still in use means the owner lost track of that socket: end it
    // as lost so its session does not linger. No CloseConnection, which would
    // name the new connection too.
    if (connections_.contains(id)) close(id, CloseKind::ConnectionLost, false, out);

    // Every new connection starts in AwaitingInit and must finish its handshake by the deadline,
    // which on_first_record clears once a Hello is accepted.
    auto conn = std::make_unique<ConnectionState>();
    conn->peer = peer;
    // A loopback peer counts as USB unless the configuration says otherwise; USB sessions get no
    // UDP port in their HelloAck and their datagrams are ignored.
    conn->transport = peer.ip.is_loopback() && !config_.loopback_is_wifi ? Transport::Usb : Transport::Wifi;
    conn->handshake_deadline = later(now, handshake_timeout);
    conn->phase = AwaitingInit{};
    connections_.emplace(id, std::move(conn));
    return out;
}

Outputs Engine::close_connection(ConnectionId id, CloseReason reason, bool notify) {
    Outputs out;
    close(id, reason, notify, out);
    return out;
}

void Engine::close(ConnectionId id, CloseReason reason, bool notify, Outputs& out) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    // The entry is removed before any output is built, so a second close of the same id returns at
    // once.
    std::unique_ptr<ConnectionState> conn = std::move(it->second);
    connections_.erase(it);

    // A Pair handshake that ends, for whatever reason, between the PC's reply
    // and a verified finish is one failed attempt against its window.
    if (conn->attempt_window_id && window_ && window_->id() == *conn->attempt_window_id) {
        if (window_->record_failed_attempt()) out.push_back(Event{PairingSecretRotated{}});
    }

    if (conn->session_id) {
        const SessionId sid = *conn->session_id;
        auto* session = std::get_if<Session>(&conn->phase);
        // A Bye is sent only when the caller asks for notice and the connection reached the
        // Session phase; if sealing fails, no Bye is sent and the close still goes ahead.
        if (notify && session) {
            if (auto text = bye_text(reason.kind)) {
                if (auto frame = seal_message(session->ciphers.sending, sid, protocol::Bye{std::string(*text)}))
                    out.push_back(SendFrame{id, std::move(*frame)});
            }
        }
        sessions_.erase(sid);
        // Only the active session sends SessionEnd to the injector; ending a session that is not
        // active emits only the SessionEnded event.
        if (active_session_ == sid) {
            active_session_.reset();
            out.push_back(Inject{PenCommand{PenCommand::SessionEnd{sid}}});
        }
        out.push_back(Event{SessionEnded{sid, conn->phone_id.value_or(PhoneId{}), reason}});
    }
    // Without notify (as in add_connection) the owner receives no CloseConnection for this id.
    if (notify) out.push_back(CloseConnection{id, reason});
    // `conn` goes out of scope here, wiping every secret it held.
}

Outputs Engine::close_all() {
    Outputs out;
    // The ids are copied first because close erases entries from connections_.
    std::vector<ConnectionId> ids;
    ids.reserve(connections_.size());
    for (const auto& [cid, conn] : connections_) ids.push_back(cid);
    for (ConnectionId id : ids) close(id, CloseKind::Shutdown, true, out);
    return out;
}

// ---- timers ----

Outputs Engine::tick(Instant now) {
    // Window expiry runs first, then handshake timeouts, then pings, so a connection that times
    // out here sends no ping.
    Outputs out;
    if (window_ && now >= window_->expires_at()) {
        window_.reset();
        out.push_back(Event{PairingWindowClosed{PairingWindowCloseReason::expired()}});
    }

    std::vector<ConnectionId> timed_out;
    for (const auto& [cid, conn] : connections_)
        if (conn->handshake_deadline && *conn->handshake_deadline <= now) timed_out.push_back(cid);
    for (ConnectionId id : timed_out) close(id, CloseKind::HandshakeTimeout, true, out);

    std::vector<ConnectionId> failed;
    const std::int64_t now_us = micros_since_start(now);
    for (auto& [cid, conn] : connections_) {
        auto* s = std::get_if<Session>(&conn->phase);
        if (!s || s->next_ping > now) continue;
        // Counted from this tick, not from the missed due time.
        s->next_ping = later(now, ping_interval);
        // The sequence number wraps at 2^32; matching a pong also needs the send time, so a reused
        // number on its own does not match.
        const std::uint32_t seq = s->ping_seq++;
        // Recorded before sealing; if sealing fails the connection is closed below, so the stale
        // entry goes with it.
        s->pending_pings.push({seq, now_us});
        auto frame = seal_message(s->ciphers.sending, s->session_id,
                                  protocol::Ping{seq, static_cast<std::uint64_t>(now_us)});
        if (frame)
            out.push_back(SendFrame{cid, std::move(*frame)});
        else
            failed.push_back(cid);
    }
    // These connections are closed after the loop so that connections_ is not erased while it is
    // being iterated.
    for (ConnectionId id : failed) close(id, CloseKind::ProtocolError, true, out);
    return out;
}

// ---- pairing window ----

const PairingWindow& Engine::open_pairing_window(Instant now) {
    // Window ids only increase, so a connection carrying an older window id never matches the new
    // window.
    const std::uint64_t id = next_window_id_++;
    window_.reset();  // the replaced window's secrets are wiped before new ones are drawn
    window_.emplace(PairingWindow::open(id, now));
    return *window_;
}

Outputs Engine::cancel_pairing_window() {
    Outputs out;
    // With no window open there is nothing to close and no event is emitted.
    if (!window_) return out;
    window_.reset();
    out.push_back(Event{PairingWindowClosed{PairingWindowCloseReason::cancelled()}});
    return out;
}

// ---- paired devices ----

Outputs Engine::forget_phone(const PhoneId& id) {
    Outputs out;
    auto it = std::find_if(phones_.begin(), phones_.end(), [&](const PairedPhone& p) { return p.id == id; });
    if (it == phones_.end()) return out;
    phones_.erase(it);  // the key is wiped with the entry
    // The entry is erased before its connections are closed; each of them gets a Forgotten Bye if
    // it is established.
    for (ConnectionId cid : connections_of_phone(id)) close(cid, CloseKind::Forgotten, true, out);
    return out;
}

bool Engine::rename_phone(const PhoneId& id, std::string name) {
    PairedPhone* phone = find_phone(id);
    // Returns false for an unknown id and changes nothing.
    if (!phone) return false;
    phone->name = std::move(name);
    return true;
}

// ---- frames ----

Outputs Engine::handle_frame(ConnectionId id, std::span<const std::uint8_t> frame, Instant now) {
    Outputs out;
    auto it = connections_.find(id);
    // A frame for an id that is unknown or already closed is dropped.
    if (it == connections_.end()) return out;
    ConnectionState& conn = *it->second;

    std::optional<CloseReason> close_with;
    // The cases follow the order of the Phase alternatives: init, finish, first record, session.
    switch (conn.phase.index()) {
        case 0: on_init(id, conn, frame, now, out, close_with); break;
        case 1: on_finish(id, conn, frame, out, close_with); break;
        case 2: on_first_record(id, conn, frame, now, out, close_with); break;
        case 3: on_record(id, conn, frame, now, out, close_with); break;
    }
    // The close happens only after the handler returns, because the handler holds a reference to
    // conn and close destroys it.
    if (close_with) close(id, *close_with, true, out);
    return out;
}

void Engine::on_init(ConnectionId id, ConnectionState& conn, std::span<const std::uint8_t> frame, Instant,
                     Outputs& out, std::optional<CloseReason>& close_with) {
    // Drawn before anything is looked at, so every first frame costs the same.
    const auto ephemeral = crypto::EphemeralKey::generate();
    protocol::Nonce pc_nonce{};
    random::fill(pc_nonce);

    auto decoded = codec::decode(frame);
    // A first frame that cannot be decoded or is not a HandshakeInit fails without any refusal
    // frame.
    const auto* init = decoded ? std::get_if<protocol::HandshakeInit>(&*decoded) : nullptr;
    if (!init) {
        close_with = CloseKind::HandshakeFailed;
        return;
    }
    // A refusal sends the handshake refusal frame for the status and then closes the connection as
    // Refused with that status.
    auto refuse = [&](HandshakeStatus status) {
        out.push_back(SendFrame{id, handshake::refusal(status)});
        close_with = CloseReason::refused(status);
    };

    // An all-zero PC id: the device does not know this PC yet (a typed code).
    const bool pc_unknown = init->pc_id == PcId{};
    // A nonzero PC id must equal this PC's configured id.
    if (!pc_unknown && init->pc_id != config_.pc_id) return refuse(HandshakeStatus::WrongPc);

    Secret<32> auth_key;
    if (init->mode == HandshakeMode::Pair) {
        // A Pair handshake needs an open window; the secret used depends on whether the device
        // already knows this PC's id.
        if (!window_) return refuse(HandshakeStatus::NotPairing);
        SecretBytes secret = window_->handshake_secret(pc_unknown);
        auth_key = crypto::pairing_auth_key(secret.span());
        secret.wipe();
    } else {
        // Any mode other than Pair authenticates with the stored key of an already paired phone.
        const PairedPhone* phone = find_phone(init->phone_id);
        if (!phone) return refuse(HandshakeStatus::UnknownPhone);
        auth_key = phone->key;
    }

    // Fails on an invalid device public key; auth_key is wiped on the way out.
    auto reply = handshake::respond(frame, *init, config_.pc_id, auth_key, ephemeral, pc_nonce);
    if (!reply) {
        close_with = CloseKind::HandshakeFailed;
        return;
    }
    conn.phone_id = init->phone_id;
    // window_ was checked at the top of the Pair branch, so it is non-null here; only Pair
    // handshakes carry an attempt window.
    if (init->mode == HandshakeMode::Pair) conn.attempt_window_id = window_->id();
    out.push_back(SendFrame{id, std::move(reply->frame)});
    conn.phase = AwaitingFinish{std::move(reply->state)};
}

void Engine::on_finish(ConnectionId id, ConnectionState& conn, std::span<const std::uint8_t> frame, Outputs& out,
                       std::optional<CloseReason>& close_with) {
    // The dispatch index guarantees this phase is AwaitingFinish.
    auto& state = std::get<AwaitingFinish>(conn.phase).state;
    auto outcome = handshake::finish(state, frame);  // wipes the state's secrets either way
    if (!outcome) {
        close_with = CloseKind::HandshakeFailed;
        return;
    }
    // Verified: from now on a close is no longer a failed pairing attempt.
    conn.pair_window_id = std::exchange(conn.attempt_window_id, std::nullopt);

    // One live connection per device.
    for (ConnectionId other : connections_of_phone(outcome->phone_id))
        if (other != id) close(other, CloseKind::Replaced, true, out);

    std::optional<record::Key> pairing_key;
    if (outcome->has_pairing_key) pairing_key = outcome->pairing_key;
    conn.phase = AwaitingHello{record::SessionCiphers::create(outcome->session_keys, outcome->phone_id, outcome->mode,
                                                              std::move(pairing_key))};
}

void Engine::on_first_record(ConnectionId id, ConnectionState& conn, std::span<const std::uint8_t> frame, Instant now,
                             Outputs& out, std::optional<CloseReason>& close_with) {
    // Before any session id exists, the first record must open on the stream channel.
    auto& ciphers = std::get<AwaitingHello>(conn.phase).ciphers;
    auto opened = ciphers.stream_receiving.open(frame);
    if (!opened) {
        close_with = CloseKind::ProtocolError;
        return;
    }
    auto message = codec::decode(opened->plaintext);
    if (!message) {
        close_with = CloseKind::ProtocolError;
        return;
    }
    // An Unknown message is ignored and the connection keeps waiting for a Hello.
    if (std::holds_alternative<protocol::Unknown>(*message)) return;
    auto* hello = std::get_if<protocol::Hello>(&*message);
    if (!hello) {
        close_with = CloseKind::ProtocolError;
        return;
    }

    const bool pairing = ciphers.mode == HandshakeMode::Pair;
    std::optional<std::string_view> refusal;
    // The protocol check comes first, so an unsupported version is reported even when the pairing
    // window has also closed.
    if (hello->protocol != protocol::protocol_version)
        refusal = unsupported_protocol_text;
    else if (pairing && (!window_ || window_->id() != conn.pair_window_id))
        refusal = window_closed_text;
    if (refusal) {
        protocol::HelloAck ack;
        ack.protocol = protocol::protocol_version;
        ack.accepted = false;
        ack.reason = std::string(*refusal);
        ack.pc_name = config_.pc_name;
        ack.os = config_.os;
        // The rejection is sealed with session id 0, like an accepted HelloAck; the connection
        // closes as HelloRejected whether or not sealing succeeds.
        if (auto sealed = seal_message(ciphers.sending, 0, ack)) out.push_back(SendFrame{id, std::move(*sealed)});
        close_with = CloseKind::HelloRejected;
        return;
    }

    const SessionId sid = draw_session_id();
    protocol::HelloAck ack;
    ack.protocol = protocol::protocol_version;
    ack.accepted = true;
    ack.pc_name = config_.pc_name;
    ack.os = config_.os;
    // A UDP port is advertised only to Wi-Fi connections, matching the transport check in
    // handle_datagram.
    if (conn.transport == Transport::Wifi) ack.udp_port = config_.udp_port;
    ack.session_id = sid;
    // The HelloAck is the PC's first record and carries session id 0 in its header.
    auto sealed = seal_message(ciphers.sending, 0, ack);
    if (!sealed) {
        close_with = CloseKind::ProtocolError;
        return;
    }
    out.push_back(SendFrame{id, std::move(*sealed)});

    const PhoneId phone_id = ciphers.phone_id;
    // A successful Pair stores or replaces the phone's key and closes the window, so the next
    // pairing needs a new window.
    if (pairing && ciphers.pairing_key) {
        PairedPhone phone{hello->device_name, phone_id, *ciphers.pairing_key};
        store_phone(phone);
        window_.reset();
        out.push_back(Event{PhonePaired{std::move(phone)}});
        out.push_back(Event{PairingWindowClosed{PairingWindowCloseReason::paired(hello->device_name)}});
    }

    // Clearing the deadline keeps tick from timing out a working session.
    conn.handshake_deadline.reset();
    conn.session_id = sid;
    conn.phone_id = phone_id;
    sessions_.emplace(sid, id);
    out.push_back(Event{SessionStarted{hello->device_name, phone_id, sid, conn.transport}});

    // The newest accepted Hello drives the pen; the one before keeps its
    // connection but never becomes active again.
    if (active_session_) out.push_back(Inject{PenCommand{PenCommand::SessionEnd{*active_session_}}});
    active_session_ = sid;
    out.push_back(Inject{PenCommand{PenCommand::SessionStart{sid, hello->area, hello->caps}}});

    // The ciphers are moved out of the AwaitingHello alternative before the phase is replaced; the
    // first ping is due one interval from now.
    Session session{std::move(ciphers), phone_id, sid, std::move(*hello), later(now, ping_interval), 0, {}, {}, {}};
    conn.phase = std::move(session);
}

void Engine::on_record(ConnectionId id, ConnectionState& conn, std::span<const std::uint8_t> frame, Instant now,
                       Outputs& out, std::optional<CloseReason>& close_with) {
    auto& s = std::get<Session>(conn.phase);
    // Decrypted into the reusable plaintext_ buffer; a failed open closes the connection.
    if (!s.ciphers.stream_receiving.open_into(frame, plaintext_)) {
        close_with = CloseKind::ProtocolError;
        return;
    }
    auto message = codec::decode(plaintext_);
    if (!message) {
        close_with = CloseKind::ProtocolError;
        return;
    }
    const SessionId sid = s.session_id;
    // Messages from a session that is not active are still consumed, but they produce no pen,
    // gesture or area command.
    const bool active = active_session_ == sid;

    auto gesture = [&](Gesture g) {
        if (active) out.push_back(Inject{PenCommand{PenCommand::Gesture{sid, std::move(g)}}});
    };

    Message& m = *message;
    if (auto* batch = std::get_if<protocol::PenBatch>(&m)) {
        accept_pen_batch(s, *batch, now, out);
    } else if (auto* hello = std::get_if<protocol::Hello>(&m)) {
        // No HelloAck and no protocol check: only area and capabilities change.
        if (active) out.push_back(Inject{PenCommand{PenCommand::SessionStart{sid, hello->area, hello->caps}}});
        // Stored even while the session is not active, so later Config comparisons use the newest
        // area.
        s.hello = std::move(*hello);
    } else if (auto* action = std::get_if<protocol::Action>(&m)) {
        gesture(std::move(*action));
    } else if (auto* scroll = std::get_if<protocol::Scroll>(&m)) {
        gesture(*scroll);
    } else if (auto* zoom = std::get_if<protocol::Zoom>(&m)) {
        gesture(*zoom);
    } else if (auto* config = std::get_if<protocol::Config>(&m)) {
        // Floats compare by value, so a NaN always counts as a change.
        if (config->area && *config->area != s.hello.area) {
            if (active) out.push_back(Inject{PenCommand{PenCommand::AreaUpdate{sid, *config->area}}});
            s.hello.area = *config->area;
        }
        // Pen settings are reported for any session, active or not.
        if (config->pen) out.push_back(Event{PenSettingsReceived{sid, std::move(*config->pen)}});
    } else if (auto* ping = std::get_if<protocol::Ping>(&m)) {
        // Receive and send time are the same instant because the Pong is built as soon as the Ping
        // is read.
        const auto now_us = static_cast<std::uint64_t>(micros_since_start(now));
        auto pong = seal_message(s.ciphers.sending, sid, protocol::Pong{ping->seq, ping->time, now_us, now_us});
        if (!pong) {
            close_with = CloseKind::ProtocolError;
            return;
        }
        out.push_back(SendFrame{id, std::move(*pong)});
    } else if (auto* pong = std::get_if<protocol::Pong>(&m)) {
        accept_pong(s, *pong, now, out);
    } else if (std::holds_alternative<protocol::Bye>(m)) {
        // PeerBye has no Bye text, so close sends no Bye back and only emits CloseConnection.
        close_with = CloseKind::PeerBye;
    } else if (!std::holds_alternative<protocol::Unknown>(m)) {
        // HelloAck, a handshake message or a record inside a record.
        close_with = CloseKind::ProtocolError;
    }
}

void Engine::accept_pen_batch(Session& s, protocol::PenBatch& batch, Instant now, Outputs& out) {
    // Latency is recorded for every batch, even one from a session that is not active.
    s.latency.record_pen_batch(batch.time, batch.samples, micros_since_start(now));
    if (active_session_ != s.session_id) return;
    // The samples are moved out of the decoded batch, which is not used again.
    out.push_back(Inject{PenCommand{PenCommand::PenBatch{s.session_id, batch.seq, batch.time, std::move(batch.samples)}}});
}

void Engine::accept_pong(Session& s, const protocol::Pong& pong, Instant now, Outputs& out) {
    std::size_t match = s.pending_pings.size();
    for (std::size_t i = 0; i < s.pending_pings.size(); ++i) {
        const auto& p = s.pending_pings[i];
        // Matches on both the sequence number and the exact send time.
        if (p.seq == pong.seq && static_cast<std::uint64_t>(p.sent_us) == pong.ping_time) {
            match = i;
            break;
        }
    }
    if (match == s.pending_pings.size()) return;  // late, duplicated or pushed out
    // Drops the matched ping and every older one; for example, with pending 5, 6, 7 and a pong for
    // 6, only 7 remains.
    s.pending_pings.drop_front(match + 1);

    // Wrapping signed arithmetic, done unsigned: the device's times are outside input.
    const std::uint64_t t1 = pong.ping_time;
    const std::uint64_t t2 = pong.receive_time;
    const std::uint64_t t3 = pong.send_time;
    const auto t4 = static_cast<std::uint64_t>(micros_since_start(now));
    // For example t1=1000, t2=5000, t3=5100, t4=1300 gives rtt = 300 - 100 = 200 and offset =
    // (10100 - 2300) / 2 = 3900.
    const auto rtt = static_cast<std::int64_t>((t4 - t1) - (t3 - t2));
    const auto offset = static_cast<std::int64_t>((t2 + t3) - (t1 + t4)) / 2;
    s.latency.record_round_trip(rtt, offset);
    out.push_back(Event{RoundTrip{s.session_id, rtt, offset}});
}

// ---- datagrams ----

Outputs Engine::handle_datagram(std::span<const std::uint8_t> datagram, const net::SocketAddr& from, Instant now) {
    Outputs out;
    // Every failed check on this path drops the datagram silently: no close and no output.
    auto decoded = codec::decode(datagram);
    const auto* rec = decoded ? std::get_if<protocol::Record>(&*decoded) : nullptr;
    if (!rec) return out;
    auto sit = sessions_.find(rec->session_id);
    if (sit == sessions_.end()) return out;
    auto cit = connections_.find(sit->second);
    if (cit == connections_.end()) return out;
    ConnectionState& conn = *cit->second;
    auto* s = std::get_if<Session>(&conn.phase);
    // The connection must be an established session over Wi-Fi, and a UDP port must be configured.
    if (!s || conn.transport != Transport::Wifi || !config_.udp_port) return out;
    // Same host as the TCP connection (families never match each other).
    if (from.ip != conn.peer.ip) return out;
    // Once a UDP peer is latched, datagrams from any other port or address are dropped.
    if (s->udp_peer && *s->udp_peer != from) return out;
    if (!s->ciphers.datagram_receiving.open_into(*rec, plaintext_)) return out;
    // Latched only after the tag verified, so a forged datagram cannot move it.
    s->udp_peer = from;

    auto message = codec::decode(plaintext_);
    if (!message) return out;
    // Only PenBatch is acted on over UDP; any other message is decoded and then ignored.
    if (auto* batch = std::get_if<protocol::PenBatch>(&*message)) accept_pen_batch(*s, *batch, now, out);
    return out;
}

// Builds the id from four random bytes, lowest byte first, and draws again on 0 or on an id
// already in use. 0 is excluded because HelloAck headers carry 0.
SessionId Engine::draw_session_id() const {
    for (;;) {
        std::array<std::uint8_t, 4> b{};
        random::fill(b);
        const SessionId id = static_cast<SessionId>(b[0]) | static_cast<SessionId>(b[1]) << 8 |
                             static_cast<SessionId>(b[2]) << 16 | static_cast<SessionId>(b[3]) << 24;
        if (id != 0 && !sessions_.contains(id)) return id;
    }
}

}  // namespace quillory::engine
