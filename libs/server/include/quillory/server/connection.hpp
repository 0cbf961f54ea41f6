#pragma once
// The socket tasks: one accept task per TCP listener, one datagram task per
// UDP socket, and a reader and a writer per connection. They never look
// inside a frame; they pass bytes to the server's main loop as NetEvents and
// write the frames the main loop queues.

#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <quillory/core/async.hpp>
#include <quillory/core/channel.hpp>
#include <quillory/engine/engine.hpp>
#include <quillory/engine/socket_addr.hpp>

namespace quillory::server {

using engine::ConnectionId;
using Instant = engine::Instant;

// One item of a connection's outgoing queue: a frame (without its length), or
// the close marker, which asks the writer to send everything queued before it
// and then close.
struct Outgoing {
    std::vector<std::uint8_t> frame;
    bool close = false;
    static Outgoing close_marker() { return {{}, true}; }
};

// Everything the socket tasks tell the main loop.
struct NetEvent {
    struct Connected {
        net::SocketAddr peer;
        Sender<Outgoing> frames;
        async::Task writer;
        ConnectionId connection = 0;
    };
    struct Frame {
        std::vector<std::uint8_t> payload;
        Instant received_at;
        ConnectionId connection = 0;
    };
    struct Closed {
        ConnectionId connection = 0;
    };
    struct Datagram {
        std::vector<std::uint8_t> payload;
        Instant received_at;
        net::SocketAddr peer;
    };
    std::variant<Connected, Frame, Closed, Datagram> value;
};

inline constexpr std::size_t read_buffer_size = 8192;
inline constexpr std::size_t max_datagram_size = 2048;
inline constexpr std::chrono::milliseconds accept_retry_pause{100};

// Counters shared by the accept tasks and the readers.
struct ConnectionCounters {
    std::atomic<std::size_t> active{0};  // admitted connections whose reader has not ended
    std::atomic<std::uint64_t> next_id{1};
};

// Sets the connection up and spawns its writer and reader on one strand;
// `Connected` is queued before the reader starts, so the main loop sees it
// before any Frame or Closed of the connection. The counters' `active` slot
// was taken by the caller; the reader gives it back when it ends.
void spawn_connection(ConnectionId id, asio::ip::tcp::socket socket, const net::SocketAddr& peer,
                      const Sender<NetEvent>& events, std::shared_ptr<ConnectionCounters> counters);

// What a connection's reader and writer share. Both run on one strand, so the
// writer's stop signal is a plain flag plus a cancel of the pending read.
struct ConnectionSocket {
    explicit ConnectionSocket(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    bool stop_reader = false;
};

asio::awaitable<void> read_connection(std::shared_ptr<ConnectionSocket> shared, ConnectionId id, Sender<NetEvent> events,
                                      std::shared_ptr<ConnectionCounters> counters);

asio::awaitable<void> write_connection(std::shared_ptr<ConnectionSocket> shared, Receiver<Outgoing> queue,
                                       ConnectionId id);

// Admits connections from local addresses, at most `max_connections` at once.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, Sender<NetEvent> events,
                                  std::shared_ptr<ConnectionCounters> counters, std::size_t max_connections);

// Passes every datagram from a local address on; ends when the main loop has gone.
asio::awaitable<void> udp_loop(asio::ip::udp::socket socket, Sender<NetEvent> events);

}  // namespace quillory::server
