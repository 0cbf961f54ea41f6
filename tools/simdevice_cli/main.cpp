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
//   session <id>                 the PC accepted the Hello
//   drawn <n>                    a `draw` has sent its n batches
//   rejected <reason> | refused <status> | bye <reason> | closed | error <text>
// Pings are answered with pongs by themselves.
//
// The connection and every command are served on one Asio thread; standard
// input is read on the main thread and handed over line by line.

#include <array>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio.hpp>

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
    Link(asio::io_context& io, std::string host, std::uint16_t port, simdevice::DeviceOptions options)
        : options_(std::move(options)),
          host_(std::move(host)),
          port_(port),
          device_(options_),
          socket_(io),
          datagrams_(io),
          draw_timer_(io) {}

    bool open() {
        close();
        device_ = simdevice::Device(options_);  // a fresh handshake state
        asio::error_code ec;
        const auto address = asio::ip::make_address(host_, ec);
        if (!ec) socket_.connect({address, port_}, ec);
        if (ec) {
            report("error connect: " + ec.message());
            close();
            return false;
        }
        socket_.set_option(asio::ip::tcp::no_delay(true), ec);
        read();
        return true;
    }
    void close() {
        asio::error_code ignored;
        socket_.close(ignored);
        ++generation_;  // a read still pending belongs to the connection that ended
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

    // Sends one single-sample batch every 1/rate s for `seconds`, over TCP or
    // in UDP datagrams, and reports "drawn <n>" once done (or once the
    // connection has ended). Pings keep being answered meanwhile.
    void draw(double rate, double seconds, bool udp) {
        if (!established_ || rate <= 0) return report("drawn 0");
        if (udp) {
            asio::error_code ec;
            const auto address = asio::ip::make_address(host_, ec);
            if (!udp_port_ || ec) {
                report("error no UDP port");
                return report("drawn 0");
            }
            udp_target_ = {address, *udp_port_};
            if (!datagrams_.is_open()) datagrams_.open(udp_target_.protocol(), ec);
        }
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
        drawing_ = Drawing{.period = period, .left = static_cast<std::size_t>(rate * seconds), .udp = udp,
                           .next = std::chrono::steady_clock::now()};
        draw_step(generation_);
    }

    // Takes what the PC sends until the connection ends.
    void read() {
        socket_.async_read_some(asio::buffer(buffer_), [this, generation = generation_](const asio::error_code& ec, std::size_t n) {
            if (generation != generation_) return;
            if (ec || n == 0) {
                report("closed");
                close();
                return;
            }
            if (on_bytes(std::span(buffer_.data(), n))) read();
        });
    }

    // False once the connection has been closed.
    bool on_bytes(std::span<const std::uint8_t> bytes) {
        splitter_.feed(bytes);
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
    struct Drawing {
        std::chrono::steady_clock::duration period{};
        std::size_t left = 0;
        bool udp = false;
        std::chrono::steady_clock::time_point next{};
        std::size_t sent = 0;
    };

    void draw_step(std::uint64_t generation) {
        Drawing& d = *drawing_;
        if (generation != generation_ || d.left == 0) {
            report("drawn " + std::to_string(d.sent));
            drawing_.reset();
            return;
        }
        // A pen moving in a small circle, tip down, so every sample is a change.
        using S = protocol::PenSample;
        const auto x = static_cast<std::uint16_t>(30000 + (d.sent * 37) % 4000);
        const auto y = static_cast<std::uint16_t>(30000 + (d.sent * 53) % 4000);
        const auto batch = simdevice::Device::pen_batch(seq_++, now_us(), {S{0, x, y, 30000, 0, 0, S::in_range | S::tip}});
        if (d.udp) {
            asio::error_code ignored;
            datagrams_.send_to(asio::buffer(device_.seal_datagram(batch)), udp_target_, 0, ignored);
        } else {
            send_message(batch);
        }
        ++d.sent;
        --d.left;
        d.next += d.period;
        draw_timer_.expires_at(d.next);
        draw_timer_.async_wait([this, generation](const asio::error_code&) { draw_step(generation); });
    }

    void send(const Bytes& frame) {
        const auto framed = simdevice::stream_frame(frame);
        asio::error_code ignored;  // a lost connection shows as "closed" on the next read
        if (socket_.is_open()) asio::write(socket_, asio::buffer(framed), ignored);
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
    asio::ip::tcp::socket socket_;
    asio::ip::udp::socket datagrams_;
    asio::ip::udp::endpoint udp_target_;
    asio::steady_timer draw_timer_;
    std::optional<Drawing> drawing_;
    std::optional<std::uint16_t> udp_port_;
    std::array<std::uint8_t, 4096> buffer_{};
    std::uint64_t generation_ = 0;
    bool pairing_ = false;
    bool established_ = false;
    std::uint32_t seq_ = 0;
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

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    Link link(io, host, port, options);
    std::thread network([&] { io.run(); });

    const auto handle = [&link](const std::string& text) {
        std::istringstream line(text);
        std::string command, argument;
        line >> command >> argument;
        if (command == "pair") {
            link.pair(argument);
        } else if (command == "connect") {
            auto key = unhex<32>(argument);
            if (!key) {
                report("error bad key");
                return;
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
            link.draw(std::atof(argument.c_str()), seconds, transport == "udp");
        } else if (command == "bye") {
            link.send_message(protocol::Bye{"user left"});
        } else if (!command.empty()) {
            report("error unknown command " + command);
        }
    };
    // Until "quit" or the end of input; every earlier command is served first.
    for (std::string text; std::getline(std::cin, text);) {
        std::istringstream words(text);
        std::string command;
        words >> command;
        if (command == "quit") break;
        asio::post(io, [&handle, text] { handle(text); });
    }
    asio::post(io, [&] {
        link.close();
        io.stop();
    });
    network.join();
    return 0;
}
