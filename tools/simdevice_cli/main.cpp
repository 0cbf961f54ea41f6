// quillory_simdevice_cli: the simulated mobile device on a real TCP
// connection, driven by lines on standard input and reporting on standard
// output, one line per event, so scripts can pair, connect and draw.
//
//   quillory_simdevice_cli --port 47100 [--host 127.0.0.1] [--name "Sim Tablet"] [--phone-id <32 hex>]
//
// Commands:
//   pair <code>                  pair with the typed code
//   connect <key hex>            connect as a paired device with its stored key
//   pen                          send pen settings (a Config)
//   stroke                       draw a short stroke: hover, touch, move, lift, leave
//   draw <rate> <seconds> [udp]  draw for a while, one single-sample batch per
//                                1/rate s, over TCP or in UDP datagrams
//   bye                          send Bye
//   quit                         close and end
// Reports:
//   paired <key hex>             the pairing handshake verified (key to store)
//   drawn <n>                    a `draw` has sent its n batches
//   session <id>                 the PC accepted the Hello
//   rejected <reason> | refused <status> | bye <reason> | closed | error <text>
// Pings are answered with pongs by themselves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "quillory/core/hex.hpp"
#include "quillory/simdevice/device.hpp"

using namespace quillory;
using simdevice::Bytes;

namespace {

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> unhex(std::string_view text) {
    const auto bytes = hex::decode(text);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void report(const std::string& line) {
    std::cout << line << std::endl;
}

class Link {
public:
    Link(std::string host, std::uint16_t port, simdevice::DeviceOptions options)
        : options_(std::move(options)), host_(std::move(host)), port_(port), device_(options_) {}

    int fd() const { return fd_; }

    bool open() {
        close();
        device_ = simdevice::Device(options_);  // a fresh handshake state
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            report(std::string("error connect: ") + std::strerror(errno));
            close();
            return false;
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        established_ = false;
        splitter_ = {};
    }

    void pair(std::string_view code) {
        pairing_ = true;
        if (open()) send(device_.pair_with_code(code));
    }
    void connect(const simdevice::Key& key) {
        pairing_ = false;
        if (open()) send(device_.connect(PcId{}, key));
    }

    void send_message(const protocol::Message& message) {
        if (!established_) {
            report("error not connected");
            return;
        }
        send(device_.seal(message));
    }

    void stroke() {
        using S = protocol::PenSample;
        const std::vector<std::vector<S>> batches = {
            {{0, 20000, 20000, 0, 0, 0, S::in_range}},
            {{0, 20000, 20000, 30000, 5, -5, S::in_range | S::tip}},
            {{0, 25000, 22000, 32000, 5, -5, S::in_range | S::tip}, {2000, 30000, 24000, 34000, 5, -5, S::in_range | S::tip}},
            {{0, 30000, 24000, 0, 0, 0, S::in_range}},
            {{0, 30000, 24000, 0, 0, 0, 0}},
        };
        for (const auto& samples : batches) send_message(simdevice::Device::pen_batch(seq_++, now_us(), samples));
    }

    // Sends one single-sample batch every 1/rate s for `seconds`, answering
    // pings on the way; returns how many were sent.
    std::size_t draw(double rate, double seconds, bool udp) {
        using S = protocol::PenSample;
        if (!established_ || rate <= 0) return 0;
        int datagram_fd = -1;
        sockaddr_in to{};
        if (udp) {
            if (!udp_port_) {
                report("error no UDP port");
                return 0;
            }
            datagram_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            to.sin_family = AF_INET;
            to.sin_port = htons(*udp_port_);
            ::inet_pton(AF_INET, host_.c_str(), &to.sin_addr);
        }
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
        const auto count = static_cast<std::size_t>(rate * seconds);
        auto next = std::chrono::steady_clock::now();
        std::size_t sent = 0;
        for (; sent < count && fd_ >= 0; ++sent) {
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) > 0) {
                    if (!on_readable()) break;
                    continue;
                }
                if (std::chrono::steady_clock::now() >= next) break;
            }
            if (fd_ < 0) break;
            // A pen moving in a circle, tip down, so every sample is a change.
            const auto x = static_cast<std::uint16_t>(30000 + (sent * 37) % 4000);
            const auto y = static_cast<std::uint16_t>(30000 + (sent * 53) % 4000);
            const auto batch = simdevice::Device::pen_batch(seq_++, now_us(), {S{0, x, y, 30000, 0, 0, S::in_range | S::tip}});
            if (udp) {
                const auto datagram = device_.seal_datagram(batch);
                (void)!::sendto(datagram_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            } else {
                send_message(batch);
            }
            next += period;
        }
        if (datagram_fd >= 0) ::close(datagram_fd);
        return sent;
    }

