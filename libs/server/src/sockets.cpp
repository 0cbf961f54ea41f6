/*
 * Shared helpers for both platforms: adopt_accepted hands a raw socket just taken off a listener
 * to an asio socket and can copy out the peer address, and error_kind_name sorts any error into a
 * fixed set of names. error_kind_name runs each code through the platform's standard_error first,
 * so its system codes can be compared against std::errc.
 */
#include "quillory/server/sockets.hpp"

#include <algorithm>
#include <cstring>

#include <asio/error.hpp>

#include "accepted.hpp"

namespace quillory::server {

// Returns false with ec set if the listener's endpoint or the assign fails; the socket then does
// not own the handle, so the caller must close it. The peer is filled in even when adoption fails.
bool adopt_accepted(asio::ip::tcp::acceptor& listener, asio::ip::tcp::socket& socket, NativeSocket accepted,
                    const void* from, std::size_t from_size, asio::ip::tcp::endpoint* peer, std::error_code& ec) {
    if (peer) {
        // The address is clipped to the endpoint's capacity, so a longer length reported by the OS
        // cannot overrun it.
        const std::size_t size = std::min<std::size_t>(from_size, peer->capacity());
        std::memcpy(peer->data(), from, size);
        peer->resize(size);
    }
    // The listener's own endpoint supplies the protocol, IPv4 or IPv6, that the accepted socket is
    // registered with.
    const auto local = listener.local_endpoint(ec);
    if (!ec) socket.assign(local.protocol(), accepted, ec);
    return !ec;
}

// The first test that matches wins. Two codes can share a name: both
// errc::resource_unavailable_try_again and operation_would_block give "WouldBlock". Anything
// unmatched, including an empty code, gives "Other".
std::string_view error_kind_name(const std::error_code& error) {
    using std::errc;
    // asio's eof is tested before conversion because it is not a system code and matches no errc.
    if (error == asio::error::eof) return "UnexpectedEof";
    const std::error_code ec = standard_error(error);
    if (ec == errc::connection_reset) return "ConnectionReset";
    if (ec == errc::connection_aborted) return "ConnectionAborted";
    if (ec == errc::connection_refused) return "ConnectionRefused";
    if (ec == errc::timed_out) return "TimedOut";
    if (ec == errc::broken_pipe) return "BrokenPipe";
    if (ec == errc::not_connected) return "NotConnected";
    if (ec == errc::address_in_use) return "AddrInUse";
    if (ec == errc::address_not_available) return "AddrNotAvailable";
    if (ec == errc::permission_denied || ec == errc::operation_not_permitted) return "PermissionDenied";
    if (ec == errc::interrupted) return "Interrupted";
    if (ec == errc::resource_unavailable_try_again || ec == errc::operation_would_block) return "WouldBlock";
    if (ec == errc::invalid_argument) return "InvalidInput";
    if (ec == errc::network_unreachable) return "NetworkUnreachable";
    if (ec == errc::host_unreachable) return "HostUnreachable";
    if (ec == errc::network_down) return "NetworkDown";
    if (ec == errc::too_many_files_open || ec == errc::not_enough_memory || ec == errc::no_buffer_space) {
        return "OutOfMemory";
    }
    return "Other";
}

}  // namespace quillory::server
