// Pen throughput through the pen engine into a backend that does nothing
// (goal: at least 5 million samples per second), and the injector thread's
// hand-off latency from a send on its channel to the backend's inject, over
// 20,000 commands one at a time, against a floor measured in the same run
// in alternating blocks: a bare hand-off of a number between two threads
// through a mutex and a condition variable (goal: median at most 1.5 times
// the floor's). Each hand-off waits until the other thread has gone to
// sleep, as between pen batches (one every few milliseconds): it then costs
// the system's wake-up of that thread, which on a busy machine or a virtual
// one is tens of microseconds whatever the program does, so only the ratio
// is the program's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <quillory/engine/pen_engine.hpp>
#include <quillory/inject/injector.hpp>

namespace {

using namespace quillory;
using Clock = std::chrono::steady_clock;

// Long enough for the other thread to be asleep again: pen batches come
// milliseconds apart.
constexpr auto settle = std::chrono::microseconds(200);

void pause_until_settled() {
    const auto until = Clock::now() + settle;
    while (Clock::now() < until) {
    }
}

class NullBackend final : public injector::Backend {
public:
    injector::BackendResult inject(const engine::InjectAction& action) override {
        benchmark::DoNotOptimize(&action);
        return {};
    }
    bool supports_pinch() const override { return false; }
};

std::vector<protocol::PenSample> stroke(std::size_t count, std::uint16_t start) {
    std::vector<protocol::PenSample> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto& s = samples[i];
        s.flags = protocol::PenSample::in_range | protocol::PenSample::tip;
        s.x = static_cast<std::uint16_t>(start + i * 7);
        s.y = static_cast<std::uint16_t>(30000 + i);
        s.pressure = static_cast<std::uint16_t>(20000 + i * 3);
        s.tilt_x = 20;
    }
    return samples;
}

void BM_PenEngineSamples(benchmark::State& state) {
    engine::PenEngine pen(engine::Rect{0, 0, 2560, 1440}, false, false);
    NullBackend backend;
    std::vector<engine::InjectAction> actions;
    const auto t0 = Clock::now();
    pen.handle_command({engine::PenCommand::SessionStart{1, {1600, 2560, 150, 240}, {true, true, true, true, true}}},
                       t0, actions);
    const std::vector<std::vector<protocol::PenSample>> strokes{stroke(96, 0), stroke(96, 1000)};
    std::uint32_t seq = 0;
    std::int64_t samples = 0;
    for (auto _ : state) {
        engine::PenCommand command{engine::PenCommand::PenBatch{1, ++seq, 0, strokes[seq % 2]}};
        pen.handle_command(std::move(command), t0, actions);
        for (const auto& a : actions) (void)backend.inject(a);
        actions.clear();
        samples += 96;
    }
    state.SetItemsProcessed(samples);
}
BENCHMARK(BM_PenEngineSamples);

// Stamps the time each pen batch's first action reaches the backend. The
// target is 65536 pixels wide, stretched, so an action's x is its sample's:
// the benchmark puts each batch's number there.
class StampingBackend final : public injector::Backend {
public:
    StampingBackend(std::vector<Clock::time_point>* stamps, std::atomic<std::size_t>* last)
        : stamps_(stamps), last_(last) {}
    injector::BackendResult inject(const engine::InjectAction& action) override {
        const auto* pen = std::get_if<engine::InjectAction::Pen>(&action.value);
        if (!pen || pen->x < 0 || static_cast<std::size_t>(pen->x) >= stamps_->size()) return {};
        auto& stamp = (*stamps_)[static_cast<std::size_t>(pen->x)];
        if (stamp != Clock::time_point{}) return {};
        stamp = Clock::now();
        last_->store(static_cast<std::size_t>(pen->x), std::memory_order_release);
        return {};
    }
    bool supports_pinch() const override { return false; }

private:
    std::vector<Clock::time_point>* stamps_;
    std::atomic<std::size_t>* last_;
};

