#include "quillory/server/connection.hpp"

#include <algorithm>

#include <asio.hpp>

#include <quillory/core/log.hpp>

#include "quillory/server/framing.hpp"
#include "quillory/server/local_addresses.hpp"
#include "quillory/server/socket_addr_asio.hpp"
#include "quillory/server/sockets.hpp"

namespace quillory::server {
namespace {

constexpr const char* target = "quillory_server::server";

}  // namespace

std::optional<Admission::Refused> Admission::admit(const net::IpAddr& peer) {
    std::lock_guard lock(mutex_);
    if (active_ >= max_connections_) return Refused{Refusal::TooMany, false};
    Peer* entry = find(peer);
    if (entry && entry->unauthenticated >= max_unauthenticated_) {
        const bool first = !entry->warned;
        entry->warned = true;
        return Refused{Refusal::TooManyFromPeer, first};
    }
    if (!entry) entry = &peers_.emplace_back(Peer{peer});
    ++entry->unauthenticated;
    ++active_;
    return std::nullopt;
}

void Admission::authenticated(const net::IpAddr& peer) {
    std::lock_guard lock(mutex_);
    give_back(peer);
}

void Admission::ended(const net::IpAddr& peer, bool unauthenticated) {
    std::lock_guard lock(mutex_);
    if (active_ > 0) --active_;
    if (unauthenticated) give_back(peer);
}

std::size_t Admission::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

std::size_t Admission::unauthenticated(const net::IpAddr& peer) const {
    std::lock_guard lock(mutex_);
    for (const auto& p : peers_)
        if (p.ip == peer) return p.unauthenticated;
    return 0;
}

Admission::Peer* Admission::find(const net::IpAddr& ip) {
    for (auto& p : peers_)
        if (p.ip == ip) return &p;
    return nullptr;
}

void Admission::give_back(const net::IpAddr& ip) {
    auto it = std::find_if(peers_.begin(), peers_.end(), [&](const Peer& p) { return p.ip == ip; });
    if (it == peers_.end()) return;
    if (it->unauthenticated > 0) --it->unauthenticated;
    if (it->unauthenticated < max_unauthenticated_) it->warned = false;
    if (it->unauthenticated == 0) peers_.erase(it);
}

bool ConnectionFlow::try_take_place() {
    if (stopping()) return false;
    // Only the reader adds, so the test and the increment cannot race each other.
    if (in_flight_.load(std::memory_order_acquire) >= frame_limit_) return false;
    in_flight_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

asio::awaitable<bool> ConnectionFlow::wait_for_place() {
    while (!stopping()) {
        if (try_take_place()) co_return true;
        // A place given back after the test above leaves its notification
        // stored, so this wait cannot miss it.
        const bool woken = co_await room_.wait();
        if (!woken) break;
    }
    co_return false;
}

void ConnectionFlow::give_place_back() {
    if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) == frame_limit_) room_.notify();
}

void ConnectionFlow::stop_reading() {
    stopping_.store(true, std::memory_order_release);
    room_.notify();
}

void ConnectionFlow::authenticated() {
    if (unauthenticated_.exchange(false)) admission_->authenticated(peer_);
}

void ConnectionFlow::ended() { admission_->ended(peer_, unauthenticated_.exchange(false)); }

void spawn_connection(ConnectionId id, asio::ip::tcp::socket socket, const net::SocketAddr& peer,
                      const Sender<NetEvent>& events, std::shared_ptr<Admission> admission) {
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);

    // Reader and writer share the socket, so they share one strand.
    const asio::any_io_executor strand = asio::make_strand(socket.get_executor());
    auto shared = std::make_shared<ConnectionSocket>(std::move(socket));
    auto flow = std::make_shared<ConnectionFlow>(strand, std::move(admission), peer.ip);
    auto [queue_tx, queue_rx] = make_channel<Outgoing>();

    auto writer = async::Task::spawn_on(strand, write_connection(shared, std::move(queue_rx), id, flow));
    events.send(NetEvent{NetEvent::Connected{peer, std::move(queue_tx), std::move(writer), id, flow}});
    async::Task::spawn_on(strand, read_connection(std::move(shared), id, events, std::move(flow)));
}

