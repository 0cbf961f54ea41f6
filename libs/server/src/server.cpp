/*
 * Runs the pen server on one loop thread of its own. start binds an IPv4 listener, and optionally
 * UDP and IPv6 sockets, on one shared port; it then builds the engine inside a shared Server and
 * spawns accept, datagram, episode-report and main-loop tasks. Network events, ServerHandle
 * commands and the engine's deadlines all feed the main loop, which hands each to the engine and
 * applies the returned outputs: frames go to writers, and closes, injections and events are
 * carried out. Datagrams skip the loop and reach the engine through Server::handle_datagram on the
 * same thread. A Shutdown command makes the loop close every session, give writers and tasks until
 * one shared deadline, and only then reply.
 */
#include "quillory/server/server.hpp"

#include <random>
#include <system_error>
#include <unordered_map>

#include <asio.hpp>
#include <fmt/format.h>

#include <quillory/core/log.hpp>
#include <quillory/core/random.hpp>
#include <quillory/protocol/pairing.hpp>

#include "quillory/server/local_addresses.hpp"
#include "quillory/server/sockets.hpp"

namespace quillory::server {
namespace {

constexpr const char* target = "quillory_server::server";
// One deadline, taken once at shutdown, bounds both the writer joins and the task joins, so the
// whole wind-down waits about this long at most.
constexpr std::chrono::seconds writer_flush_limit{1};

using engine::Outputs;
using Clock = std::chrono::steady_clock;

// Integer division truncates, so 1999 us gives 1 ms.
std::int64_t to_ms(std::int64_t us) { return us / 1000; }

// Returns 0 when now precedes since, so the unsigned cast cannot wrap; otherwise it truncates, so
// 2.9 s gives 2.
std::uint64_t whole_seconds_since(Instant since, Instant now) {
    if (now < since) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

// Raises the loop's notifier when the engine's deadline comes. The timer is
// re-armed only when the deadline moves: a fresh timer raced against the
// channels on every pass cost more than the rest of a pen batch. Used only on
// the server's thread.
class DeadlineAlarm {
public:
    DeadlineAlarm(const asio::any_io_executor& executor, std::shared_ptr<async::Notifier> notifier)
        : timer_(executor), notifier_(std::move(notifier)) {}

    // A deadline equal to the armed one, including two empty ones, leaves the pending wait alone.
    // An empty deadline cancels the timer. The callback notifies only when the wait finishes
    // without error, so a wait that was cancelled or superseded wakes nobody. The notifier is
    // captured by shared pointer, so a wait still pending keeps it alive.
    void set(std::optional<Instant> deadline) {
        if (deadline == armed_) return;
        armed_ = deadline;
        if (!deadline) {
            timer_.cancel();
            return;
        }
        timer_.expires_at(*deadline);  // cancels the wait for the old deadline
        timer_.async_wait([notifier = notifier_](const asio::error_code& ec) {
            if (!ec) notifier->notify();
        });
    }

private:
    asio::steady_timer timer_;
    // The deadline the timer now waits for; empty when nothing is armed.
    std::optional<Instant> armed_;
    std::shared_ptr<async::Notifier> notifier_;
};

// The main loop's state. Only tasks on the server's thread touch it: the
// main loop itself and the datagram tasks, which hand their datagrams to the
// engine directly.
class Server {
public:
    // frames feeds the connection's writer queue and writer is the task that drains it. flow
    // tracks the bytes queued and whether reading goes on. authenticated turns true once a session
    // starts on the connection.
    struct ConnectionEntry {
        Sender<Outgoing> frames;
        async::Task writer;
        std::shared_ptr<ConnectionFlow> flow;
        bool authenticated = false;
    };

    // notifier_ is declared before alarm_, so it already exists when the alarm copies it; putting
    // alarm_ first would hand the alarm an empty pointer.
    Server(const asio::any_io_executor& executor, engine::Engine engine, std::vector<net::IpAddr> advertised_hosts,
           std::function<std::vector<net::IpAddr>()> detect_addresses, injector::InjectSink inject_sink,
           Sender<engine::EngineEvent> events, std::uint16_t port)
        : notifier_(std::make_shared<async::Notifier>(executor)),
          alarm_(executor, notifier_),
          engine_(std::move(engine)),
          advertised_hosts_(std::move(advertised_hosts)),
          detect_addresses_(std::move(detect_addresses)),
          inject_sink_(std::move(inject_sink)),
          events_(std::move(events)),
          port_(port) {}

    // Each of these returns the engine's outputs; the caller applies them with apply_outputs.
    Outputs handle_net_event(NetEvent event);
    Outputs handle_command(ServerCommand command);
    void apply_outputs(Outputs outputs);
    // Empty when no pairing window is open.
    std::optional<PairingInfo> pairing_info() const;
    // A datagram, straight from a datagram task on this thread; false once
    // the server is stopping.
    bool handle_datagram(std::span<const std::uint8_t> payload, const net::SocketAddr& peer, Instant received_at);

    // Wakes the main loop at the engine's next deadline.
    void arm_alarm() { alarm_.set(engine_.next_deadline()); }
    const std::shared_ptr<async::Notifier>& notifier() const { return notifier_; }
    engine::Engine& engine() { return engine_; }
    std::vector<async::Task>& tasks() { return tasks_; }
    void set_tasks(std::vector<async::Task> tasks) { tasks_ = std::move(tasks); }
    // From now on handle_datagram refuses datagrams, so none reach the engine during the
    // wind-down.
    void stop() { stopping_ = true; }
    // Hands the map over and leaves the server's empty, so any later SendFrame or CloseConnection
    // finds no entry and is dropped.
    std::unordered_map<ConnectionId, ConnectionEntry> take_connections() { return std::exchange(connections_, {}); }

private:
    void log_event(const engine::EngineEvent& event) const;
    // A session that starts on a connection takes it off its address's count
    // of unauthenticated connections.
    void note_established(ConnectionId id, const Outputs& outputs);

    // Shared with the alarm and with the main loop's receivers: any of them wakes the loop.
    std::shared_ptr<async::Notifier> notifier_;
    DeadlineAlarm alarm_;
    engine::Engine engine_;
    // When empty, every pairing_info call asks detect_addresses_ instead.
    std::vector<net::IpAddr> advertised_hosts_;
    std::function<std::vector<net::IpAddr>()> detect_addresses_;
    // The accept, UDP and episode tasks; the main loop aborts and joins them at shutdown.
    std::vector<async::Task> tasks_;
    std::unordered_map<ConnectionId, ConnectionEntry> connections_;
    injector::InjectSink inject_sink_;
    Sender<engine::EngineEvent> events_;
    SlowNetwork slow_network_;
    std::uint16_t port_;
    bool stopping_ = false;
};

// Once the engine has handled the datagram the alarm is re-armed, because the datagram may have
// moved the engine's next deadline while the main loop sleeps.
bool Server::handle_datagram(std::span<const std::uint8_t> payload, const net::SocketAddr& peer, Instant received_at) {
    if (stopping_) return false;
    apply_outputs(engine_.handle_datagram(payload, peer, received_at));
    arm_alarm();
    return true;
}

Outputs Server::handle_net_event(NetEvent event) {
    return std::visit(
        [&](auto& e) -> Outputs {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, NetEvent::Connected>) {
                QLOG_DEBUG(target, "connection", {"conn", e.connection}, {"peer", e.peer.to_string()});
                // insert_or_assign replaces any earlier entry with the same id instead of keeping
                // the old one.
                connections_.insert_or_assign(e.connection, ConnectionEntry{std::move(e.frames), std::move(e.writer),
                                                                            std::move(e.flow)});
                return engine_.add_connection(e.connection, e.peer, Clock::now());
            } else if constexpr (std::is_same_v<T, NetEvent::Frame>) {
                auto out = engine_.handle_frame(e.connection, e.payload, e.received_at);
                // Checks the frame's outputs for a session start before they are applied.
                note_established(e.connection, out);
                return out;
            } else {
                // Releasing the queue's sender lets the writer finish.
                connections_.erase(e.connection);
                // The entry is gone before the engine hears of the close, so any SendFrame in its
                // outputs for this connection finds no entry and is dropped.
                return engine_.close_connection(e.connection, engine::CloseKind::ConnectionLost, false);
            }
        },
        event.value);
}

// Returns at once for unknown or already authenticated connections, so the flow hears
// authenticated() at most once per connection. Only a SessionStarted event among the outputs
// counts.
void Server::note_established(ConnectionId id, const Outputs& outputs) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.authenticated) return;
    for (const auto& output : outputs) {
        const auto* event = std::get_if<engine::Event>(&output);
        if (event && std::holds_alternative<engine::SessionStarted>(event->event)) {
            it->second.authenticated = true;
            if (it->second.flow) it->second.flow->authenticated();
            return;
        }
    }
}