struct Median {
    double median_us = 0;
    double p99_us = 0;
};

Median summarise(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

// The floor: one number at a time handed to a waiting thread.
class BareHandoff {
public:
    BareHandoff()
        : consumer_([this] {
              for (;;) {
                  std::unique_lock lock(mutex_);
                  ready_.wait(lock, [&] { return pending_ != 0; });
                  const auto value = std::exchange(pending_, 0);
                  lock.unlock();
                  if (value == ~0ull) return;
                  taken_at_ = Clock::now();
                  taken_.store(value, std::memory_order_release);
              }
          }) {}
    ~BareHandoff() {
        give(~0ull);
        consumer_.join();
    }
    void give(std::uint64_t value) {
        {
            std::lock_guard lock(mutex_);
            pending_ = value;
        }
        ready_.notify_one();
    }
    // The hand-off of `value`, sent now: from the send to the other side.
    double once(std::uint64_t value) {
        pause_until_settled();
        const auto sent = Clock::now();
        give(value);
        while (taken_.load(std::memory_order_acquire) != value) {
        }
        return std::chrono::duration<double, std::micro>(taken_at_ - sent).count();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::uint64_t pending_ = 0;
    std::atomic<std::uint64_t> taken_{0};
    Clock::time_point taken_at_;
    std::thread consumer_;
};

void handoff_latency() {
    constexpr std::size_t commands = 20'000;
    constexpr std::size_t block = 1'000;  // alternating with the floor
    std::vector<Clock::time_point> sent(commands + 1);
    std::vector<Clock::time_point> injected(commands + 1);
    std::atomic<std::size_t> last{~std::size_t{0}};
    auto made = injector::Injector::start(
        [&]() -> std::expected<std::unique_ptr<injector::Backend>, injector::BackendError> {
            return std::make_unique<StampingBackend>(&injected, &last);
        },
        engine::Rect{0, 0, 65536, 65536}, mapping::Aspect::Stretch);
    if (!made) {
        std::printf("injector start failed: %s\n", made.error().display().c_str());
        return;
    }
    const auto sink = injector::sink_for(made->sender());
    sink({engine::PenCommand::SessionStart{1, {}, {}}});
    BareHandoff floor;
    std::vector<double> floor_micros;
    std::uint64_t floor_value = 0;
    // The first batch brings the pen in range (one Enter); every later one moves it.
    for (std::size_t i = 0; i <= commands; ++i) {
        if (i % block == 0) {
            for (std::size_t k = 0; k < block; ++k) floor_micros.push_back(floor.once(++floor_value));
        }
        protocol::PenSample s;
        s.flags = protocol::PenSample::in_range;
        s.x = static_cast<std::uint16_t>(i);
        engine::PenCommand command{engine::PenCommand::PenBatch{1, static_cast<std::uint32_t>(i + 1), 0, {s}}};
        pause_until_settled();
        sent[i] = Clock::now();
        sink(std::move(command));
        // One command in flight at a time: this measures hand-off, not queueing.
        while (last.load(std::memory_order_acquire) != i) {
        }
    }
    std::move(*made).stop();
    std::vector<double> micros;
    micros.reserve(commands);
    for (std::size_t i = 1; i <= commands; ++i)
        micros.push_back(std::chrono::duration<double, std::micro>(injected[i] - sent[i]).count());
    const auto ours = summarise(std::move(micros));
    const auto bare = summarise(std::move(floor_micros));
    const double ratio = ours.median_us / bare.median_us;
    std::printf("injector hand-off over %zu commands: median %.1f us, p99 %.1f us\n", commands, ours.median_us,
                ours.p99_us);
    std::printf("floor, a bare condition-variable hand-off:  median %.1f us, p99 %.1f us\n", bare.median_us,
                bare.p99_us);
    std::printf("goal: median at most 1.5 x the floor's: %.2f x %s\n", ratio, ratio <= 1.5 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    handoff_latency();
    return 0;
}
