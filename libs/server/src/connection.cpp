/*
 * Accepts TCP connections from local addresses and runs each one as a reader coroutine and a
 * writer coroutine on one strand, and runs a loop for local UDP datagrams. Before a socket is
 * spawned, Admission caps open connections overall and unauthenticated ones per address block.
 * ConnectionFlow is shared by the reader, the writer and the main loop: it holds back reading
 * while too many frames wait for the main loop or too many bytes wait to be written. Episodes
 * groups repeated refusals and unauthenticated closes by kind and block, so the first is reported
 * once and a summary follows when the run goes quiet; report_episodes drives those summaries.
 */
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

// A null `from` is the shared entry that note falls back to when its table is full, and an IPv6
// block keeps only its first 8 bytes, hence the /64 suffix.
void log_ended(const Episodes::Ended& e) {
    const std::string from = !e.from          ? std::string("other addresses")
                             : e.from->is_v6() ? e.from->to_string() + "/64"
                                               : e.from->to_string();
    const char* what = "";
    switch (e.kind) {
    case Episodes::Kind::TooMany:
        what = "too many connections, rejected: episode over";
        break;
    case Episodes::Kind::TooManyFromPeer:
        what = "too many unauthenticated connections from one address, rejected: episode over";
        break;
    case Episodes::Kind::ClosedUnauthenticated:
        what = "connections closed before authenticating: episode over";
        break;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(e.lasted).count();
    QLOG_INFO(target, what, {"from", from}, {"count", e.count}, {"lasted_s", static_cast<std::uint64_t>(seconds)});
}

}  // namespace

// IPv6 peers are keyed by their first 8 bytes with the rest zeroed, so every address in one /64
// counts as one; IPv4 stays as it is.
net::IpAddr Episodes::block_of(const net::IpAddr& peer) {
    if (const auto* v6 = peer.as_v6()) {
        net::Ipv6Bytes block{};
        std::copy_n(v6->begin(), 8, block.begin());
        return net::IpAddr::v6(block);
    }
    return peer;
}

// Returns true when this event opens a new episode for its kind and block, and false when it joins
// an open one. Example with quiet_ of 10 s: events at 0 s and 4 s share one entry (count 2, the
// second returns false). An event at 15 s finds that entry quiet for 11 s, logs it as ended (count
// 2, lasted 4 s) and opens a fresh entry, returning true.
bool Episodes::note(Kind kind, const net::IpAddr& peer, Clock::time_point now) {
    std::optional<net::IpAddr> from = block_of(peer);
    std::optional<Ended> over;
    {
        std::lock_guard lock(mutex_);
        const auto same = [&](const Entry& e) { return e.kind == kind && e.from == from; };
        auto it = std::find_if(entries_.begin(), entries_.end(), same);
        // When no entry matches and the entries carrying an address already reach capacity_, the
        // event goes to the address-less entry of its kind instead, so the table stays bounded;
        // address-less entries are not counted against capacity_.
        if (it == entries_.end() &&
            static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                   [](const Entry& e) { return e.from.has_value(); })) >= capacity_) {
            from.reset();
            it = std::find_if(entries_.begin(), entries_.end(), same);
        }
        // An episode gone quiet that the reporter has not taken yet ends here.
        if (it != entries_.end() && now - it->last >= quiet_) {
            // A single event gets no summary, because the true result at its opening already let
            // the caller report it.
            if (it->count > 1) over = Ended{it->kind, it->from, it->count, it->last - it->first};
            entries_.erase(it);
            it = entries_.end();
        }
        if (it != entries_.end()) {
            ++it->count;
            // max keeps last from moving back when callers pass times out of order.
            it->last = std::max(it->last, now);
            return false;
        }
        entries_.push_back(Entry{kind, from, 1, now, now});
    }
    // Logged after the lock is released, so log_ended never runs under mutex_.
    if (over) log_ended(*over);
    return true;
}

// Removes each entry whose last + quiet_ is at or before now and returns those that counted more
// than one event; passing time_point::max removes them all.
std::vector<Episodes::Ended> Episodes::take_ended(Clock::time_point now) {
    std::vector<Ended> ended;
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) {
        if (e.last + quiet_ > now) return false;
        if (e.count > 1) ended.push_back(Ended{e.kind, e.from, e.count, e.last - e.first});
        return true;
    });
    return ended;
}

