// End-to-end latency of the connection server on loopback: a simulated device
// sends 96-sample pen batches at a fixed rate over TCP or UDP, and each batch
// is timed from the device's send to the InjectSink call. The floor is a bare
// UDP round trip between two loopback sockets, measured in the same run.
//
//   bench_server [seconds per run]      (or QUILLORY_BENCH_SECONDS; default 10)

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "device_link.hpp"

namespace {

using namespace quillory;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Figures {
    double median_us = 0, p99_us = 0, max_us = 0;
    std::size_t count = 0;
};

Figures summarise(std::vector<double> values) {
    Figures f;
    f.count = values.size();
    if (values.empty()) return f;
    std::sort(values.begin(), values.end());
    f.median_us = values[values.size() / 2];
    f.p99_us = values[std::min(values.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(values.size())))];
    f.max_us = values.back();
    return f;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// CPU time of the given threads, summed.
double cpu_seconds(const std::vector<pthread_t>& threads) {
    double total = 0;
    for (auto t : threads) {
        clockid_t id;
        timespec ts{};
        if (pthread_getcpuclockid(t, &id) == 0 && clock_gettime(id, &ts) == 0) total += ts.tv_sec + ts.tv_nsec / 1e9;
    }
    return total;
}

// Inject times by batch sequence number.
class TimingSink {
public:
    explicit TimingSink(std::size_t capacity) : times_(capacity) {}
    injector::InjectSink sink() {
        return [this](engine::PenCommand command) {
            const auto now = Clock::now();
            if (const auto* b = std::get_if<engine::PenCommand::PenBatch>(&command.value); b && b->seq < times_.size()) {
                times_[b->seq] = now;
                received_.fetch_add(1, std::memory_order_release);
            }
        };
    }
    std::size_t received() const { return received_.load(std::memory_order_acquire); }
    Clock::time_point at(std::size_t seq) const { return times_[seq]; }

private:
    std::vector<Clock::time_point> times_;
    std::atomic<std::size_t> received_{0};
};

Figures udp_floor(std::size_t rounds) {
    auto a = test::Client::udp("127.0.0.1");
    auto b = test::Client::udp("127.0.0.1");
    const auto b_port = b.local_port();
    const auto a_port = a.local_port();
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop) {
            auto d = b.recv(50ms);
            if (d && !d->empty()) b.send_to(*d, "127.0.0.1", a_port);
        }
    });
    const test::Bytes payload(1200, 0x42);  // about a sealed 96-sample batch
    std::vector<double> rtts;
    for (std::size_t i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        a.send_to(payload, "127.0.0.1", b_port);
        auto back = a.recv(1000ms);
        if (back) rtts.push_back(micros(Clock::now() - t0));
    }
    stop = true;
    echo.join();
    return summarise(rtts);
}

struct Run {
    const char* transport;
    int rate;
    Figures latency;
    double cpu_ms_per_1000 = 0;
    std::size_t sent = 0;
};

Run run_once(bool udp, int rate, double seconds) {
    const std::size_t batches = static_cast<std::size_t>(rate * seconds);
    TimingSink timing(batches + 2);
    test::Runtime runtime;  // its threads' CPU time is the server's

    test::Key key;
    key.fill(0x33);
    test::RecordingSink unused;
    auto config = test::base_config(unused);
    config.inject_sink = timing.sink();
    config.loopback_is_wifi = true;
    config.paired_phones.push_back(test::paired_phone(1, key, "Bench"));
    auto started = server::start(runtime.executor(), std::move(config));
    if (!started) {
        std::fprintf(stderr, "server failed: %s\n", started.error().joined().c_str());
        std::exit(1);
    }
    auto& handle = *started;
    test::Link link(test::device_options(1, 99), "127.0.0.1", handle.port);
    auto ack = link.establish(link.device.connect(test::test_pc_id, key));
    if (!ack || !ack->accepted || !handle.udp_port) {
        std::fprintf(stderr, "device could not connect\n");
        std::exit(1);
    }
    auto udp_socket = test::Client::udp("127.0.0.1");

    std::vector<Clock::time_point> sent_at(batches + 1);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    const double cpu_before = cpu_seconds(runtime.handles());
    auto next = Clock::now();
    for (std::size_t seq = 1; seq <= batches; ++seq) {
        const auto batch = test::batch(static_cast<std::uint32_t>(seq), 96);
        const auto bytes = udp ? link.device.seal_datagram(batch) : simdevice::stream_frame(link.device.seal(batch));
        std::this_thread::sleep_until(next);
        next += period;
        sent_at[seq] = Clock::now();
        if (udp) udp_socket.send_to(bytes, "127.0.0.1", *handle.udp_port);
        else link.tcp.send(bytes);
    }
    const auto wait_end = Clock::now() + 2s;
    while (timing.received() < batches && Clock::now() < wait_end) std::this_thread::sleep_for(1ms);
    const double cpu_after = cpu_seconds(runtime.handles());

    std::vector<double> latencies;
    for (std::size_t seq = 1; seq <= batches; ++seq) {
        if (timing.at(seq) != Clock::time_point{}) latencies.push_back(micros(timing.at(seq) - sent_at[seq]));
    }
    Run r{udp ? "UDP" : "TCP", rate, summarise(latencies), 0, batches};
    r.cpu_ms_per_1000 = (cpu_after - cpu_before) * 1000.0 / (static_cast<double>(batches) / 1000.0);
    runtime.run(handle.shutdown());
    handle.main_task.wait_for(2s);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    if (argc > 1) seconds = std::atof(argv[1]);
    else if (const char* env = std::getenv("QUILLORY_BENCH_SECONDS")) seconds = std::atof(env);
    if (seconds <= 0) seconds = 10;
    logging::install(*logging::Filter::parse("error"), {});

    const Figures floor = udp_floor(5000);
    std::printf("floor: bare loopback UDP round trip  median %.1f us  p99 %.1f us  max %.1f us  (%zu rounds)\n",
                floor.median_us, floor.p99_us, floor.max_us, floor.count);
    std::printf("%-4s %6s %8s %10s %10s %10s %14s %12s\n", "via", "rate/s", "batches", "median us", "p99 us",
                "max us", "cpu ms/1000", "median/floor");
    for (bool udp : {false, true}) {
        for (int rate : {240, 1000}) {
            const Run r = run_once(udp, rate, seconds);
            std::printf("%-4s %6d %8zu %10.1f %10.1f %10.1f %14.2f %12.2f\n", r.transport, r.rate, r.latency.count,
                        r.latency.median_us, r.latency.p99_us, r.latency.max_us, r.cpu_ms_per_1000,
                        floor.median_us > 0 ? r.latency.median_us / floor.median_us : 0.0);
            if (r.latency.count != r.sent) std::printf("     (%zu of %zu batches arrived)\n", r.latency.count, r.sent);
        }
    }
    return 0;
}
