#pragma once
// The end of taking a connection off a listener, the same on every system.

#include <cstddef>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "quillory/server/sockets.hpp"

namespace quillory::server {

// Fills `peer` from the address the accept call reported and hands the
// accepted socket to `socket`; false (with `ec`) when that failed, and the
// caller closes the socket.
bool adopt_accepted(asio::ip::tcp::acceptor& listener, asio::ip::tcp::socket& socket, NativeSocket accepted,
                    const void* from, std::size_t from_size, asio::ip::tcp::endpoint* peer, std::error_code& ec);

}  // namespace quillory::server
