#pragma once
// The socket tasks: one accept task per TCP listener, one datagram task per
// UDP socket, and a reader and a writer per connection. They never look
// inside a frame; they pass bytes to the server's main loop and write the
// frames the main loop queues.
//
// The server runs them all on its one network thread (server.hpp); a
// connection's reader and writer share a strand, so the connection tasks are
// sound on any executor. Memory stays bounded whatever a peer sends or fails
// to read: a reader waits while its connection already has
// `frames_in_flight` frames waiting for the main loop, and while more than a
// limit of bytes waits for its writer; a writer whose peer takes nothing for
// a while closes the connection; datagrams are handled as they are taken off
// the socket, on the main loop's thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <quillory/core/async.hpp>
#include <quillory/core/channel.hpp>
#include <quillory/core/log.hpp>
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

inline constexpr std::size_t read_buffer_size = 8192;
// The longest datagram the link protocol sends; longer ones are dropped.
inline constexpr std::size_t max_datagram_size = 2048;
inline constexpr std::chrono::milliseconds accept_retry_pause{100};
// Frames of one connection that may wait for the main loop at once.
inline constexpr std::size_t frames_in_flight = 16;
// Connections from one address that may be open before their session is
// established, so that one peer cannot take every slot with stalled handshakes.
inline constexpr std::size_t max_unauthenticated_per_peer = 4;
// Refusals, or closes of connections that never authenticated, of one kind
// from one address less than this apart belong to one episode, which is
// logged once, then at DEBUG, and counted when it ends: a peer that keeps
// reconnecting must not fill the log.
inline constexpr std::chrono::seconds episode_quiet_period{30};
// Episodes kept apart by address at once; beyond them, the further addresses
// share one episode per kind.
inline constexpr std::size_t max_episodes = 64;

// How much a connection may hold for a peer that reads slowly or not at all.
struct WriteLimits {
    // Bytes queued for the writer and not yet taken by the system; above it
    // the reader reads nothing more from the connection.
    std::size_t queued_bytes = 256 * 1024;
    // How long one frame may wait for room in the system's buffer before the
    // peer counts as reading nothing and the connection is closed.
    std::chrono::steady_clock::duration stall = std::chrono::seconds(10);
};

// The episodes of refusals and of unauthenticated closes, per address (per
// /64 for IPv6), so that one host's churn hides no other's. The table is
// bounded: once it holds `capacity` episodes, the events of any further
// address join one shared episode of "other addresses". Thread-safe.
class Episodes {
public:
    using Clock = std::chrono::steady_clock;
    enum class Kind : std::uint8_t { TooMany, TooManyFromPeer, ClosedUnauthenticated };
    struct Ended {
        Kind kind = Kind::TooMany;
        std::optional<net::IpAddr> from;  // the address or /64; none for the other addresses
        std::uint64_t count = 0;
        Clock::duration lasted{};
        bool operator==(const Ended&) const = default;
    };

    explicit Episodes(Clock::duration quiet = episode_quiet_period, std::size_t capacity = max_episodes)
        : quiet_(quiet), capacity_(capacity) {}

    // Counts one event; true when it begins an episode.
    bool note(Kind kind, const net::IpAddr& peer, Clock::time_point now = Clock::now());
    // Takes the episodes quiet for the quiet period by `now`; those of a
    // single event, already told in full, are dropped without a word.
    std::vector<Ended> take_ended(Clock::time_point now);
    // When the next open episode ends, if none gets another event.
    std::optional<Clock::time_point> next_end() const;
    Clock::duration quiet() const { return quiet_; }

