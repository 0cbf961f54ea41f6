// Winsock sockets created with WSA_FLAG_NO_HANDLE_INHERIT (Windows makes
// sockets inheritable by default, so any child started meanwhile would keep
// the port), accepted sockets made non-inheritable at once, and
// SO_EXCLUSIVEADDRUSE on every bound socket: on Windows another program that
// asks for address reuse could otherwise bind the same port and take our
// connections or datagrams.
#include "quillory/server/sockets.hpp"
#include "accepted.hpp"
#include "quillory/server/connection.hpp"
#include "quillory/core/async.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/v6_only.hpp>

namespace quillory::server {
namespace {

// Winsock's codes with the system's texts, compared like errno values:
// the C++ library maps Windows' own error codes to std::errc but none of
// Winsock's, so a refused or taken port would otherwise match nothing.
class WinsockCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "winsock"; }
    std::string message(int value) const override { return std::system_category().message(value); }
    std::error_condition default_error_condition(int value) const noexcept override {
        using std::errc;
        switch (value) {
            case WSAEACCES: return errc::permission_denied;
            case WSAEADDRINUSE: return errc::address_in_use;
            case WSAEADDRNOTAVAIL: return errc::address_not_available;
            case WSAECONNABORTED:
            case ERROR_CONNECTION_ABORTED: return errc::connection_aborted;
            case WSAECONNRESET:
            case ERROR_NETNAME_DELETED: return errc::connection_reset;
            case WSAECONNREFUSED:
            case ERROR_CONNECTION_REFUSED: return errc::connection_refused;
            case WSAETIMEDOUT:
            case ERROR_SEM_TIMEOUT: return errc::timed_out;
            case WSAENOTCONN: return errc::not_connected;
            case WSAESHUTDOWN: return errc::broken_pipe;
            case WSAENETUNREACH:
            case ERROR_NETWORK_UNREACHABLE: return errc::network_unreachable;
            case WSAEHOSTUNREACH:
            case ERROR_HOST_UNREACHABLE: return errc::host_unreachable;
            case WSAENETDOWN: return errc::network_down;
            case WSAEINTR: return errc::interrupted;
            case WSAEWOULDBLOCK: return errc::operation_would_block;
            case WSAEINVAL: return errc::invalid_argument;
            case WSAEMFILE: return errc::too_many_files_open;
            case WSAENOBUFS: return errc::no_buffer_space;
            case WSAEMSGSIZE: return errc::message_size;
            default: return std::system_category().default_error_condition(value);
        }
    }
};

const std::error_category& winsock_category() {
    static const WinsockCategory category;
    return category;
}

std::error_code last_socket_error() { return {WSAGetLastError(), winsock_category()}; }

SOCKET open_socket(int family, int type, std::error_code& ec) {
    const SOCKET s = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) ec = last_socket_error();
    return s;
}

void exclusive(SOCKET s, std::error_code& ec) {
    BOOL on = TRUE;
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        ec = last_socket_error();
    }
}

template <class Socket, class Endpoint>
void open_bound(Socket& socket, const Endpoint& endpoint, int type, std::error_code& ec) {
    ec.clear();
    const SOCKET s = open_socket(endpoint.protocol().family(), type, ec);
    if (s == INVALID_SOCKET) return;
    exclusive(s, ec);
    if (!ec) socket.assign(endpoint.protocol(), s, ec);
    if (ec) {
        if (!socket.is_open()) ::closesocket(s);
        socket.close(ec);
        return;
    }
    if (endpoint.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (ec) {
        std::error_code ignored;
        socket.close(ignored);
    }
}

}  // namespace

// An exclusive port cannot be bound again while a connection accepted on
// it is still active, such as the previous run's last connections while they
// close: a restart right after quitting tries again for a while before it
// reports the port as taken.
constexpr auto rebind_patience = std::chrono::seconds(2);
constexpr auto rebind_pause = std::chrono::milliseconds(100);