// Earliest moment at which some open entry goes quiet, or none when the table is empty.
std::optional<Episodes::Clock::time_point> Episodes::next_end() const {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> next;
    for (const auto& e : entries_)
        if (!next || e.last + quiet_ < *next) next = e.last + quiet_;
    return next;
}

// If an entry's last moves on after the sleep began, the wake finds nothing ended and simply
// sleeps again until the new earliest end.
asio::awaitable<void> report_episodes(std::shared_ptr<Episodes> episodes) {
    for (;;) {
        // With nothing open, look again a quiet period later: an episode
        // begun meanwhile ends no sooner than that.
        const auto next = episodes->next_end().value_or(Episodes::Clock::now() + episodes->quiet());
        const bool slept = co_await async::sleep_until(next);
        // The server stopping ends every open episode.
        const auto now = slept ? Episodes::Clock::now() : Episodes::Clock::time_point::max();
        for (const auto& e : episodes->take_ended(now)) log_ended(e);
        if (!slept) co_return;
    }
}

// Loopback peers get no per-block count, so they face only the overall cap; all other peers count
// by block_of.
std::optional<net::IpAddr> Admission::counted_as(const net::IpAddr& peer) {
    if (peer.is_loopback()) return std::nullopt;
    return Episodes::block_of(peer);
}

// Checks the overall cap first, then the per-block unauthenticated cap; on success it counts the
// connection as active and, unless loopback, as unauthenticated for its block. Example with
// max_unauthenticated_ of 3: a block already holding 3 is refused, while one holding 2 rises to 3
// and is admitted. Refused::first says whether the refusal opens a new episode.
std::optional<Admission::Refused> Admission::admit(const net::IpAddr& peer, Clock::time_point now) {
    using Kind = Episodes::Kind;
    std::lock_guard lock(mutex_);
    if (active_ >= max_connections_) return Refused{Refusal::TooMany, episodes_->note(Kind::TooMany, peer, now)};
    const auto key = counted_as(peer);
    Peer* entry = key ? find(*key) : nullptr;
    if (entry && entry->unauthenticated >= max_unauthenticated_) {
        return Refused{Refusal::TooManyFromPeer, episodes_->note(Kind::TooManyFromPeer, peer, now)};
    }
    // A block gets an entry on its first admitted connection, and give_back erases it when the
    // count falls to zero, so peers_ holds only blocks with unauthenticated connections.
    if (key && !entry) entry = &peers_.emplace_back(Peer{*key});
    if (entry) ++entry->unauthenticated;
    ++active_;
    return std::nullopt;
}

void Admission::authenticated(const net::IpAddr& peer) {
    std::lock_guard lock(mutex_);
    give_back(peer);
}

// unauthenticated says whether the connection still holds its per-block count, so a connection
// already given back through authenticated is not subtracted twice.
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
    const auto key = counted_as(peer);
    std::lock_guard lock(mutex_);
    for (const auto& p : peers_)
        if (key && p.key == *key) return p.unauthenticated;
    return 0;
}

Admission::Peer* Admission::find(const net::IpAddr& key) {
    for (auto& p : peers_)
        if (p.key == key) return &p;
    return nullptr;
}

// Looks the block up afresh; a loopback peer or an unknown block is ignored, and the count never
// drops below zero.
void Admission::give_back(const net::IpAddr& peer) {
    const auto key = counted_as(peer);
    if (!key) return;
    auto it = std::find_if(peers_.begin(), peers_.end(), [&](const Peer& p) { return p.key == *key; });
    if (it == peers_.end()) return;
    if (it->unauthenticated > 0) --it->unauthenticated;
    if (it->unauthenticated == 0) peers_.erase(it);
}