// Variants not matched here, RoundTrip among them, log nothing.
void Server::log_event(const engine::EngineEvent& event) const {
    std::visit(
        [](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, engine::SessionStarted>) {
                QLOG_INFO(target, "session started", {"session_id", e.session_id},
                          {"transport", std::string(engine::to_string(e.transport))});
            } else if constexpr (std::is_same_v<T, engine::SessionEnded>) {
                QLOG_INFO(target, "session ended", {"session_id", e.session_id}, {"reason", engine::to_string(e.reason)});
            } else if constexpr (std::is_same_v<T, engine::PhonePaired>) {
                QLOG_INFO(target, "phone paired");
            } else if constexpr (std::is_same_v<T, engine::PairingSecretRotated>) {
                QLOG_WARN(target, "5 failed pairing attempts, new pairing secrets");
            } else if constexpr (std::is_same_v<T, engine::PairingWindowClosed>) {
                QLOG_INFO(target, "pairing window closed",
                          {"reason", std::string(pairing_window::to_string(e.reason.kind))});
            } else if constexpr (std::is_same_v<T, engine::PenSettingsReceived>) {
                QLOG_DEBUG(target, "phone pen settings received", {"session_id", e.session_id});
            }
        },
        event);
}

// Outputs are applied in the order the engine produced them.
void Server::apply_outputs(Outputs outputs) {
    for (auto& output : outputs) {
        std::visit(
            [&](auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, engine::SendFrame>) {
                    if (auto it = connections_.find(o.connection); it != connections_.end()) {
                        // Counted before the writer can see it, and taken back if it never will.
                        const std::size_t size = o.bytes.size();
                        auto& flow = it->second.flow;
                        if (flow) flow->queued(size);
                        // For example, a 300-byte frame sent to a writer whose queue no longer
                        // takes it gives queued(300) followed by written(300), a net change of
                        // zero.
                        if (!it->second.frames.send(Outgoing{std::move(o.bytes)}) && flow) flow->written(size);
                    }
                } else if constexpr (std::is_same_v<T, engine::CloseConnection>) {
                    QLOG_DEBUG(target, "closing connection", {"conn", o.connection}, {"reason", engine::to_string(o.reason)});
                    // The entry stays until the reader reports Closed; the
                    // reader reads nothing more meanwhile.
                    if (auto it = connections_.find(o.connection); it != connections_.end()) {
                        it->second.frames.send(Outgoing::close_marker());
                        if (it->second.flow) it->second.flow->stop_reading();
                    }
                } else if constexpr (std::is_same_v<T, engine::Inject>) {
                    // With no sink set, injections are dropped.
                    if (inject_sink_) inject_sink_(std::move(o.command));
                } else {
                    log_event(o.event);
                    // Each event is logged, fed to the slow-network tracker and then forwarded on
                    // events_, in that order; one clock reading serves the tracker.
                    const Instant now = Clock::now();
                    if (const auto* rt = std::get_if<engine::RoundTrip>(&o.event)) {
                        slow_network_.on_round_trip(rt->session_id, rt->rtt_us, now);
                    } else if (const auto* ended = std::get_if<engine::SessionEnded>(&o.event)) {
                        slow_network_.on_session_ended(ended->session_id, now);
                    }
                    events_.send(std::move(o.event));
                }
            },
            output);
    }
}