asio::ip::tcp::acceptor open_listener(const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& endpoint,
                                      std::error_code& ec) {
    asio::ip::tcp::acceptor listener(executor);
    const auto give_up = std::chrono::steady_clock::now() + rebind_patience;
    for (;;) {
        open_bound(listener, endpoint, SOCK_STREAM, ec);
        const bool taken = standard_error(ec) == std::errc::address_in_use;
        if (!taken || endpoint.port() == 0 || std::chrono::steady_clock::now() >= give_up) break;
        std::this_thread::sleep_for(rebind_pause);
    }
    // Taking a connection that reset meanwhile must not block.
    if (!ec) listener.non_blocking(true, ec);
    if (!ec) listener.listen(listen_backlog, ec);
    if (ec) {
        std::error_code ignored;
        listener.close(ignored);
    }
    return listener;
}

asio::ip::udp::socket open_udp_socket(const asio::any_io_executor& executor, const asio::ip::udp::endpoint& endpoint,
                                      std::error_code& ec) {
    asio::ip::udp::socket socket(executor);
    open_bound(socket, endpoint, SOCK_DGRAM, ec);
    return socket;
}

asio::ip::tcp::socket accept_pending(asio::ip::tcp::acceptor& listener, std::error_code& ec,
                                     asio::ip::tcp::endpoint* peer) {
    asio::ip::tcp::socket socket(listener.get_executor());
    ec.clear();
    sockaddr_storage from{};
    int from_size = sizeof(from);
    const SOCKET s = ::accept(listener.native_handle(), reinterpret_cast<sockaddr*>(&from), &from_size);
    if (s == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        ec = std::error_code(error, winsock_category());
        return socket;
    }
    // Accepted sockets are created inheritable whatever the listener was.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    if (!adopt_accepted(listener, socket, s, &from, static_cast<std::size_t>(from_size), peer, ec)) ::closesocket(s);
    return socket;
}

asio::awaitable<asio::ip::tcp::socket> accept_next(asio::ip::tcp::acceptor& listener, std::error_code& ec,
                                                   asio::ip::tcp::endpoint& peer) {
    auto [accept_ec, socket] = co_await listener.async_accept(peer, async::use_tuple);
    ec = accept_ec;
    // Accepted sockets are created inheritable whatever the listener was.
    if (!ec) SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle())), HANDLE_FLAG_INHERIT, 0);
    co_return std::move(socket);
}

// The largest UDP payload over IPv6 without jumbograms (IPv4's is smaller).
// Winsock fails a receive into a shorter buffer with WSAEMSGSIZE and still
// completes the overlapped operation, which then completes twice.
constexpr std::size_t datagram_buffer_size = 65536;

struct DatagramReceiver::State {
    explicit State(asio::ip::udp::socket s) : socket(std::move(s)), buffer(datagram_buffer_size) {}
    asio::ip::udp::socket socket;
    std::vector<std::uint8_t> buffer;
    asio::ip::udp::endpoint from;
    Datagram datagram;
};

DatagramReceiver::DatagramReceiver(asio::ip::udp::socket socket) : state_(std::make_unique<State>(std::move(socket))) {}
DatagramReceiver::~DatagramReceiver() = default;

asio::awaitable<DatagramReceiver::Batch> DatagramReceiver::receive() {
    State& s = *state_;
    auto [ec, n] = co_await s.socket.async_receive_from(asio::buffer(s.buffer), s.from, async::use_tuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !s.socket.is_open()) {
        co_return Batch::end();
    }
    if (ec) co_return Batch::failed(ec);
    s.datagram = Datagram{std::span<const std::uint8_t>(s.buffer.data(), n), s.from};
    Batch batch;
    batch.datagrams = std::span<const Datagram>(&s.datagram, 1);
    co_return batch;
}

std::error_code standard_error(const std::error_code& ec) {
    if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category()) {
        return {ec.value(), winsock_category()};
    }
    return ec;
}

bool is_inheritable(NativeSocket socket) {
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

}  // namespace quillory::server