    // Reads what the PC sent; false once the connection has ended.
    bool on_readable() {
        std::array<std::uint8_t, 4096> buffer{};
        const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            report("closed");
            close();
            return false;
        }
        splitter_.feed(std::span(buffer.data(), static_cast<std::size_t>(n)));
        while (auto frame = splitter_.next()) {
            auto result = device_.on_frame(*frame);
            if (!result) {
                report("error " + result.error().joined());
                close();
                return false;
            }
            if (result->refused) {
                report("refused " + std::to_string(static_cast<int>(*result->refused)));
                continue;
            }
            for (const auto& out : result->send) send(out);
            if (!result->send.empty()) {
                // The handshake verified: the session starts with the Hello.
                established_ = true;
                if (pairing_ && device_.pairing_key()) report("paired " + hex::encode(*device_.pairing_key()));
                send(device_.seal(device_.hello()));
            }
            if (result->message) on_message(*result->message);
        }
        return true;
    }

private:
    void send(const Bytes& frame) {
        const auto framed = simdevice::stream_frame(frame);
        if (fd_ >= 0) (void)!::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL);
    }
    void on_message(const protocol::Message& message) {
        if (const auto* ack = std::get_if<protocol::HelloAck>(&message)) {
            if (ack->accepted) {
                udp_port_ = ack->udp_port;
                report("session " + std::to_string(ack->session_id));
            } else {
                report("rejected " + ack->reason.value_or(""));
            }
        } else if (const auto* ping = std::get_if<protocol::Ping>(&message)) {
            const auto t = now_us();
            send(device_.seal(simdevice::Device::pong_for(*ping, t, t)));
        } else if (const auto* bye = std::get_if<protocol::Bye>(&message)) {
            report("bye " + bye->reason);
        }
    }

    simdevice::DeviceOptions options_;
    std::string host_;
    std::uint16_t port_;
    simdevice::Device device_;
    simdevice::StreamSplitter splitter_;
    int fd_ = -1;
    bool pairing_ = false;
    bool established_ = false;
    std::uint32_t seq_ = 0;
    std::optional<std::uint16_t> udp_port_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    simdevice::DeviceOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--port") {
            port = static_cast<std::uint16_t>(std::stoi(value));
        } else if (flag == "--host") {
            host = value;
        } else if (flag == "--name") {
            options.device_name = value;
        } else if (flag == "--phone-id") {
            auto id = unhex<16>(value);
            if (!id) return 2;
            options.phone_id = *id;
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    if (port == 0) {
        std::cerr << "usage: quillory_simdevice_cli --port <port> [--host <ip>] [--name <name>] [--phone-id <hex>]\n";
        return 2;
    }

    Link link(host, port, options);
    std::string pending;
    for (;;) {
        std::array<pollfd, 2> fds{{{0, POLLIN, 0}, {link.fd(), POLLIN, 0}}};
        const nfds_t count = link.fd() >= 0 ? 2 : 1;
        if (::poll(fds.data(), count, -1) < 0) continue;
        if (count == 2 && fds[1].revents != 0) link.on_readable();
        if (fds[0].revents == 0) continue;
        char buffer[1024];
        const auto n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) return 0;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::istringstream line(pending.substr(0, eol));
            pending.erase(0, eol + 1);
            std::string command, argument;
            line >> command >> argument;
            if (command == "pair") {
                link.pair(argument);
            } else if (command == "connect") {
                auto key = unhex<32>(argument);
                if (!key) {
                    report("error bad key");
                    continue;
                }
                link.connect(*key);
            } else if (command == "pen") {
                protocol::PenConfig pen;
                pen.rotation = 90;
                pen.smoothing = 0.5f;
                link.send_message(protocol::Config{pen, std::nullopt});
            } else if (command == "stroke") {
                link.stroke();
                report("stroke sent");
            } else if (command == "draw") {
                double seconds = 0;
                std::string transport;
                line >> seconds >> transport;
                const auto sent = link.draw(std::atof(argument.c_str()), seconds, transport == "udp");
                report("drawn " + std::to_string(sent));
            } else if (command == "bye") {
                link.send_message(protocol::Bye{"user left"});
            } else if (command == "quit") {
                link.close();
                return 0;
            } else if (!command.empty()) {
                report("error unknown command " + command);
            }
        }
    }
}