asio::awaitable<void> read_connection(std::shared_ptr<ConnectionSocket> shared, ConnectionId id, Sender<NetEvent> events,
                                      std::shared_ptr<ConnectionFlow> flow) {
    std::vector<std::uint8_t> buffer(read_buffer_size, 0);
    framing::StreamReader pending;

    for (bool reading = true; reading && !flow->stopping();) {
        auto [ec, n] = co_await shared->socket.async_read_some(asio::buffer(buffer), async::use_tuple);
        // Stopped by the writer or a pending close: end without a word.
        if (flow->stopping() || async::cancelled(co_await asio::this_coro::cancellation_state)) break;
        if (ec == asio::error::eof) {
            QLOG_INFO(target, "connection closed by the peer", {"conn", id});
            break;
        }
        if (ec) {
            QLOG_INFO(target, fmt::format("connection read failed: {}", ec.message()), {"conn", id},
                      {"kind", error_kind_name(ec)});
            break;
        }
        // One instant for every frame this read completes.
        const Instant now = std::chrono::steady_clock::now();
        pending.append(std::span(buffer.data(), n));
        for (;;) {
            auto frame = pending.next();
            if (!frame) {
                QLOG_DEBUG(target, fmt::format("framing error: {}", frame.error().text()), {"conn", id});
                reading = false;
                break;
            }
            if (!*frame) break;
            // The main loop is the consumer: wait while it has this connection's
            // share to handle.
            bool placed = flow->try_take_place();
            if (!placed) placed = co_await flow->wait_for_place();
            if (!placed) {
                reading = false;
                break;
            }
            if (!events.send(NetEvent{NetEvent::Frame{std::move(**frame), now, id, FlowPlace(flow)}})) {
                reading = false;
                break;
            }
        }
    }
    events.send(NetEvent{NetEvent::Closed{id}});
    flow->ended();
}

asio::awaitable<void> write_connection(std::shared_ptr<ConnectionSocket> shared, Receiver<Outgoing> queue,
                                       ConnectionId id, std::shared_ptr<ConnectionFlow> flow) {
    async::AsyncReceiver<Outgoing> items(std::move(queue), co_await asio::this_coro::executor);
    for (;;) {
        auto item = co_await items.recv();
        if (!item || item->close) break;
        auto wire = framing::encode(item->frame);
        if (!wire) break;  // too large for the stream: the connection closes without a word
        auto [ec, written] = co_await asio::async_write(shared->socket, asio::buffer(*wire), async::use_tuple);
        if (ec) {
            QLOG_INFO(target, fmt::format("connection write failed: {}", ec.message()), {"conn", id},
                      {"kind", error_kind_name(ec)});
            break;
        }
    }
    asio::error_code ignored;
    shared->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    // Stop the reader (same strand): its pending read completes as cancelled.
    flow->stop_reading();
    shared->socket.cancel(ignored);
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, Sender<NetEvent> events,
                                  std::shared_ptr<Admission> admission) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::error_code ec;
        asio::ip::tcp::endpoint endpoint;
        asio::ip::tcp::socket socket = co_await accept_next(listener, ec, endpoint);
        if (co_await async::stop_requested()) co_return;
        if (ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block) continue;
        if (ec) {
            QLOG_WARN(target, fmt::format("accept failed: {}", ec.message()));
            if (!co_await async::sleep_until(async::Clock::now() + accept_retry_pause)) co_return;
            continue;
        }
        const net::SocketAddr peer = to_socket_addr(endpoint);
        if (!is_local_address(peer.ip)) {
            QLOG_DEBUG(target, "rejected connection from a non-local address", {"peer", peer.to_string()});
            continue;  // closed unread as `socket` goes
        }
        if (const auto refused = admission->admit(peer.ip)) {
            if (refused->why == Admission::Refusal::TooMany) {
                QLOG_WARN(target, "too many connections, rejected", {"peer", peer.to_string()});
            } else if (refused->first) {
                // Once per episode: a peer that keeps reconnecting would flood the log.
                QLOG_WARN(target, "too many unauthenticated connections from one address, rejected",
                          {"peer", peer.to_string()});
            } else {
                QLOG_DEBUG(target, "too many unauthenticated connections from one address, rejected",
                           {"peer", peer.to_string()});
            }
            continue;
        }
        spawn_connection(admission->next_id(), std::move(socket), peer, events, admission);
    }
}

asio::awaitable<void> udp_loop(asio::ip::udp::socket socket, DatagramHandler handler) {
    // One byte more than the largest accepted datagram: a full buffer means the
    // datagram was cut, which is a receive error.
    std::vector<std::uint8_t> buffer(max_datagram_size + 1, 0);
    asio::ip::udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, async::use_tuple);
        if (async::cancelled(co_await asio::this_coro::cancellation_state) || ec == asio::error::bad_descriptor) co_return;
        if (!ec && n > max_datagram_size) ec = asio::error::message_size;
        if (ec) {
            QLOG_TRACE(target, fmt::format("udp recv: {}", ec.message()));
            continue;
        }
        const net::SocketAddr peer = to_socket_addr(from);
        if (!is_local_address(peer.ip)) continue;
        if (!handler(std::span(buffer.data(), n), peer, std::chrono::steady_clock::now())) co_return;
    }
}

}  // namespace quillory::server