std::optional<PairingInfo> Server::pairing_info() const {
    const auto* window = engine_.pairing_window();
    if (!window) return std::nullopt;
    // Detection runs on every request when no hosts are configured, so the addresses follow
    // network changes while a window stays open.
    std::vector<net::IpAddr> addresses = advertised_hosts_.empty() ? detect_addresses_() : advertised_hosts_;
    std::vector<std::string> texts;
    texts.reserve(addresses.size());
    for (const auto& a : addresses) texts.push_back(a.to_string());
    const auto& config = engine_.config();
    PairingInfo info;
    {
        const auto payload =
            pairing::PairingPayload::create(window->secret(), config.pc_id, port_, std::move(texts), config.pc_name);
        info.uri = payload.uri();
    }
    // Read from the same window as the secret, so the code, the URI and the expiry all describe
    // one window.
    info.code = pairing::format_code(window->code());
    info.addresses = std::move(addresses);
    info.expires_at = window->expires_at();
    info.port = port_;
    return info;
}

// Commands that only reply return no outputs; closing the window and forgetting a phone return
// whatever the engine produced.
Outputs Server::handle_command(ServerCommand command) {
    return std::visit(
        [&](auto& c) -> Outputs {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, ServerCommand::OpenPairingWindow>) {
                engine_.open_pairing_window(Clock::now());
                // The dereference relies on the window opened on the line before.
                c.reply.send(*pairing_info());
            } else if constexpr (std::is_same_v<T, ServerCommand::GetPairingInfo>) {
                c.reply.send(pairing_info());
            } else if constexpr (std::is_same_v<T, ServerCommand::ClosePairingWindow>) {
                return engine_.cancel_pairing_window();
            } else if constexpr (std::is_same_v<T, ServerCommand::ForgetPhone>) {
                return engine_.forget_phone(c.phone_id);
            } else if constexpr (std::is_same_v<T, ServerCommand::RenamePhone>) {
                engine_.rename_phone(c.phone_id, std::move(c.name));
            } else if constexpr (std::is_same_v<T, ServerCommand::ListPhones>) {
                c.reply.send(engine_.phones());
            } else if constexpr (std::is_same_v<T, ServerCommand::GetLatency>) {
                c.reply.send(engine_.active_latency());
            }
            // Shutdown never comes here: the main loop handles it.
            return {};
        },
        command.value);
}

