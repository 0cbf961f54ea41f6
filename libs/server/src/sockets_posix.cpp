// Sockets opened with SOCK_CLOEXEC and taken off listeners with accept4, so no
// child process started in between can inherit them.
#include "quillory/server/sockets.hpp"
#include "accepted.hpp"
#include "quillory/server/connection.hpp"
#include "quillory/core/async.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

namespace quillory::server {
namespace {

// Returns the descriptor, or a negative value with ec set from errno. On success ec is left as it
// was, so callers clear it beforehand.
int open_fd(int family, int type, std::error_code& ec) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) ec.assign(errno, std::generic_category());
    return fd;
}

// Once the descriptor exists, it is closed on any later failure. While the socket does not own it
// yet, it is closed with ::close; after that, socket.close() releases it.
template <class Socket, class Endpoint>
void open_bound(Socket& socket, const Endpoint& endpoint, int type, std::error_code& ec) {
    const int fd = open_fd(endpoint.protocol().family(), type, ec);
    if (fd < 0) return;
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    // IPv6 endpoints are made v6-only, so binding them does not also claim the same port for IPv4.
    if (endpoint.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (ec) socket.close();
}

}  // namespace

// On failure ec is set and the returned acceptor is not open, whichever step failed.
asio::ip::tcp::acceptor open_listener(const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& endpoint,
                                      std::error_code& ec) {
    asio::ip::tcp::acceptor listener(executor);
    // Cleared first because later steps run only while ec is empty, and a stale error from the
    // caller would skip them all.
    ec.clear();
    const int fd = open_fd(endpoint.protocol().family(), SOCK_STREAM, ec);
    if (fd < 0) return listener;
    listener.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return listener;
    }
    // On Linux this only lets a restart bind past connections in TIME_WAIT; a
    // port another socket listens on still makes the bind fail.
    listener.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && endpoint.address().is_v6()) listener.set_option(asio::ip::v6_only(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(listen_backlog, ec);
    if (ec) listener.close();
    return listener;
}

asio::ip::udp::socket open_udp_socket(const asio::any_io_executor& executor, const asio::ip::udp::endpoint& endpoint,
                                      std::error_code& ec) {
    asio::ip::udp::socket socket(executor);
    ec.clear();
    open_bound(socket, endpoint, SOCK_DGRAM, ec);
    return socket;
}

// With a listener from open_listener, which is non-blocking, an empty queue comes back at once as
// EAGAIN in ec rather than waiting. peer may be null.
asio::ip::tcp::socket accept_pending(asio::ip::tcp::acceptor& listener, std::error_code& ec,
                                     asio::ip::tcp::endpoint* peer) {
    asio::ip::tcp::socket socket(listener.get_executor());
    ec.clear();
    sockaddr_storage from{};
    socklen_t from_size = sizeof(from);
    int fd;
    // A signal interrupting accept4 is not a failure, so the call is simply repeated.
    do {
        fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&from), &from_size,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    // The socket returned here is unopened, and ec holds the errno.
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return socket;
    }
    // If adoption fails the socket never took the descriptor, so it is closed here or it would
    // leak.
    if (!adopt_accepted(listener, socket, fd, &from, from_size, peer, ec)) ::close(fd);
    return socket;
}

// Accepts through accept_pending rather than async_accept, so the new descriptor gets its flags
// from accept4. ec can still come back set after a successful wait, so callers check it before
// using the socket.
asio::awaitable<asio::ip::tcp::socket> accept_next(asio::ip::tcp::acceptor& listener, std::error_code& ec,
                                                   asio::ip::tcp::endpoint& peer) {
    auto [wait_ec] = co_await listener.async_wait(asio::ip::tcp::acceptor::wait_read, async::use_tuple);
    if (wait_ec) {
        ec = wait_ec;
        co_return asio::ip::tcp::socket(listener.get_executor());
    }
    co_return accept_pending(listener, ec, &peer);
}

// Datagrams taken off together; at 240 pen batches a second they come one
// at a time, in a burst many.
constexpr std::size_t datagram_batch = 16;
// One byte over the protocol's limit: a datagram that fills it was longer
// than any the protocol sends (recvmmsg cuts it and says so).
constexpr std::size_t datagram_slot = max_datagram_size + 1;