    // What an address is kept under: an IPv4 address itself, an IPv6
    // address by its first 64 bits.
    static net::IpAddr block_of(const net::IpAddr& peer);

private:
    struct Entry {
        Kind kind;
        std::optional<net::IpAddr> from;
        std::uint64_t count = 0;
        Clock::time_point first, last;
    };
    const Clock::duration quiet_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Logs each episode's count as it ends, and at the end of the task those
// still open.
asio::awaitable<void> report_episodes(std::shared_ptr<Episodes> episodes);

// Which connections come in: at most `max_connections` at once, and of those
// at most `max_unauthenticated` per address that have no established session
// yet (an established session never counts against its address). Loopback
// peers are exempt from the per-address count: every USB device reaches us
// through adb from 127.0.0.1, and any local process could otherwise keep
// them all out. IPv6 peers count per /64, the block one host can take
// addresses from. Shared by the accept tasks, the readers and the main loop;
// thread-safe.
class Admission {
public:
    using Clock = std::chrono::steady_clock;
    enum class Refusal { TooMany, TooManyFromPeer };
    struct Refused {
        Refusal why;
        bool first = false;  // the first refusal of its kind from its address in an episode: worth a warning
    };

    explicit Admission(std::size_t max_connections, std::size_t max_unauthenticated = max_unauthenticated_per_peer,
                       std::shared_ptr<Episodes> episodes = std::make_shared<Episodes>())
        : max_connections_(max_connections), max_unauthenticated_(max_unauthenticated), episodes_(std::move(episodes)) {}

    // Takes a slot for a new, unauthenticated connection from `peer`.
    std::optional<Refused> admit(const net::IpAddr& peer, Clock::time_point now = Clock::now());
    // The connection's session is established: it no longer counts against `peer`.
    void authenticated(const net::IpAddr& peer);
    // A connection ended and gives its slot back.
    void ended(const net::IpAddr& peer, bool unauthenticated);

    std::size_t active() const;
    // The unauthenticated connections counted against `peer`'s address (or block).
    std::size_t unauthenticated(const net::IpAddr& peer) const;
    // Ids run 1, 2, 3 ... across all listeners; refused connections take none.
    ConnectionId next_id() { return next_id_.fetch_add(1); }
    // Where refusals and the closes of unauthenticated connections are counted.
    const std::shared_ptr<Episodes>& episodes() const { return episodes_; }

    // What `peer` is counted under: an IPv4 address itself, an IPv6 address
    // by its first 64 bits; none for a loopback address.
    static std::optional<net::IpAddr> counted_as(const net::IpAddr& peer);

private:
    struct Peer {
        net::IpAddr key;
        std::size_t unauthenticated = 0;
    };
    Peer* find(const net::IpAddr& key);
    void give_back(const net::IpAddr& peer);

    const std::size_t max_connections_;
    const std::size_t max_unauthenticated_;
    mutable std::mutex mutex_;
    std::size_t active_ = 0;
    std::vector<Peer> peers_;  // only keys with unauthenticated connections
    std::shared_ptr<Episodes> episodes_;
    std::atomic<std::uint64_t> next_id_{1};
};

// What a connection's reader shares with the main loop and the writer: how
// many of its frames wait for the main loop, how many bytes wait for the
// writer, whether the reader must stop, and its place in the Admission.
// Thread-safe.
class ConnectionFlow {
public:
    ConnectionFlow(const asio::any_io_executor& reader_executor, std::shared_ptr<Admission> admission, net::IpAddr peer,
                   WriteLimits limits = {}, std::size_t frame_limit = frames_in_flight)
        : room_(reader_executor),
          admission_(std::move(admission)),
          peer_(peer),
          limits_(limits),
          frame_limit_(frame_limit) {}

    // The reader: a place for one more frame; waits while the connection has
    // `frame_limit` frames in flight or more than the write limit queued for
    // its writer. False once the reader must stop.
    bool try_take_place();
    asio::awaitable<bool> wait_for_place();
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    // The reader, once, when it ends: the connection's slot is free again.
    void ended();

    // The main loop, once it has handled (or dropped) a frame.
    void give_place_back();
    // A close is pending (the main loop) or the writer has finished: the
    // reader reads no more.
    void stop_reading();
    // The connection's session is established.
    void authenticated();
    // The level of a line telling how the connection ended: INFO for an
    // authenticated one; for one that never was, INFO only when it begins
    // an episode for its address, else DEBUG. A connection is counted once.
    logging::Level close_level();

