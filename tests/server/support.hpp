#pragma once
// Shared pieces of the server tests: the runtime and log recorder
// (runtime.hpp) and a blocking TCP/UDP client on the system's plain sockets
// (independent of Asio), POSIX or Winsock.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

#ifndef _WIN32
#include <quillory/core/unique_fd.hpp>  // for the tests that hold descriptors of their own
#endif

#include "runtime.hpp"

namespace quillory::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// What differs between the two socket interfaces (Winsock is started by
// Asio, which every user of this header includes).
#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket no_socket = INVALID_SOCKET;
inline void close_socket(NativeSocket s) { ::closesocket(s); }
inline int poll_one(pollfd& p, int timeout_ms) { return ::WSAPoll(&p, 1, timeout_ms); }
inline constexpr int send_flags = 0;  // no SIGPIPE to keep away
#else
using NativeSocket = int;
inline constexpr NativeSocket no_socket = -1;
inline void close_socket(NativeSocket s) { ::close(s); }
inline int poll_one(pollfd& p, int timeout_ms) { return ::poll(&p, 1, timeout_ms); }
inline constexpr int send_flags = MSG_NOSIGNAL;
#endif

// An owned socket, closed when dropped.
class OwnedSocket {
public:
    OwnedSocket() = default;
    explicit OwnedSocket(NativeSocket s) : s_(s) {}
    OwnedSocket(OwnedSocket&& other) noexcept : s_(std::exchange(other.s_, no_socket)) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept {
        if (this != &other) {
            reset();
            s_ = std::exchange(other.s_, no_socket);
        }
        return *this;
    }
    ~OwnedSocket() { reset(); }
    NativeSocket get() const { return s_; }
    explicit operator bool() const { return s_ != no_socket; }
    void reset() {
        if (s_ != no_socket) close_socket(std::exchange(s_, no_socket));
    }

private:
    NativeSocket s_ = no_socket;
};

// A blocking client socket with poll-based timeouts.
class Client {
public:
    Client() = default;
    explicit Client(NativeSocket fd) : fd_(fd) {}

    // `receive_buffer`, when not 0, is set before connecting, so that the
    // window offered to the server stays that small.
    static Client tcp(const char* ip, std::uint16_t port, const char* source = nullptr, int receive_buffer = 0) {
        const bool v6 = std::strchr(ip, ':') != nullptr;
        Client c(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
        if (receive_buffer > 0) {
            ::setsockopt(c.fd_.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                         sizeof receive_buffer);
        }
        if (source) c.bind_to(source, v6);
        sockaddr_storage sa = make(ip, port);
        if (::connect(c.fd_.get(), reinterpret_cast<sockaddr*>(&sa), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0) {
            c.close();
        } else {
            int one = 1;
            ::setsockopt(c.fd_.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        }
        return c;
    }
    static Client udp(const char* source = "127.0.0.1") {
        const bool v6 = std::strchr(source, ':') != nullptr;
        Client c(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0));
        c.bind_to(source, v6);
        return c;
    }

    bool ok() const { return static_cast<bool>(fd_); }
    NativeSocket fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

    bool send(const Bytes& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::send(fd_.get(), reinterpret_cast<const char*>(bytes.data() + done),
                                  static_cast<int>(bytes.size() - done), send_flags);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send_to(const Bytes& bytes, const char* ip, std::uint16_t port) const {
        const bool v6 = std::strchr(ip, ':') != nullptr;
        sockaddr_storage sa = make(ip, port);
        const auto n = ::sendto(fd_.get(), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                                0, reinterpret_cast<sockaddr*>(&sa), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
    }

    // Some bytes; empty at end of stream; nullopt on timeout or error.
    std::optional<Bytes> recv(std::chrono::milliseconds timeout = 2000ms) const {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll_one(p, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        Bytes buf(70000);
        const auto n = ::recv(fd_.get(), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    // True when the peer closed (end of stream or reset) within the timeout;
    // a timeout of 0 looks once without waiting.
    bool closed_by_peer(std::chrono::milliseconds timeout = 2000ms) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::max(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()), 0ms);
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll_one(p, static_cast<int>(left.count())) <= 0) return false;
            Bytes buf(70000);
            const auto n = ::recv(fd_.get(), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
            if (n <= 0) return true;
        }
    }
    std::uint16_t local_port() const {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        return sa.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    }

private:
    static sockaddr_storage make(const char* ip, std::uint16_t port) {
        sockaddr_storage sa{};
        if (std::strchr(ip, ':')) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons(port);
            ::inet_pton(AF_INET6, ip, &s6->sin6_addr);
        } else {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
            s4->sin_family = AF_INET;
            s4->sin_port = htons(port);
            ::inet_pton(AF_INET, ip, &s4->sin_addr);
        }
        return sa;
    }
    void bind_to(const char* ip, bool v6) {
        sockaddr_storage sa = make(ip, 0);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }
    OwnedSocket fd_;
};

// A frame with its 16-bit little-endian length in front.
inline Bytes with_length(const Bytes& frame) {
    Bytes out{static_cast<std::uint8_t>(frame.size() & 0xFF), static_cast<std::uint8_t>(frame.size() >> 8)};
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

}  // namespace quillory::test