// Each pass takes at most one item from the net events, the commands or the engine's tick. It
// applies the outputs of that item and yields; when it finds nothing, it arms the alarm and sleeps
// on the notifier. The loop ends when either channel closes or a Shutdown arrives.
asio::awaitable<void> main_loop(std::shared_ptr<Server> server, Receiver<NetEvent> net_rx,
                                Receiver<ServerCommand> command_rx) {
    const auto executor = co_await asio::this_coro::executor;
    const auto& notifier = server->notifier();
    async::AsyncReceiver<NetEvent> net_events(std::move(net_rx), notifier);
    async::AsyncReceiver<ServerCommand> commands(std::move(command_rx), notifier);
    std::optional<async::ReplySender<async::Done>> shutdown_reply;
    // Seeded from the random source, so the order of sources differs from run to run.
    std::minstd_rand pick(random::value<std::uint32_t>());

    for (bool running = true; running;) {
        // Read once per pass, before any handling; a deadline that this pass moves is seen on the
        // next pass.
        const auto deadline = server->engine().next_deadline();
        // Start each pass at a random source, so that none starves the others.
        const unsigned first = static_cast<unsigned>(pick() % 3);
        std::optional<Outputs> outputs;
        for (unsigned k = 0; k < 3 && running && !outputs; ++k) {
            bool closed = false;
            switch ((first + k) % 3) {
            case 0:
                // The event (and the frame's place in its connection's flow)
                // goes once its outputs are computed.
                if (auto event = net_events.try_recv(&closed)) outputs = server->handle_net_event(std::move(*event));
                else if (closed) running = false;
                break;
            case 1:
                if (auto command = commands.try_recv(&closed)) {
                    if (auto* stop = std::get_if<ServerCommand::Shutdown>(&command->value)) {
                        // The reply is kept and sent only after the wind-down, so the caller
                        // learns when the ports are free.
                        shutdown_reply.emplace(std::move(stop->reply));
                        running = false;
                    } else {
                        outputs = server->handle_command(std::move(*command));
                    }
                } else if (closed) {
                    running = false;
                }
                break;
            default:
                if (deadline) {
                    const Instant now = Clock::now();
                    // The engine ticks only once its deadline has arrived, never early.
                    if (now >= *deadline) outputs = server->engine().tick(now);
                }
                break;
            }
        }
        if (outputs) {
            server->apply_outputs(std::move(*outputs));
            // Let the datagram tasks and the connections have their turn: with
            // events still queued this loop would otherwise keep the thread.
            co_await asio::post(executor, async::use_tuple);
        } else if (running) {
            server->arm_alarm();
            co_await notifier->wait();
        }
    }

    // Shutdown: a Bye to every established session, then give the writers up
    // to a second to send what they hold.
    server->stop();
    // Applied while the connections are still in the map, so the Bye frames reach their writers'
    // queues.
    server->apply_outputs(server->engine().close_all());
    for (const auto& task : server->tasks()) task.abort();
    const Instant flush_deadline = Clock::now() + writer_flush_limit;
    auto connections = server->take_connections();
    for (auto& [id, entry] : connections) {
        { auto released = std::move(entry.frames); }
        // join returns false once the shared deadline has passed; the writers still left are not
        // waited for.
        if (!co_await entry.writer.join(flush_deadline)) break;
    }
    connections.clear();
    // The listeners and UDP sockets close as their aborted tasks unwind, on
    // this thread at its next turn; within the same second, so that once the
    // server has stopped its ports are free.
    for (const auto& task : server->tasks()) {
        // The same deadline as the writers, so the two joins together never exceed the limit.
        if (!co_await task.join(flush_deadline)) break;
    }
    QLOG_INFO(target, "server stopped");
    // Empty when the loop ended because a channel closed and not on a Shutdown command.
    if (shutdown_reply) shutdown_reply->send(async::Done{});
}