// Takes one of frame_limit_ places for frames handed to the main loop; it refuses while stopping,
// or while over_write_limit reports too many bytes still queued.
bool ConnectionFlow::try_take_place() {
    if (stopping() || over_write_limit()) return false;
    // Only the reader adds, so the test and the increment cannot race each other.
    if (in_flight_.load(std::memory_order_acquire) >= frame_limit_) return false;
    in_flight_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// Returns false only once the flow is stopping or room_.wait reports it will not wake again, and
// the reader then ends.
asio::awaitable<bool> ConnectionFlow::wait_for_place() {
    while (!stopping()) {
        if (try_take_place()) co_return true;
        // A place or written bytes given back after the test above leave
        // their notification stored, so this wait cannot miss them.
        const bool woken = co_await room_.wait();
        if (!woken) break;
    }
    co_return false;
}

void ConnectionFlow::give_place_back() {
    // fetch_sub returns the count before the step, so only the step down from frame_limit_ wakes
    // the reader. Example with a limit of 8: going from 8 to 7 notifies, going from 7 to 6 does
    // not.
    if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) == frame_limit_) room_.notify();
}

void ConnectionFlow::queued(std::size_t bytes) { queued_.fetch_add(bytes, std::memory_order_acq_rel); }

void ConnectionFlow::written(std::size_t bytes) {
    // Example with limits_.queued_bytes of 1000: before 1200 and 300 written leaves 900, which
    // crosses back under the limit and wakes the reader; before 900 wakes nobody, since nothing
    // crossed.
    const std::size_t before = queued_.fetch_sub(bytes, std::memory_order_acq_rel);
    // Back under the limit: the reader may read again.
    if (before > limits_.queued_bytes && before - bytes <= limits_.queued_bytes) room_.notify();
}

void ConnectionFlow::stop_reading() {
    // The flag is stored before the notification, so a woken wait_for_place sees stopping and
    // returns false.
    stopping_.store(true, std::memory_order_release);
    room_.notify();
}

void ConnectionFlow::authenticated() {
    authenticated_.store(true, std::memory_order_release);
    // The exchange gives the per-block count back at most once, and ended then finds
    // unauthenticated_ false and skips its own give-back.
    if (unauthenticated_.exchange(false)) admission_->authenticated(peer_);
}

// An unauthenticated close counts toward its block's ClosedUnauthenticated episode once per
// connection, even when both reader and writer report a failure, and it is Info only when it opens
// a new episode.
logging::Level ConnectionFlow::close_level() {
    if (authenticated_.load(std::memory_order_acquire)) return logging::Level::Info;
    if (close_counted_.exchange(true)) return logging::Level::Debug;
    const bool first = admission_->episodes()->note(Episodes::Kind::ClosedUnauthenticated, peer_);
    return first ? logging::Level::Info : logging::Level::Debug;
}

// Releases the active slot and, unless authenticated already did so, the block's unauthenticated
// count.
void ConnectionFlow::ended() { admission_->ended(peer_, unauthenticated_.exchange(false)); }

void spawn_connection(ConnectionId id, asio::ip::tcp::socket socket, const net::SocketAddr& peer,
                      const Sender<NetEvent>& events, std::shared_ptr<Admission> admission, WriteLimits limits) {
    // The writer is spawned first so the Connected event can carry its task, and the reader last,
    // so no Frame event for this id can be sent before Connected.
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // The writer writes straight into the system's buffer and waits only when it is full.
    socket.non_blocking(true, ignored);

    // Reader and writer share the socket, so they share one strand.
    const asio::any_io_executor strand = asio::make_strand(socket.get_executor());
    auto shared = std::make_shared<ConnectionSocket>(std::move(socket));
    auto flow = std::make_shared<ConnectionFlow>(strand, std::move(admission), peer.ip, limits);
    auto [queue_tx, queue_rx] = make_channel<Outgoing>();

    auto writer = async::Task::spawn_on(strand, write_connection(shared, std::move(queue_rx), id, flow));
    events.send(NetEvent{NetEvent::Connected{peer, std::move(queue_tx), std::move(writer), id, flow}});
    async::Task::spawn_on(strand, read_connection(std::move(shared), id, events, std::move(flow)));
}

