// The pen path as the program runs it: the real service task on a runtime of
// one thread starts the server on its own thread (Environment::real, as main
// does), and the real injector thread hands each pen action to a backend
// that notes when it came. A simulated device on a LAN address of a private
// network namespace sends pen batches at a fixed rate over TCP or UDP. Each
// batch is timed from the device's send to the backend (its arrival, on
// loopback, is within microseconds of the send), and the program's threads
// (server, service, injector) are charged the CPU time. The floor is a bare
// UDP round trip between two sockets. Goal: p99 below 2 ms at 240 single-
// sample batches a second over UDP.
//
//   bench_server [seconds per run]      (or QUILLORY_BENCH_SECONDS; default 10)
//
// Needs root for its network namespace (the device must not be on loopback,
// which would make it a USB device without UDP).

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_link.hpp"
#include "service/service.hpp"
#include "service_settings.hpp"

namespace {

using namespace quillory;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The PC's address in the namespace; the device uses it too, so it counts as Wi-Fi.
constexpr const char* lan_address = "10.77.0.1";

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

// CPU time of this process's threads with one of these names, summed.
double cpu_seconds(const std::set<std::string>& names) {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!names.contains(name)) continue;
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = 0;
        schedstat >> ns;
        total += ns / 1e9;
    }
    return total;
}

// The program's own threads on the pen path and beside it.
const std::set<std::string> program_threads = {"quillory-server", "quillory-tasks", "quillory-injecto"};

// A private network namespace with a LAN address on its loopback interface.
bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const std::string setup = std::string("ip link set lo up && ip addr add ") + lan_address + "/32 dev lo";
    return std::system(setup.c_str()) == 0;
}

Figures udp_floor(std::size_t rounds) {
    auto a = test::Client::udp(lan_address);
    auto b = test::Client::udp(lan_address);
    const auto b_port = b.local_port();
    const auto a_port = a.local_port();
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop) {
            auto d = b.recv(50ms);
            if (d && !d->empty()) b.send_to(*d, lan_address, a_port);
        }
    });
    const test::Bytes payload(1200, 0x42);  // about a sealed 96-sample batch
    std::vector<double> rtts;
    for (std::size_t i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        a.send_to(payload, lan_address, b_port);
        auto back = a.recv(1000ms);
        if (back) rtts.push_back(micros(Clock::now() - t0));
    }
    stop = true;
    echo.join();
    return summarise(rtts);
}

// Notes when each pen batch's first action reaches the backend. The target
// is 65536 x 65536 pixels, stretched, so a sample's y is its action's y: the
// benchmark puts each batch's sequence number there.
class StampingBackend final : public injector::Backend {
public:
    StampingBackend(std::vector<std::atomic<std::int64_t>>* times, std::atomic<std::size_t>* received)
        : times_(times), received_(received) {}
    injector::BackendResult inject(const engine::InjectAction& action) override {
        const auto* pen = std::get_if<engine::InjectAction::Pen>(&action.value);
        if (!pen || pen->y < 0 || static_cast<std::size_t>(pen->y) >= times_->size()) return {};
        auto& slot = (*times_)[static_cast<std::size_t>(pen->y)];
        if (slot.load(std::memory_order_relaxed) != 0) return {};
        slot.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
        received_->fetch_add(1, std::memory_order_release);
        return {};
    }
    bool supports_pinch() const override { return false; }

private:
    std::vector<std::atomic<std::int64_t>>* times_;
    std::atomic<std::size_t>* received_;
};

