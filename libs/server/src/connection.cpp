#include "quillory/server/connection.hpp"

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

void spawn_connection(ConnectionId id, asio::ip::tcp::socket socket, const net::SocketAddr& peer,
                      const Sender<NetEvent>& events, std::shared_ptr<ConnectionCounters> counters) {
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);

    // Reader and writer share the socket, so they share one strand.
    const asio::any_io_executor strand = asio::make_strand(socket.get_executor());
    auto shared = std::make_shared<ConnectionSocket>(std::move(socket));
    auto [queue_tx, queue_rx] = make_channel<Outgoing>();

    auto writer = async::Task::spawn_on(strand, write_connection(shared, std::move(queue_rx), id));
    events.send(NetEvent{NetEvent::Connected{peer, std::move(queue_tx), std::move(writer), id}});
    async::Task::spawn_on(strand, read_connection(std::move(shared), id, events, std::move(counters)));
}

asio::awaitable<void> read_connection(std::shared_ptr<ConnectionSocket> shared, ConnectionId id, Sender<NetEvent> events,
                                      std::shared_ptr<ConnectionCounters> counters) {
    std::vector<std::uint8_t> buffer(read_buffer_size, 0);
    framing::StreamReader pending;

    for (bool reading = true; reading && !shared->stop_reader;) {
        auto [ec, n] = co_await shared->socket.async_read_some(asio::buffer(buffer), async::use_tuple);
        // Stopped by the writer: end without a word.
        if (shared->stop_reader || co_await async::stop_requested()) break;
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
            if (!events.send(NetEvent{NetEvent::Frame{std::move(**frame), now, id}})) {
                reading = false;
                break;
            }
        }
    }
    events.send(NetEvent{NetEvent::Closed{id}});
    counters->active.fetch_sub(1);
}

asio::awaitable<void> write_connection(std::shared_ptr<ConnectionSocket> shared, Receiver<Outgoing> queue,
                                       ConnectionId id) {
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
    shared->stop_reader = true;
    shared->socket.cancel(ignored);
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, Sender<NetEvent> events,
                                  std::shared_ptr<ConnectionCounters> counters, std::size_t max_connections) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [wait_ec] = co_await listener.async_wait(asio::ip::tcp::acceptor::wait_read, async::use_tuple);
        if (co_await async::stop_requested()) co_return;
        std::error_code ec = wait_ec;
        asio::ip::tcp::socket socket(executor);
        asio::ip::tcp::endpoint endpoint;
        if (!ec) socket = accept_pending(listener, ec, &endpoint);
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
        // Test and increment in one step, so two listeners never overshoot.
        std::size_t active = counters->active.load();
        bool admitted = false;
        while (active < max_connections) {
            if (counters->active.compare_exchange_weak(active, active + 1)) {
                admitted = true;
                break;
            }
        }
        if (!admitted) {
            QLOG_WARN(target, "too many connections, rejected", {"peer", peer.to_string()});
            continue;
        }
        const ConnectionId id = counters->next_id.fetch_add(1);
        spawn_connection(id, std::move(socket), peer, events, counters);
    }
}

asio::awaitable<void> udp_loop(asio::ip::udp::socket socket, Sender<NetEvent> events) {
    // One byte more than the largest accepted datagram: a full buffer means the
    // datagram was cut, which is a receive error.
    std::vector<std::uint8_t> buffer(max_datagram_size + 1, 0);
    asio::ip::udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, async::use_tuple);
        if (co_await async::stop_requested() || ec == asio::error::bad_descriptor) co_return;
        if (!ec && n > max_datagram_size) ec = asio::error::message_size;
        if (ec) {
            QLOG_TRACE(target, fmt::format("udp recv: {}", ec.message()));
            continue;
        }
        const net::SocketAddr peer = to_socket_addr(from);
        if (!is_local_address(peer.ip)) continue;
        std::vector<std::uint8_t> payload(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (!events.send(NetEvent{NetEvent::Datagram{std::move(payload), std::chrono::steady_clock::now(), peer}})) co_return;
    }
}

}  // namespace quillory::server
