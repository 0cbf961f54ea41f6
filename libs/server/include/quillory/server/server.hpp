#pragma once
// The connection server: listeners, connection tasks and the main loop that
// owns the connection engine and carries out its outputs. The service starts
// it once, drives it with ServerCommands and receives the engine's events.
//
//   auto handle = server::start(std::move(config));
//   if (!handle) ...;  // only the IPv4 TCP listener can fail
//   auto info = co_await handle->open_pairing_window();
//   ...
//   co_await handle->shutdown();       // every device gets its Bye first
//   co_await handle->main_task.join();
//   handle.reset();                    // joins the server's thread
//
// The server runs on a thread of its own, "quillory-server": the main loop,
// the listeners, every connection and the datagram tasks share its one event
// loop. A pen datagram is read, decrypted, handed to the engine and its pen
// command to the injector on that thread, without a hand-off between threads
// and without waiting for anything the rest of the program does.

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <quillory/core/async.hpp>
#include <quillory/core/channel.hpp>
#include <quillory/core/error.hpp>
#include <quillory/core/secret.hpp>
#include <quillory/engine/engine.hpp>
#include <quillory/inject/injector.hpp>

#include "quillory/server/connection.hpp"

namespace quillory::server {

// What the service hands to start(); start() owns it from then on.
struct ServerConfig {
    std::string pc_name;
    std::string os;
    // Offered for pairing instead of the detected addresses when not empty.
    std::vector<net::IpAddr> advertised_hosts;
    PcId pc_id{};
    std::size_t max_connections = 16;
    std::uint16_t port = 0;  // 0: the system chooses
    bool udp = true;
    bool ipv6 = true;
    bool loopback_is_wifi = false;
    bool local_only = false;  // listen on loopback only
    std::vector<engine::PairedPhone> paired_phones;
    injector::InjectSink inject_sink;
    // Where the addresses offered for pairing come from when none are
    // advertised; server::pairing_addresses when empty.
    std::function<std::vector<net::IpAddr>()> detect_addresses;
    // What each connection may hold for a peer that reads slowly.
    WriteLimits write_limits;
    // How long an address's refusals or unauthenticated closes must pause
    // for their episode to end and be counted in the log.
    std::chrono::steady_clock::duration episode_quiet = episode_quiet_period;
};

// The open pairing window as the user sees it: a snapshot.
// The code and the URI carry the window's secret, so they wipe themselves.
struct PairingInfo {
    SecretString code;  // "ABCD-EFGH-JKMN"
    SecretString uri;   // for the QR code
    std::vector<net::IpAddr> addresses;  // in the URI's order
    Instant expires_at;
    std::uint16_t port = 0;
    bool operator==(const PairingInfo&) const = default;
};

using LatencyReply = std::optional<std::pair<SessionId, latency::LatencyStats>>;

// The only way to drive a running server. Requests carry a one-shot reply;
// a requester that has gone simply gets no answer delivered.
struct ServerCommand {
    struct OpenPairingWindow {
        async::ReplySender<PairingInfo> reply;
    };
    struct GetPairingInfo {
        async::ReplySender<std::optional<PairingInfo>> reply;
    };
    struct ClosePairingWindow {};
    struct ForgetPhone {
        PhoneId phone_id{};
    };
    struct RenamePhone {
        PhoneId phone_id{};
        std::string name;
    };
    struct ListPhones {
        async::ReplySender<std::vector<engine::PairedPhone>> reply;
    };
    struct GetLatency {
        async::ReplySender<LatencyReply> reply;
    };
    // Answered once every device has been sent its Bye and the writers have
    // had up to a second to send it.
    struct Shutdown {
        async::ReplySender<async::Done> reply;
    };
    std::variant<OpenPairingWindow, GetPairingInfo, ClosePairingWindow, ForgetPhone, RenamePhone, ListPhones, GetLatency,
                 Shutdown>
        value;
};

struct ServerHandle {
    // First, so it goes last: its thread stops only after everything else
    // in the handle has been released.
    std::unique_ptr<async::LoopThread> thread;
    async::Task main_task;  // its end means the server has stopped
    Sender<ServerCommand> commands;
    std::uint16_t port = 0;                 // the bound TCP port
    std::optional<std::uint16_t> udp_port;  // the IPv4 UDP socket's port
    Receiver<engine::EngineEvent> events;

    // Requests with a reply; nullopt when the server is gone (a failed send,
    // or a reply channel released unanswered).
    asio::awaitable<std::optional<PairingInfo>> open_pairing_window() const;
    // Also nullopt when no window is open.
    asio::awaitable<std::optional<PairingInfo>> pairing_info() const;
    asio::awaitable<std::optional<std::vector<engine::PairedPhone>>> list_phones() const;
    asio::awaitable<LatencyReply> latency() const;
    // True when the server answered; false when it was already gone.
    asio::awaitable<bool> shutdown() const;
    // Commands without a reply; false when the server is gone.
    bool send(ServerCommand command) const { return commands.send(std::move(command)); }
};

// Starts the server's thread, opens the sockets, creates the engine and
// spawns the server's tasks on that thread. Fails only when the IPv4 TCP
// listener cannot open (or the thread cannot start); the error carries the
// system's error code.
Result<ServerHandle> start(ServerConfig config);

// Tracks sessions whose round trip is slow (100 ms or more) and logs one line
// when a session becomes slow and one when it recovers or ends.
class SlowNetwork {
public:
    static constexpr std::int64_t threshold_us = 100'000;
    void on_round_trip(SessionId session, std::int64_t rtt_us, Instant now);
    void on_session_ended(SessionId session, Instant now);
    bool is_slow(SessionId session) const { return entries_.contains(session); }

private:
    struct Entry {
        std::int64_t worst = 0;
        Instant since;
    };
    std::optional<Entry> take(SessionId session);
    std::map<SessionId, Entry> entries_;
};

}  // namespace quillory::server