struct Ipv6Sockets {
    asio::ip::tcp::acceptor listener;
    std::optional<asio::ip::udp::socket> udp;
};

// Both IPv6 sockets or neither: without its UDP socket the listener is given up too.
std::expected<Ipv6Sockets, std::error_code> bind_ipv6(const asio::any_io_executor& executor,
                                                      const asio::ip::address_v6& address, std::uint16_t tcp_port,
                                                      std::optional<std::uint16_t> udp_port) {
    // tcp_port is the IPv4 listener's port, so both families share it; udp_port is present only
    // when IPv4 got a UDP socket, and IPv6 UDP reuses that port.
    std::error_code ec;
    auto listener = open_listener(executor, {address, tcp_port}, ec);
    if (ec) return std::unexpected(ec);
    Ipv6Sockets sockets{std::move(listener), std::nullopt};
    if (udp_port) {
        auto udp = open_udp_socket(executor, {address, *udp_port}, ec);
        // Returning here drops the listener opened above, which keeps the both-or-neither rule.
        if (ec) return std::unexpected(ec);
        sockets.udp.emplace(std::move(udp));
    }
    return sockets;
}

// Formats as "Some(5000)" or "None".
std::string debug_port(std::optional<std::uint16_t> port) {
    return port ? fmt::format("Some({})", *port) : std::string("None");
}

}  // namespace