// Cuts the byte stream into frames and sends each one to the main loop as a Frame event holding a
// flow place. It stops on end of stream, a read error, a framing error, no place to be had or a
// refused send; leaving the loop sends Closed and calls ended.
asio::awaitable<void> read_connection(std::shared_ptr<ConnectionSocket> shared, ConnectionId id, Sender<NetEvent> events,
                                      std::shared_ptr<ConnectionFlow> flow) {
    std::vector<std::uint8_t> buffer(read_buffer_size, 0);
    framing::StreamReader pending;

    for (bool reading = true; reading && !flow->stopping();) {
        auto [ec, n] = co_await shared->socket.async_read_some(asio::buffer(buffer), async::use_tuple);
        // Stopped by the writer or a pending close: end without a word.
        if (flow->stopping() || async::cancelled(co_await asio::this_coro::cancellation_state)) break;
        // Connections that never authenticated are told by episode: a host
        // that only connects and leaves would otherwise fill the log.
        if (ec == asio::error::eof) {
            const auto level = flow->close_level();
            QLOG(level, target, "connection closed by the peer", {"conn", id});
            break;
        }
        if (ec) {
            const auto level = flow->close_level();
            QLOG(level, target, fmt::format("connection read failed: {}", ec.message()), {"conn", id},
                 {"kind", error_kind_name(ec)});
            break;
        }
        // One instant for every frame this read completes.
        const Instant now = std::chrono::steady_clock::now();
        pending.append(std::span(buffer.data(), n));
        for (;;) {
            // next yields an error for a bad length, an empty optional when the buffer does not
            // yet hold a whole frame, or one frame; every frame one read completes is drained
            // before the next read.
            auto frame = pending.next();
            if (!frame) {
                QLOG_DEBUG(target, fmt::format("framing error: {}", frame.error().text()), {"conn", id});
                reading = false;
                break;
            }
            if (!*frame) break;
            // The main loop is the consumer: wait while it has this connection's
            // share to handle, or while the peer has not taken what it was sent.
            bool placed = flow->try_take_place();
            if (!placed) placed = co_await flow->wait_for_place();
            if (!placed) {
                reading = false;
                break;
            }
            // A send the channel refuses ends reading.
            if (!events.send(NetEvent{NetEvent::Frame{std::move(**frame), now, id, FlowPlace(flow)}})) {
                reading = false;
                break;
            }
        }
    }
    events.send(NetEvent{NetEvent::Closed{id}});
    flow->ended();
}

namespace {

// Writes one frame: straight into the system's buffer while it has room
// (no waiting, nothing allocated), else as room comes, for which the peer
// has `stall` each time: a write waits that long only when the peer has read
// nothing for a good while. Times out with errc::timed_out.
asio::awaitable<std::error_code> write_frame(asio::ip::tcp::socket& socket, const std::vector<std::uint8_t>& wire,
                                             std::chrono::steady_clock::duration stall) {
    std::size_t done = 0;
    for (;;) {
        std::error_code ec;
        // `buffer + done` skips the bytes already taken, so a partial write resumes where it
        // stopped: a 5000-byte frame taken as 3000 then 2000 returns after the second call.
        const std::size_t n = socket.write_some(asio::buffer(wire) + done, ec);
        done += n;
        if (done == wire.size()) co_return std::error_code{};
        // An interrupted call is retried at once, without waiting.
        if (ec == asio::error::interrupted) continue;
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
        if (!ec && n == 0) co_return std::make_error_code(std::errc::io_error);  // the system took nothing
        using namespace asio::experimental::awaitable_operators;
        // A fresh timer for each wait gives every stall its own deadline, so a peer that takes
        // some bytes within each stall never times out.
        asio::steady_timer timer(socket.get_executor(), stall);
        auto outcome = co_await (socket.async_wait(asio::ip::tcp::socket::wait_write, async::use_tuple) ||
                                 timer.async_wait(async::use_tuple));
        // Index 1 means the timer finished first; the || operator cancels the other wait.
        if (outcome.index() == 1) co_return std::make_error_code(std::errc::timed_out);
        if (const auto [wait_ec] = std::get<0>(outcome); wait_ec) co_return wait_ec;
    }
}

}  // namespace