// All slots live in one vector of datagram_batch slots of datagram_slot bytes each, and recvmmsg
// fills the headers, iovecs and sender addresses in place. Returned datagrams point into these
// slots, so they are only valid until the next receive overwrites them.
struct DatagramReceiver::State {
    explicit State(asio::ip::udp::socket s) : socket(std::move(s)), buffers(datagram_batch * datagram_slot) {}
    asio::ip::udp::socket socket;
    std::vector<std::uint8_t> buffers;
    std::array<mmsghdr, datagram_batch> headers{};
    std::array<iovec, datagram_batch> slices{};
    std::array<sockaddr_storage, datagram_batch> senders{};
    std::array<Datagram, datagram_batch> datagrams{};
    bool more = false;  // the last batch was full
};

DatagramReceiver::DatagramReceiver(asio::ip::udp::socket socket) : state_(std::make_unique<State>(std::move(socket))) {}
DatagramReceiver::~DatagramReceiver() = default;

// When the previous batch was full, the readiness wait is skipped and recvmmsg is called straight
// away. MSG_DONTWAIT keeps that call from blocking if the socket turns out empty. Cancelling, a
// bad descriptor or a closed socket gives Batch::end(); other wait errors give Batch::failed.
asio::awaitable<DatagramReceiver::Batch> DatagramReceiver::receive() {
    State& s = *state_;
    for (;;) {
        if (!s.more) {
            auto [ec] = co_await s.socket.async_wait(asio::ip::udp::socket::wait_read, async::use_tuple);
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !s.socket.is_open()) {
                co_return Batch::end();
            }
            if (ec) co_return Batch::failed(ec);
        }
        // Headers are rebuilt on each pass because recvmmsg overwrites msg_namelen. For example,
        // an IPv4 sender leaves it at 16, which would clip a later 28-byte IPv6 address. Slot i
        // starts at byte i * datagram_slot.
        for (std::size_t i = 0; i < datagram_batch; ++i) {
            s.slices[i] = iovec{s.buffers.data() + i * datagram_slot, datagram_slot};
            s.headers[i].msg_hdr = msghdr{};
            s.headers[i].msg_hdr.msg_name = &s.senders[i];
            s.headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            s.headers[i].msg_hdr.msg_iov = &s.slices[i];
            s.headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(s.socket.native_handle(), s.headers.data(), datagram_batch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR) {
                // The receive is retried on the next pass without waiting for readiness again.
                s.more = true;
                continue;
            }
            s.more = false;
            // This also covers a batch that held exactly datagram_batch datagrams with nothing
            // after it. The next call skips the wait, gets EAGAIN, and then waits normally.
            if (error == EAGAIN || error == EWOULDBLOCK) continue;  // woken for nothing
            // A descriptor that has gone away ends the stream, as a closed socket would.
            if (error == EBADF) co_return Batch::end();
            // A pending error (an ICMP report) is cleared by reading it; datagrams may follow.
            s.more = true;
            co_return Batch::failed(std::error_code(error, std::generic_category()));
        }
        const auto count = static_cast<std::size_t>(n);
        for (std::size_t i = 0; i < count; ++i) {
            asio::ip::udp::endpoint from;
            // The sender length is clipped to the endpoint's capacity, as in adopt_accepted.
            const std::size_t size = std::min<std::size_t>(s.headers[i].msg_hdr.msg_namelen, from.capacity());
            std::memcpy(from.data(), &s.senders[i], size);
            from.resize(size);
            // msg_len is the received size, at most datagram_slot.
            s.datagrams[i] = Datagram{std::span<const std::uint8_t>(s.buffers.data() + i * datagram_slot, s.headers[i].msg_len),
                                      from};
        }
        // Fewer than asked for: the socket was empty, and the next datagram
        // makes it readable again.
        s.more = count == datagram_batch;
        Batch batch;
        batch.datagrams = std::span<const Datagram>(s.datagrams.data(), count);
        // The caller can tell from this that the next receive reads at once instead of waiting.
        batch.more = s.more;
        co_return batch;
    }
}

// Codes in asio's system category are rebuilt in std::system_category with the same value, so they
// compare equal to std::errc conditions. Codes in other categories pass through unchanged.
std::error_code standard_error(const std::error_code& ec) {
    if (ec.category() == asio::error::get_system_category()) return {ec.value(), std::system_category()};
    return ec;
}

bool is_inheritable(NativeSocket native_handle) {
    const int flags = ::fcntl(native_handle, F_GETFD);
    // True only when fcntl succeeds and FD_CLOEXEC is clear; an invalid descriptor gives false.
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

}  // namespace quillory::server