    // The main loop queued a frame of `bytes` for the writer; the writer
    // handed one to the system (or dropped it).
    void queued(std::size_t bytes);
    void written(std::size_t bytes);
    std::size_t queued_bytes() const { return queued_.load(std::memory_order_acquire); }
    bool over_write_limit() const { return queued_bytes() > limits_.queued_bytes; }
    const WriteLimits& limits() const { return limits_; }

private:
    async::Notifier room_;
    std::shared_ptr<Admission> admission_;
    net::IpAddr peer_;
    WriteLimits limits_;
    std::size_t frame_limit_;
    std::atomic<std::size_t> in_flight_{0};
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> unauthenticated_{true};  // still counted against its address
    std::atomic<bool> authenticated_{false};
    std::atomic<bool> close_counted_{false};
};

// A frame's place in its connection's flow, given back when the frame goes.
class FlowPlace {
public:
    FlowPlace() = default;
    explicit FlowPlace(std::shared_ptr<ConnectionFlow> flow) : flow_(std::move(flow)) {}
    FlowPlace(FlowPlace&&) noexcept = default;
    FlowPlace& operator=(FlowPlace&& other) noexcept {
        release();
        flow_ = std::move(other.flow_);
        return *this;
    }
    ~FlowPlace() { release(); }

private:
    void release() {
        if (flow_) flow_->give_place_back();
        flow_.reset();
    }
    std::shared_ptr<ConnectionFlow> flow_;
};

// Everything the connection tasks tell the main loop.
struct NetEvent {
    struct Connected {
        net::SocketAddr peer;
        Sender<Outgoing> frames;
        async::Task writer;
        ConnectionId connection = 0;
        std::shared_ptr<ConnectionFlow> flow;
    };
    struct Frame {
        std::vector<std::uint8_t> payload;
        Instant received_at;
        ConnectionId connection = 0;
        FlowPlace place;  // given back once the main loop is done with the frame
    };
    struct Closed {
        ConnectionId connection = 0;
    };
    std::variant<Connected, Frame, Closed> value;
};

// Sets the connection up and spawns its writer and reader on one strand;
// `Connected` is queued before the reader starts, so the main loop sees it
// before any Frame or Closed of the connection. The caller has taken the
// connection's slot in `admission`; the reader gives it back when it ends.
void spawn_connection(ConnectionId id, asio::ip::tcp::socket socket, const net::SocketAddr& peer,
                      const Sender<NetEvent>& events, std::shared_ptr<Admission> admission, WriteLimits limits = {});

// The socket both of a connection's tasks use, on their one strand.
struct ConnectionSocket {
    explicit ConnectionSocket(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
};

asio::awaitable<void> read_connection(std::shared_ptr<ConnectionSocket> shared, ConnectionId id, Sender<NetEvent> events,
                                      std::shared_ptr<ConnectionFlow> flow);

// Writes the queued frames; when it finishes it stops the reader. A frame
// that can't be written within the stall limit (the peer reads nothing)
// closes the connection with a warning.
asio::awaitable<void> write_connection(std::shared_ptr<ConnectionSocket> shared, Receiver<Outgoing> queue,
                                       ConnectionId id, std::shared_ptr<ConnectionFlow> flow);

// Admits connections from local addresses as `admission` allows.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, Sender<NetEvent> events,
                                  std::shared_ptr<Admission> admission, WriteLimits limits = {});

// Called for every datagram from a local address that the protocol could
// have sent, on the datagram task's executor; false when the receiver has
// gone, which ends the task.
using DatagramHandler = std::function<bool(std::span<const std::uint8_t> payload, const net::SocketAddr& peer,
                                           Instant received_at)>;

// Takes the datagrams off the socket as they come (DatagramReceiver) and
// hands each to `handler`; the server runs it on its network thread, so a
// datagram is handled as soon as it is read and none waits in a queue.
// Between two full batches it lets the other tasks of its executor run.
asio::awaitable<void> udp_loop(asio::ip::udp::socket socket, DatagramHandler handler);

}  // namespace quillory::server