Result<ServerHandle> start(ServerConfig config) {
    std::unique_ptr<async::LoopThread> thread;
    try {
        // A thread that fails to start throws std::system_error, which becomes an error result.
        thread = std::make_unique<async::LoopThread>("quillory-server");
    } catch (const std::system_error& e) {
        return fail(Error::from_code(e.code()).context("can't start the server's thread"));
    }
    const asio::any_io_executor executor = thread->executor();
    // local_only binds only the loopback addresses, so other machines cannot connect.
    const auto v4 = config.local_only ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any();
    const auto v6 = config.local_only ? asio::ip::address_v6::loopback() : asio::ip::address_v6::any();

    std::error_code ec;
    // When config.port is 0 the system picks one; the bound endpoint gives the actual number,
    // which the UDP and IPv6 sockets and the pairing info then reuse.
    auto listener = open_listener(executor, {v4, config.port}, ec);
    asio::ip::tcp::endpoint bound;
    if (!ec) bound = listener.local_endpoint(ec);
    // Returning drops the configuration: the device keys are wiped, the sink released.
    if (ec) return fail(Error::from_code(standard_error(ec)));
    const std::uint16_t port = bound.port();
    std::vector<asio::ip::tcp::acceptor> listeners;
    listeners.push_back(std::move(listener));
    std::vector<asio::ip::udp::socket> udp_sockets;
    std::optional<std::uint16_t> udp_port;

    // The TCP port is tried first, then any free port; when both fail udp_port stays empty and the
    // engine is built with no UDP port.
    if (config.udp) {
        auto udp = open_udp_socket(executor, {v4, port}, ec);
        if (ec) {
            QLOG_WARN(target, fmt::format("UDP port {} unavailable ({}), using another one", port, ec.message()));
            udp = open_udp_socket(executor, {v4, 0}, ec);
            if (ec) QLOG_WARN(target, fmt::format("no UDP socket ({}); pen data goes over TCP", ec.message()));
        }
        if (!ec) {
            // Read back because the fallback bound port 0 and only the endpoint tells which port
            // the system chose.
            const auto local = udp.local_endpoint(ec);
            if (!ec) {
                udp_port = local.port();
                udp_sockets.push_back(std::move(udp));
            }
        }
    }

    // Failing on IPv6 is only a warning; IPv4 keeps working alone.
    if (config.ipv6) {
        auto sockets = bind_ipv6(executor, v6, port, udp_port);
        if (!sockets) {
            QLOG_WARN(target, fmt::format("not listening on IPv6: {}", sockets.error().message()));
        } else {
            listeners.push_back(std::move(sockets->listener));
            if (sockets->udp) udp_sockets.push_back(std::move(*sockets->udp));
        }
    }

    // udp_port goes to the engine as it is; empty when no UDP socket was bound.
    engine::EngineConfig engine_config{config.pc_name, config.os, config.pc_id, udp_port, config.loopback_is_wifi};
    auto [net_tx, net_rx] = make_channel<NetEvent>();
    auto [command_tx, command_rx] = make_channel<ServerCommand>();
    auto [event_tx, event_rx] = make_channel<engine::EngineEvent>();
    auto episodes = std::make_shared<Episodes>(config.episode_quiet);
    // The admission check and the report task share one Episodes object.
    auto admission = std::make_shared<Admission>(config.max_connections, max_unauthenticated_per_peer, episodes);

    QLOG_INFO(target, "listening", {"port", port}, {"udp_port", debug_port(udp_port)});

    engine::Engine engine(std::move(engine_config), std::move(config.paired_phones), Clock::now());
    // Without a configured detector, pairing falls back to pairing_addresses().
    if (!config.detect_addresses) config.detect_addresses = [] { return pairing_addresses(); };
    auto server = std::make_shared<Server>(executor, std::move(engine), std::move(config.advertised_hosts),
                                           std::move(config.detect_addresses), std::move(config.inject_sink),
                                           std::move(event_tx), port);

    // Everything on the one thread, so nothing needs a strand of its own
    // but a connection's reader and writer (which work on any executor).
    std::vector<async::Task> tasks;
    for (auto& l : listeners) {
        tasks.push_back(async::Task::spawn_on(executor, accept_loop(std::move(l), net_tx, admission, config.write_limits)));
    }
    for (auto& s : udp_sockets) {
        // Each handler holds the Server by shared pointer, keeping it alive while its UDP task
        // runs.
        auto handler = [server](std::span<const std::uint8_t> payload, const net::SocketAddr& peer, Instant at) {
            return server->handle_datagram(payload, peer, at);
        };
        tasks.push_back(async::Task::spawn_on(executor, udp_loop(std::move(s), std::move(handler))));
    }
    tasks.push_back(async::Task::spawn_on(executor, report_episodes(std::move(episodes))));
    // Only the accept tasks (and the readers they start) hold senders now, so
    // the main loop sees the channel close once they have all ended.
    { auto released = std::move(net_tx); }
    server->set_tasks(std::move(tasks));

    // Started last, after set_tasks, so the shutdown path sees every task it must abort and join.
    auto main_task = async::Task::spawn_on(executor, main_loop(server, std::move(net_rx), std::move(command_rx)));
    return ServerHandle{std::move(thread), std::move(main_task), std::move(command_tx), port, udp_port,
                        std::move(event_rx)};
}

