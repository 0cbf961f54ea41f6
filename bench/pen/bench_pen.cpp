// Pen throughput through the pen engine into a backend that does nothing
// (goal: at least 5 million samples per second), and the injector thread's
// hand-off latency from a send on its channel to the backend's inject (goal:
// median under 20 µs), over 100,000 commands.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include <quillory/engine/pen_engine.hpp>
#include <quillory/inject/injector.hpp>

namespace {

using namespace quillory;
using Clock = std::chrono::steady_clock;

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

// Stamps the time each pen action reaches the backend.
class StampingBackend final : public injector::Backend {
public:
    StampingBackend(std::vector<Clock::time_point>* stamps, std::atomic<std::size_t>* done)
        : stamps_(stamps), done_(done) {}
    injector::BackendResult inject(const engine::InjectAction& action) override {
        if (!std::holds_alternative<engine::InjectAction::Pen>(action.value)) return {};
        const std::size_t i = done_->load(std::memory_order_relaxed);
        if (i < stamps_->size()) (*stamps_)[i] = Clock::now();
        done_->store(i + 1, std::memory_order_release);
        return {};
    }
    bool supports_pinch() const override { return false; }

private:
    std::vector<Clock::time_point>* stamps_;
    std::atomic<std::size_t>* done_;
};

void handoff_latency() {
    constexpr std::size_t commands = 100'000;
    std::vector<Clock::time_point> sent(commands + 1);
    std::vector<Clock::time_point> injected(commands + 1);
    std::atomic<std::size_t> done{0};
    auto made = injector::Injector::start(
        [&]() -> std::expected<std::unique_ptr<injector::Backend>, injector::BackendError> {
            return std::make_unique<StampingBackend>(&injected, &done);
        },
        engine::Rect{0, 0, 1920, 1080}, mapping::Aspect::Stretch);
    if (!made) {
        std::printf("injector start failed: %s\n", made.error().display().c_str());
        return;
    }
    const auto sink = injector::sink_for(made->sender());
    sink({engine::PenCommand::SessionStart{1, {}, {}}});
    // The first batch brings the pen in range (one Enter); every later one moves it.
    for (std::size_t i = 0; i <= commands; ++i) {
        protocol::PenSample s;
        s.flags = protocol::PenSample::in_range;
        s.x = static_cast<std::uint16_t>(i % 60000);
        engine::PenCommand command{engine::PenCommand::PenBatch{1, static_cast<std::uint32_t>(i + 1), 0, {s}}};
        sent[i] = Clock::now();
        sink(std::move(command));
        // One command in flight at a time: this measures hand-off, not queueing.
        while (done.load(std::memory_order_acquire) <= i) {
        }
    }
    std::move(*made).stop();
    std::vector<double> micros;
    micros.reserve(commands);
    for (std::size_t i = 1; i <= commands; ++i)
        micros.push_back(std::chrono::duration<double, std::micro>(injected[i] - sent[i]).count());
    std::sort(micros.begin(), micros.end());
    std::printf("injector hand-off latency over %zu commands: median %.1f us, p99 %.1f us (goal: median < 20 us)\n",
                commands, micros[commands / 2], micros[commands * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    handoff_latency();
    return 0;
}