// Writes queued frames in order until the queue ends, an item asks to close, a frame cannot be
// encoded or a write fails. Each frame's size goes back through written, so the queued byte count
// stays balanced. It then shuts down sending and stops the reader.
asio::awaitable<void> write_connection(std::shared_ptr<ConnectionSocket> shared, Receiver<Outgoing> queue,
                                       ConnectionId id, std::shared_ptr<ConnectionFlow> flow) {
    async::AsyncReceiver<Outgoing> items(std::move(queue), co_await asio::this_coro::executor);
    for (;;) {
        auto item = co_await items.recv();
        if (!item || item->close) break;
        const std::size_t size = item->frame.size();
        auto wire = framing::encode(item->frame);
        if (!wire) {
            // written runs even here, so this frame's bytes do not stay counted as queued.
            flow->written(size);
            break;  // too large for the stream: the connection closes without a word
        }
        const std::error_code ec = co_await write_frame(shared->socket, *wire, flow->limits().stall);
        flow->written(size);
        if (ec == std::errc::timed_out) {
            QLOG_WARN(target, "closing connection: the device takes none of the data sent to it", {"conn", id},
                      {"queued_bytes", flow->queued_bytes()});
            break;
        }
        if (ec) {
            // A write cut short by the connection's own end says nothing.
            if (!flow->stopping()) {
                const auto level = flow->close_level();
                QLOG(level, target, fmt::format("connection write failed: {}", ec.message()), {"conn", id},
                     {"kind", error_kind_name(ec)});
            }
            break;
        }
    }
    asio::error_code ignored;
    shared->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    // Stop the reader (same strand): its pending read completes as cancelled.
    flow->stop_reading();
    // cancel aborts the reader's pending read; stop_reading ran first, so the woken reader sees
    // stopping and leaves without logging.
    shared->socket.cancel(ignored);
}

// A stop request ends the loop as soon as the pending accept returns, before its result is used.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, Sender<NetEvent> events,
                                  std::shared_ptr<Admission> admission, WriteLimits limits) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::error_code ec;
        asio::ip::tcp::endpoint endpoint;
        asio::ip::tcp::socket socket = co_await accept_next(listener, ec, endpoint);
        if (co_await async::stop_requested()) co_return;
        // A transient no-connection result is tried again at once.
        if (ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block) continue;
        if (ec) {
            QLOG_WARN(target, fmt::format("accept failed: {}", ec.message()));
            // Other errors pause for accept_retry_pause so a lasting error cannot spin the loop,
            // and a stop during the pause ends it.
            if (!co_await async::sleep_until(async::Clock::now() + accept_retry_pause)) co_return;
            continue;
        }
        const net::SocketAddr peer = to_socket_addr(endpoint);
        if (!is_local_address(peer.ip)) {
            QLOG_DEBUG(target, "rejected connection from a non-local address", {"peer", peer.to_string()});
            continue;  // closed unread as `socket` goes
        }
        if (const auto refused = admission->admit(peer.ip)) {
            // Once per episode of its address at WARN: a peer that keeps
            // reconnecting would flood the log.
            const auto level = refused->first ? logging::Level::Warn : logging::Level::Debug;
            QLOG(level, target,
                 refused->why == Admission::Refusal::TooMany
                     ? "too many connections, rejected"
                     : "too many unauthenticated connections from one address, rejected",
                 {"peer", peer.to_string()});
            continue;
        }
        // The socket is moved only here, so each rejection above closes it when it goes out of
        // scope.
        spawn_connection(admission->next_id(), std::move(socket), peer, events, admission, limits);
    }
}

// Passes each local datagram to handler with the timestamp of its batch; handler returning false,
// the receiver ending or cancellation ends the loop.
asio::awaitable<void> udp_loop(asio::ip::udp::socket socket, DatagramHandler handler) {
    const auto executor = co_await asio::this_coro::executor;
    DatagramReceiver receiver(std::move(socket));
    for (;;) {
        const auto batch = co_await receiver.receive();
        if (batch.ended || async::cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        // One instant for the datagrams taken off together.
        const Instant now = std::chrono::steady_clock::now();
        for (const auto& datagram : batch.datagrams) {
            // Oversized datagrams are dropped with only a trace line and never reach handler.
            if (datagram.payload.size() > max_datagram_size) {
                QLOG_TRACE(target, fmt::format("udp recv: {}", std::make_error_code(std::errc::message_size).message()));
                continue;
            }
            const net::SocketAddr peer = to_socket_addr(datagram.from);
            if (!is_local_address(peer.ip)) continue;
            if (!handler(datagram.payload, peer, now)) co_return;
        }
        // An error reported with a batch is only traced, and the loop goes on receiving.
        if (batch.error) QLOG_TRACE(target, fmt::format("udp recv: {}", batch.error.message()));
        // More may be waiting: let the connections have their turn first.
        if (batch.more) co_await asio::post(executor, async::use_tuple);
    }
}

}  // namespace quillory::server
