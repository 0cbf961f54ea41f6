// Peers that flood the server with junk frames and reconnect whenever they
// are dropped must not make its memory grow, and an honest device keeps
// drawing meanwhile. A binary of its own: AddressSanitizer keeps freed memory
// in quarantine (256 MB by default), which would hide the bound measured here.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server_support.hpp"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }

namespace quillory::server {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Client;
using test::Link;

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Connects from `source` and sends 6-byte junk frames as fast as the server
// takes them; reconnects whenever the server drops the connection.
void flood(const char* source, std::uint16_t port, const std::atomic<bool>& running, std::atomic<std::size_t>& connects) {
    Bytes junk;
    for (int i = 0; i < 10'000; ++i) junk.insert(junk.end(), {4, 0, 'J', 'U', 'N', 'K'});
    while (running) {
        auto client = Client::tcp("127.0.0.1", port, source);
        if (!client.ok()) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ++connects;
        // A dropped connection shows as a failed send; never block for long.
        timeval limit{0, 200'000};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        while (running && client.send(junk)) {
        }
    }
}

// Flooding peers on threads of their own, stopped and joined when it goes.
class Floods {
public:
    Floods(const std::vector<std::string>& sources, std::uint16_t port) {
        for (const auto& source : sources) {
            threads_.emplace_back([this, source, port] { flood(source.c_str(), port, running_, connects_); });
        }
    }
    ~Floods() { stop(); }
    void stop() {
        running_ = false;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    std::size_t connects() const { return connects_; }

private:
    std::atomic<bool> running_ = true;
    std::atomic<std::size_t> connects_ = 0;
    std::vector<std::thread> threads_;
};

TEST(Flood, JunkFromReconnectingPeersKeepsMemoryBoundedWhileADeviceDraws) {
    test::LogRecorder log{"warn"};
    test::Runtime rt;  // two threads, like the program's runtime
    test::RecordingSink sink;
    auto config = test::base_config(sink);
    test::Key key;
    key.fill(0x7E);
    config.paired_phones.push_back(test::paired_phone(1, key));
    auto started = server::start(std::move(config));
    ASSERT_TRUE(started) << started.error().joined();
    auto& handle = *started;

    Link device(test::device_options(1, 70), "127.0.0.1", handle.port);
    auto ack = device.establish(device.device.connect(test::test_pc_id, key));
    ASSERT_TRUE(ack && ack->accepted);

    const std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    Floods floods(sources, handle.port);

    // The device draws at 240 batches a second for nine seconds. Memory is
    // measured from the end of the first second on, when the flood is in
    // full swing: unbounded queues grow by megabytes every second from there.
    constexpr std::uint32_t rate = 240;
    constexpr std::uint32_t batches = rate * 9;
    std::size_t before = 0, peak = 0;
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t seq = 1; seq <= batches; ++seq) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(1'000'000 / rate);
        ASSERT_TRUE(device.send(device.device.seal(test::batch(seq, 1))));
        (void)device.next_message(0ms);  // answers the server's pings
        if (seq == rate) before = peak = resident_bytes();
        if (seq > rate && seq % 24 == 0) peak = std::max(peak, resident_bytes());
    }
    const auto seqs = sink.wait_for_batches(batches, 10s);
    peak = std::max(peak, resident_bytes());
    floods.stop();

    EXPECT_GT(floods.connects(), sources.size()) << "the flooding peers were dropped and came back";
    ASSERT_EQ(seqs.size(), batches) << "the device's batches all arrived during the flood";
    for (std::uint32_t i = 0; i < batches; ++i) ASSERT_EQ(seqs[i], i + 1);
    const std::size_t grown = peak > before ? peak - before : 0;
    EXPECT_LT(grown, 12u << 20) << "resident memory grew by " << (grown >> 20) << " MB";

    EXPECT_TRUE(rt.run(handle.shutdown()));
    EXPECT_TRUE(handle.main_task.wait_for(3s));
}

// A paired device that sends Pings and reads none of the Pongs: what waits
// for it stays near the write limit (the server stops reading it meanwhile,
// so its sends stall), and once it has taken nothing for the stall limit
// the connection is closed with a warning.
TEST(Flood, DeviceThatNeverReadsIsClosedWithBoundedMemory) {
    test::Runtime rt;  // outlives the server, whose thread may still be replying to it
    test::LogRecorder log{"warn"};
    test::RecordingSink sink;
    auto config = test::base_config(sink);
    config.write_limits = {.queued_bytes = 64 * 1024, .stall = std::chrono::seconds(1)};
    test::Key key;
    key.fill(0x6B);
    config.paired_phones.push_back(test::paired_phone(1, key));
    auto started = server::start(std::move(config));
    ASSERT_TRUE(started) << started.error().joined();

    // A small window, so that little of what the device never reads waits
    // in the system's buffers instead of the server's.
    Link device(test::device_options(1, 90), "127.0.0.1", started->port, nullptr, 4096);
    auto ack = device.establish(device.device.connect(test::test_pc_id, key));
    ASSERT_TRUE(ack && ack->accepted);
    // A send that can't go on for this long: the server reads no more.
    timeval limit{3, 0};
    ::setsockopt(device.tcp.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    // Resident memory every 8192 Pings; the first third warms the allocator up.
    std::vector<std::size_t> resident;
    constexpr std::size_t pings = 300'000;
    std::size_t sent = 0;
    while (sent < pings) {
        Bytes burst;
        for (int i = 0; i < 256; ++i) {
            const auto frame = simdevice::stream_frame(
                device.device.seal(protocol::Ping{static_cast<std::uint32_t>(sent + i), 1'000'000}));
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        if (!device.tcp.send(burst)) break;  // stalled, or closed by the server
        sent += 256;
        if (sent % 8192 == 0) resident.push_back(resident_bytes());
    }
    EXPECT_LT(sent, pings) << "the server stopped reading a device that reads nothing";
    EXPECT_TRUE(log.wait_for("closing connection: the device takes none of the data sent to it conn=1", 10s))
        << ::testing::PrintToString(log.lines());
    // The line says how much waited for the device: about the limit.
    const auto line = log.matching("queued_bytes=");
    ASSERT_EQ(line.size(), 1u);
    const auto queued = std::stoul(line[0].substr(line[0].find("queued_bytes=") + 13));
    EXPECT_LE(queued, 64u * 1024 + 16 * 1024) << line[0];
    EXPECT_TRUE(device.tcp.closed_by_peer(10s));
    resident.push_back(resident_bytes());
    ASSERT_GE(resident.size(), 3u);
    const std::size_t settled = resident[resident.size() / 3];
    const std::size_t peak = *std::max_element(resident.begin() + static_cast<std::ptrdiff_t>(resident.size() / 3), resident.end());
    const std::size_t grown = peak > settled ? peak - settled : 0;
    EXPECT_LT(grown, 8u << 20) << "resident memory grew by " << (grown >> 20) << " MB over the last two thirds of "
                               << sent << " pings";

    EXPECT_TRUE(rt.run(started->shutdown()));
}

}  // namespace
}  // namespace quillory::server