namespace {

// Gives nullopt when the command channel refuses the send; otherwise it returns what the reply
// receiver yields.
template <class Reply, class Make>
asio::awaitable<std::optional<Reply>> ask(const Sender<ServerCommand>& commands, Make make) {
    auto [tx, rx] = async::make_reply<Reply>();
    if (!commands.send(make(std::move(tx)))) co_return std::nullopt;
    co_return co_await rx.receive();
}

}  // namespace

asio::awaitable<std::optional<PairingInfo>> ServerHandle::open_pairing_window() const {
    co_return co_await ask<PairingInfo>(commands, [](auto reply) {
        return ServerCommand{ServerCommand::OpenPairingWindow{std::move(reply)}};
    });
}

// Flattens the nested optional, so an unanswered request and a closed window both give nullopt.
asio::awaitable<std::optional<PairingInfo>> ServerHandle::pairing_info() const {
    auto answer = co_await ask<std::optional<PairingInfo>>(commands, [](auto reply) {
        return ServerCommand{ServerCommand::GetPairingInfo{std::move(reply)}};
    });
    co_return answer ? std::move(*answer) : std::nullopt;
}

asio::awaitable<std::optional<std::vector<engine::PairedPhone>>> ServerHandle::list_phones() const {
    co_return co_await ask<std::vector<engine::PairedPhone>>(commands, [](auto reply) {
        return ServerCommand{ServerCommand::ListPhones{std::move(reply)}};
    });
}

// Flattened the same way as pairing_info: an unanswered request gives nullopt.
asio::awaitable<LatencyReply> ServerHandle::latency() const {
    auto answer = co_await ask<LatencyReply>(commands, [](auto reply) {
        return ServerCommand{ServerCommand::GetLatency{std::move(reply)}};
    });
    co_return answer ? std::move(*answer) : std::nullopt;
}

// True only once the main loop has sent Done, after its wind-down has finished.
asio::awaitable<bool> ServerHandle::shutdown() const {
    auto answer = co_await ask<async::Done>(commands, [](auto reply) {
        return ServerCommand{ServerCommand::Shutdown{std::move(reply)}};
    });
    co_return answer.has_value();
}

// The entry is copied out before it is erased, so the caller keeps its values.
std::optional<SlowNetwork::Entry> SlowNetwork::take(SessionId session) {
    auto it = entries_.find(session);
    if (it == entries_.end()) return std::nullopt;
    Entry e = it->second;
    entries_.erase(it);
    return e;
}

// Logs once per slow stretch: the first reading at or over threshold_us warns and records it,
// later slow readings only raise worst, and the first faster reading removes the entry and logs
// the recovery. For example, 150 ms and then 220 ms, both slow, followed by a fast reading give
// one warning and then a recovery log with worst_ms 220.
void SlowNetwork::on_round_trip(SessionId session, std::int64_t rtt_us, Instant now) {
    if (rtt_us < threshold_us) {
        if (auto e = take(session)) {
            QLOG_INFO(target, "network back to normal", {"session_id", session}, {"rtt_ms", to_ms(rtt_us)},
                      {"worst_ms", to_ms(e->worst)}, {"lasted_s", whole_seconds_since(e->since, now)});
        }
        return;
    }
    if (auto it = entries_.find(session); it != entries_.end()) {
        it->second.worst = std::max(it->second.worst, rtt_us);
        return;
    }
    QLOG_WARN(target, "slow network: round trip over 100 ms", {"session_id", session}, {"rtt_ms", to_ms(rtt_us)});
    entries_.emplace(session, Entry{rtt_us, now});
}

// Removes the session's entry so it does not linger after the session; logs only when the session
// ended in a slow stretch.
void SlowNetwork::on_session_ended(SessionId session, Instant now) {
    if (auto e = take(session)) {
        QLOG_INFO(target, "session ended during slow network", {"session_id", session}, {"worst_ms", to_ms(e->worst)},
                  {"lasted_s", whole_seconds_since(e->since, now)});
    }
}

}  // namespace quillory::server
