#pragma once
// A simulated device on a real socket and a recording InjectSink, shared by
// the server tests, the network-namespace test and the benchmark.

#include <condition_variable>
#include <mutex>

#include <quillory/simdevice/device.hpp>

#include "quillory/server/server.hpp"
#include "support.hpp"

namespace quillory::test {

using simdevice::Key;

inline const PcId test_pc_id{0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

inline std::vector<std::uint32_t> batch_seqs(const std::vector<engine::PenCommand>& commands) {
    std::vector<std::uint32_t> out;
    for (const auto& c : commands)
        if (const auto* b = std::get_if<engine::PenCommand::PenBatch>(&c.value)) out.push_back(b->seq);
    return out;
}

// Keeps every pen command, in order, and lets a test wait for them.
class RecordingSink {
public:
    injector::InjectSink sink() {
        return [this](engine::PenCommand command) {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(command));
            changed_.notify_all();
        };
    }
    // Waits until at least `n` commands have arrived; returns all of them.
    std::vector<engine::PenCommand> wait_for(std::size_t n, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return commands_.size() >= n; });
        return commands_;
    }
    // Waits until `n` pen batches have arrived; returns their sequence numbers.
    std::vector<std::uint32_t> wait_for_batches(std::size_t n, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return batch_seqs(commands_).size() >= n; });
        return batch_seqs(commands_);
    }
    std::vector<engine::PenCommand> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<engine::PenCommand> commands_;
};

// A simulated device talking to the server over one TCP connection.
class Link {
public:
    Link(simdevice::DeviceOptions options, const char* ip, std::uint16_t port, const char* source = nullptr,
         int receive_buffer = 0)
        : device(std::move(options)), tcp(Client::tcp(ip, port, source, receive_buffer)) {}

    bool send(const Bytes& frame) { return tcp.send(simdevice::stream_frame(frame)); }

    // The next frame from the server; nullopt at end of stream or timeout.
    std::optional<Bytes> next_frame(std::chrono::milliseconds timeout = 3000ms) {
        for (;;) {
            if (auto f = splitter.next()) return f;
            auto chunk = tcp.recv(timeout);
            if (!chunk || chunk->empty()) return std::nullopt;
            splitter.feed(*chunk);
        }
    }

    // The next message in an opened record, answering the server's pings on the way.
    std::optional<protocol::Message> next_message(std::chrono::milliseconds timeout = 3000ms,
                                                  bool answer_pings = true) {
        for (;;) {
            auto frame = next_frame(timeout);
            if (!frame) return std::nullopt;
            auto r = device.on_frame(*frame);
            if (!r || !r->message) return std::nullopt;
            if (const auto* ping = std::get_if<protocol::Ping>(&*r->message); ping && answer_pings) {
                send(device.seal(simdevice::Device::pong_for(*ping, ping->time, ping->time)));
                continue;
            }
            return r->message;
        }
    }

    // Runs the handshake from `init` and sends the Hello; the HelloAck, or nothing
    // when the PC refused or failed.
    std::optional<protocol::HelloAck> establish(const Bytes& init) {
        if (!send(init)) return std::nullopt;
        auto reply = next_frame();
        if (!reply) return std::nullopt;
        auto r = device.on_frame(*reply);
        if (!r || r->refused || r->send.empty()) return std::nullopt;
        send(r->send[0]);
        send(device.seal(device.hello()));
        auto ack = next_message();
        if (!ack) return std::nullopt;
        if (auto* a = std::get_if<protocol::HelloAck>(&*ack)) return *a;
        return std::nullopt;
    }

    simdevice::Device device;
    Client tcp;
    simdevice::StreamSplitter splitter;
};

inline simdevice::DeviceOptions device_options(std::uint8_t n, std::uint64_t seed) {
    simdevice::DeviceOptions o;
    o.phone_id[15] = n;
    o.device_name = "Sim " + std::to_string(n);
    o.seed = seed;
    return o;
}

inline protocol::PenBatch batch(std::uint32_t seq, std::size_t samples = 4) {
    std::vector<protocol::PenSample> s(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        s[i].x = static_cast<std::uint16_t>(1000 + i);
        s[i].y = static_cast<std::uint16_t>(seq);
        s[i].pressure = 500;
        s[i].flags = protocol::PenSample::in_range | protocol::PenSample::tip;
        s[i].dt = static_cast<std::uint16_t>(i * 100);
    }
    return simdevice::Device::pen_batch(seq, 1'000'000 + seq, std::move(s));
}

// A phone paired under `key`, as the simulated device `device_options(n, ...)`.
inline engine::PairedPhone paired_phone(std::uint8_t n, const Key& key, std::string name = "Sim") {
    engine::PairedPhone phone;
    phone.name = std::move(name);
    phone.id = device_options(n, 0).phone_id;
    phone.key = Secret<32>(std::span<const std::uint8_t, 32>(key));
    return phone;
}

inline server::ServerConfig base_config(RecordingSink& sink) {
    server::ServerConfig c;
    c.pc_name = "Test PC";
    c.os = "linux";
    c.pc_id = test_pc_id;
    c.port = 0;
    c.local_only = true;
    c.inject_sink = sink.sink();
    return c;
}
}  // namespace quillory::test
