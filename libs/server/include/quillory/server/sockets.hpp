#pragma once
// Opening the server's sockets. Every socket is created non-inheritable, so
// child processes (adb and its daemon) never keep a port held, and UDP
// sockets never get an address-reuse option, so a taken port makes the bind
// fail. On Windows every bound socket is exclusive (SO_EXCLUSIVEADDRUSE), so
// no other program can share its port by asking for reuse.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace quillory::server {

inline constexpr int listen_backlog = 128;

// A listening TCP socket bound to `endpoint`; IPv6 sockets are IPv6-only.
// On Windows a taken port is tried again for up to two seconds before it is
// reported: an exclusive port stays taken while connections accepted on it
// are still closing (those of a run that has just ended).
asio::ip::tcp::acceptor open_listener(const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& endpoint,
                                      std::error_code& ec);

// A UDP socket bound to `endpoint`; IPv6 sockets are IPv6-only.
asio::ip::udp::socket open_udp_socket(const asio::any_io_executor& executor, const asio::ip::udp::endpoint& endpoint,
                                      std::error_code& ec);

// Takes one pending connection off a listener that is ready to read, as a
// non-inheritable socket, and its peer's address as accepting reported it
// (a peer that has already reset can no longer be asked). would_block when
// none is pending.
asio::ip::tcp::socket accept_pending(asio::ip::tcp::acceptor& listener, std::error_code& ec,
                                     asio::ip::tcp::endpoint* peer = nullptr);

// Waits for the next connection on a listener and takes it as
// accept_pending does: on POSIX by waiting until the listener is ready to
// read, on Windows by the system's overlapped accept (a wait for readiness
// is not completed for listeners under every Windows implementation).
asio::awaitable<asio::ip::tcp::socket> accept_next(asio::ip::tcp::acceptor& listener, std::error_code& ec,
                                                   asio::ip::tcp::endpoint& peer);

// Takes the datagrams off a UDP socket as they come. On POSIX it waits until
// the socket is readable and then drains it with recvmmsg, a batch at a time
// (one system call for all that arrived together, none that only finds the
// socket empty); on Windows a completion-based receive takes one datagram at
// a time into a buffer that holds the largest datagram IP can carry (a longer
// datagram than the buffer would fail the receive, and Winsock reports that
// failure twice). A datagram longer than the receive buffer shows with its
// length over `max_datagram_size`, cut or not, so the caller can drop it.
// Used by one task at a time.
class DatagramReceiver {
public:
    struct Datagram {
        std::span<const std::uint8_t> payload;
        asio::ip::udp::endpoint from;
    };
    struct Batch {
        std::span<const Datagram> datagrams;  // valid until the next receive
        std::error_code error;                // a failed receive, after the datagrams
        bool more = false;                    // the batch was full: more may be waiting
        bool ended = false;                   // the socket was closed or the wait cancelled

        static Batch failed(std::error_code error) {
            Batch b;
            b.error = error;
            return b;
        }
        static Batch end() {
            Batch b;
            b.ended = true;
            return b;
        }
    };

    explicit DatagramReceiver(asio::ip::udp::socket socket);
    ~DatagramReceiver();
    DatagramReceiver(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(const DatagramReceiver&) = delete;

    // Waits for datagrams unless more may be waiting already.
    asio::awaitable<Batch> receive();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A socket as the system names it: a descriptor, or a SOCKET on Windows,
// which is wider than an int. Every Asio socket's native_handle() gives one.
using NativeSocket = asio::detail::socket_type;

// Whether child processes would inherit the socket (tests check it).
bool is_inheritable(NativeSocket socket);

// A system error as one that compares with std::errc: Asio's own category
// as the standard library's on POSIX; on Windows Winsock's codes, which the
// standard library leaves unmapped, in a category of their own.
std::error_code standard_error(const std::error_code& ec);

// The name of an I/O error's kind: "ConnectionReset", "BrokenPipe", … or "Other".
std::string_view error_kind_name(const std::error_code& ec);

}  // namespace quillory::server
