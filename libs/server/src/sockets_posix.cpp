// Sockets opened with SOCK_CLOEXEC and taken off listeners with accept4, so no
// child process started in between can inherit them.
#include "quillory/server/sockets.hpp"
#include "accepted.hpp"
#include "quillory/core/async.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

namespace quillory::server {
namespace {

int open_fd(int family, int type, std::error_code& ec) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) ec.assign(errno, std::generic_category());
    return fd;
}

template <class Socket, class Endpoint>
void open_bound(Socket& socket, const Endpoint& endpoint, int type, std::error_code& ec) {
    const int fd = open_fd(endpoint.protocol().family(), type, ec);
    if (fd < 0) return;
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    if (endpoint.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (ec) socket.close();
}

}  // namespace

asio::ip::tcp::acceptor open_listener(const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& endpoint,
                                      std::error_code& ec) {
    asio::ip::tcp::acceptor listener(executor);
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

asio::ip::tcp::socket accept_pending(asio::ip::tcp::acceptor& listener, std::error_code& ec,
                                     asio::ip::tcp::endpoint* peer) {
    asio::ip::tcp::socket socket(listener.get_executor());
    ec.clear();
    sockaddr_storage from{};
    socklen_t from_size = sizeof(from);
    int fd;
    do {
        fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&from), &from_size,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return socket;
    }
    if (!adopt_accepted(listener, socket, fd, &from, from_size, peer, ec)) ::close(fd);
    return socket;
}

asio::awaitable<asio::ip::tcp::socket> accept_next(asio::ip::tcp::acceptor& listener, std::error_code& ec,
                                                   asio::ip::tcp::endpoint& peer) {
    auto [wait_ec] = co_await listener.async_wait(asio::ip::tcp::acceptor::wait_read, async::use_tuple);
    if (wait_ec) {
        ec = wait_ec;
        co_return asio::ip::tcp::socket(listener.get_executor());
    }
    co_return accept_pending(listener, ec, &peer);
}

std::error_code standard_error(const std::error_code& ec) {
    if (ec.category() == asio::error::get_system_category()) return {ec.value(), std::system_category()};
    return ec;
}

bool is_inheritable(NativeSocket native_handle) {
    const int flags = ::fcntl(native_handle, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

}  // namespace quillory::server