// The injector, the service and its server, started as main starts them.
class Program {
public:
    explicit Program(std::size_t capacity) : times_(capacity) {
        folder_ = std::filesystem::temp_directory_path() / ("quillory-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        key_.fill(0x33);
        auto config = test::service_settings("Bench PC");
        std::vector<engine::PairedPhone> paired;
        paired.push_back(test::paired_phone(1, key_, "Bench"));
        auto made = injector::Injector::start(
            [this]() -> std::expected<std::unique_ptr<injector::Backend>, injector::BackendError> {
                return std::make_unique<StampingBackend>(&times_, &received_);
            },
            engine::Rect{0, 0, 65536, 65536}, mapping::Aspect::Stretch);
        if (!made) {
            std::fprintf(stderr, "injector: %s\n", made.error().display().c_str());
            std::exit(1);
        }
        injector_.emplace(std::move(*made));
        runtime_.emplace("quillory-tasks");
        spawned_.emplace(service::spawn(runtime_->executor(),
                                        service::ServiceInputs{
                                            .injector = injector_->sender(),
                                            .config = std::move(config),
                                            .store = store::DeviceStore(folder_ / "phones.dpapi",
                                                                        std::make_unique<store::DpapiProtector>(folder_)),
                                            .paired = std::move(paired),
                                            .status = status_,
                                            .platform_tools_dir = folder_ / "platform-tools",
                                        }));
        const auto give_up = Clock::now() + 5s;
        while (!status_.snapshot().listening && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    }
    ~Program() {
        spawned_->handle.send({service::ServiceCommand::Quit{}});
        service::shutdown_wait(spawned_->task);
        std::move(*injector_).stop();
        spawned_.reset();
        runtime_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::uint16_t port() const { return status_.snapshot().port; }
    const test::Key& key() const { return key_; }
    std::size_t received() const { return received_.load(std::memory_order_acquire); }
    // When batch `seq` reached the backend; the epoch when it did not.
    Clock::time_point at(std::size_t seq) const {
        return Clock::time_point(Clock::duration(times_[seq].load(std::memory_order_acquire)));
    }

private:
    std::filesystem::path folder_;
    test::Key key_{};
    std::vector<std::atomic<std::int64_t>> times_;
    std::atomic<std::size_t> received_{0};
    std::optional<injector::Injector> injector_;
    std::optional<async::LoopThread> runtime_;  // the service's, as main runs it
    status::SharedStatus status_;
    std::optional<service::Spawned> spawned_;
};

struct Run {
    const char* transport;
    int rate;
    std::size_t samples;
    Figures latency;
    double cpu_ms_per_1000 = 0;
    double core_percent = 0;
    std::size_t sent = 0;
};

Run run_once(bool udp, int rate, std::size_t samples, double seconds) {
    const std::size_t batches = static_cast<std::size_t>(rate * seconds);
    Program program(batches + 2);
    test::Link link(test::device_options(1, 99), lan_address, program.port(), lan_address);
    auto ack = link.establish(link.device.connect(test::test_pc_id, program.key()));
    if (!ack || !ack->accepted || !ack->udp_port) {
        std::fprintf(stderr, "the device could not connect over Wi-Fi\n");
        std::exit(1);
    }
    auto udp_socket = test::Client::udp(lan_address);

    std::vector<Clock::time_point> sent_at(batches + 1);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    const double cpu_before = cpu_seconds(program_threads);
    const auto started = Clock::now();
    auto next = started;
    for (std::size_t seq = 1; seq <= batches; ++seq) {
        const auto batch = test::batch(static_cast<std::uint32_t>(seq), samples);
        const auto bytes = udp ? link.device.seal_datagram(batch) : simdevice::stream_frame(link.device.seal(batch));
        std::this_thread::sleep_until(next);
        next += period;
        sent_at[seq] = Clock::now();
        if (udp) udp_socket.send_to(bytes, lan_address, *ack->udp_port);
        else link.tcp.send(bytes);
        (void)link.next_message(0ms);  // answers the server's pings
    }
    const auto wait_end = Clock::now() + 2s;
    while (program.received() < batches && Clock::now() < wait_end) std::this_thread::sleep_for(1ms);
    const double cpu = cpu_seconds(program_threads) - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();

    std::vector<double> latencies;
    for (std::size_t seq = 1; seq <= batches; ++seq) {
        if (program.at(seq) != Clock::time_point{}) latencies.push_back(micros(program.at(seq) - sent_at[seq]));
    }
    Run r{udp ? "UDP" : "TCP", rate, samples, summarise(latencies), 0, 0, batches};
    r.cpu_ms_per_1000 = cpu * 1000.0 / (static_cast<double>(batches) / 1000.0);
    r.core_percent = 100.0 * cpu / wall;
    return r;
}

// The runtime's share of a core while nothing is drawn: the service's tick
// alone, or with a device connected (a ping a second).
double idle_percent(bool with_device, double seconds) {
    Program program(2);
    std::optional<test::Link> link;
    if (with_device) {
        link.emplace(test::device_options(1, 98), lan_address, program.port(), lan_address);
        auto ack = link->establish(link->device.connect(test::test_pc_id, program.key()));
        if (!ack || !ack->accepted) {
            std::fprintf(stderr, "the device could not connect\n");
            std::exit(1);
        }
    }
    std::this_thread::sleep_for(1500ms);  // past the start-up
    const double before = cpu_seconds(program_threads);
    const auto started = Clock::now();
    while (Clock::now() - started < std::chrono::duration<double>(seconds)) {
        if (link) (void)link->next_message(50ms);
        else std::this_thread::sleep_for(50ms);
    }
    const double cpu = cpu_seconds(program_threads) - before;
    return 100.0 * cpu / std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    if (argc > 1) seconds = std::atof(argv[1]);
    else if (const char* env = std::getenv("QUILLORY_BENCH_SECONDS")) seconds = std::atof(env);
    if (seconds <= 0) seconds = 10;
    // Before any thread exists: the namespace is the process's only while it has one thread.
    if (!enter_private_network()) {
        std::fprintf(stderr, "bench_server: needs root for a private network namespace (unshare -n)\n");
        return 1;
    }
    logging::install(*logging::Filter::parse("error"), {});

    const Figures floor = udp_floor(5000);
    std::printf("floor: bare UDP round trip  median %.1f us  p99 %.1f us  max %.1f us  (%zu rounds)\n", floor.median_us,
                floor.p99_us, floor.max_us, floor.count);
    std::printf("%-4s %6s %7s %8s %10s %10s %10s %14s %8s %12s\n", "via", "rate/s", "samples", "batches", "median us",
                "p99 us", "max us", "cpu ms/1000", "% core", "median/floor");
    struct Case {
        bool udp;
        int rate;
        std::size_t samples;
    };
    const Case cases[] = {{false, 240, 96}, {false, 1000, 96}, {true, 240, 96}, {true, 1000, 96}, {true, 240, 1}};
    for (const auto& c : cases) {
        const Run r = run_once(c.udp, c.rate, c.samples, seconds);
        std::printf("%-4s %6d %7zu %8zu %10.1f %10.1f %10.1f %14.2f %8.3f %12.2f\n", r.transport, r.rate, r.samples,
                    r.latency.count, r.latency.median_us, r.latency.p99_us, r.latency.max_us, r.cpu_ms_per_1000,
                    r.core_percent, floor.median_us > 0 ? r.latency.median_us / floor.median_us : 0.0);
        if (r.latency.count != r.sent) std::printf("     (%zu of %zu batches arrived)\n", r.latency.count, r.sent);
        if (c.udp && c.rate == 240 && c.samples == 1) {
            std::printf("     goal: p99 from arrival to the backend < 2 ms at 240 single-sample datagrams/s: %s\n",
                        r.latency.p99_us < 2000 ? "met" : "NOT met");
        }
    }
    std::printf("idle, no device:        %.3f %% of a core\n", idle_percent(false, seconds));
    std::printf("idle, device connected: %.3f %% of a core\n", idle_percent(true, seconds));
    return 0;
}
