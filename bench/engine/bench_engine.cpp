// The engine's cost per accepted 96-sample pen batch on an established
// session (record opening, decoding, latency bookkeeping, the injector
// command), beside the protocol's own opening and decoding of the same
// batch. Goal: the engine costs at most 1.5 times the protocol's part.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillory/core/random.hpp"
#include "quillory/engine/engine.hpp"
#include "quillory/protocol/codec.hpp"
#include "quillory/protocol/record.hpp"
#include "quillory/simdevice/device.hpp"

namespace {

using namespace quillory;
using namespace std::chrono_literals;
using engine::Instant;

// Frames sealed per timer pause. Larger chunks mean fewer pause/resume pairs inside the measured
// loop.
constexpr std::size_t chunk_size = 1024;

// Fills `max_pen_samples` samples with varying time, position and pressure. Each call takes its
// own `seq`, so every sealed frame carries a new sequence.
protocol::PenBatch full_batch(std::uint32_t seq) {
    protocol::PenBatch b;
    b.seq = seq;
    b.time = 1'000'000 + seq;
    for (std::uint16_t i = 0; i < protocol::max_pen_samples; ++i) {
        protocol::PenSample s;
        s.dt = static_cast<std::uint16_t>(i * 50);
        s.x = static_cast<std::uint16_t>(1000 + i * 7);
        s.y = static_cast<std::uint16_t>(2000 + i * 3);
        s.pressure = static_cast<std::uint16_t>(i * 100);
        s.tilt_x = 10;
        s.tilt_y = -5;
        s.flags = protocol::PenSample::in_range | protocol::PenSample::tip;
        b.samples.push_back(s);
    }
    return b;
}

// An engine with one established, active session that has had a round trip,
// so every batch goes through the whole latency bookkeeping.
struct Session {
    // A seeded random source for this session, so each run produces the same keys and frames.
    random::ScopedSource rng{random::seeded(1)};
    Instant now = Instant{} + 1000s;
    PcId pc_id{1, 2, 3};
    simdevice::Device device{simdevice::DeviceOptions{.seed = 5}};
    std::optional<engine::Engine> eng;
    const engine::ConnectionId id = 1;

    // Completes the session in order: the connect frame, the device's reply, the hello, then a
    // tick one second later that must produce a ping, and finally the matching pong. Any missing
    // step aborts, because the benchmark needs a measured round-trip time.
    Session() {
        simdevice::Key key{};
        key.fill(7);
        std::vector<engine::PairedPhone> phones;
        phones.push_back({"Bench", device.phone_id(), Secret<32>(std::span<const std::uint8_t, 32>(key))});
        eng.emplace(engine::EngineConfig{"PC", "Linux", pc_id, 47101, false}, std::move(phones), now);
        eng->add_connection(id, net::SocketAddr::v4({192, 168, 1, 2}, 5000), now);
        feed(eng->handle_frame(id, device.connect(pc_id, key), now));
        // `pending_` is the device's first reply, captured by the `feed` of the connect output.
        eng->handle_frame(id, pending_, now);
        feed(eng->handle_frame(id, device.seal(device.hello()), now));
        now += 1s;
        feed(eng->tick(now));
        if (!ping_) std::abort();
        feed(eng->handle_frame(id, device.seal(simdevice::Device::pong_for(*ping_, 5, 5)), now));
        if (!eng->latency_stats(*eng->active_session())->rtt) std::abort();
    }

    // Passes each outgoing frame to the simulated device and aborts if it rejects one. Each reply
    // overwrites `pending_`, and any received `Ping` is kept for the pong.
    void feed(const engine::Outputs& outs) {
        for (const auto& o : outs) {
            const auto* f = std::get_if<engine::SendFrame>(&o);
            if (!f) continue;
            auto r = device.on_frame(f->bytes);
            if (!r) std::abort();
            if (!r->send.empty()) pending_ = r->send[0];
            if (r->message)
                if (const auto* p = std::get_if<protocol::Ping>(&*r->message)) ping_ = *p;
        }
    }

    simdevice::Bytes pending_;
    std::optional<protocol::Ping> ping_;
};

// Inputs made by `make`, `chunk_size` at a time with the timer paused, so
// sealing them is not part of what is measured.
template <class Make>
class Inputs {
public:
    explicit Inputs(Make make) : make_(std::move(make)) {}
    // Refills a whole chunk with the timer paused when the current one is used up. The returned
    // reference stays valid until the next refill.
    const auto& next(benchmark::State& state) {
        if (next_ == chunk_.size()) {
            state.PauseTiming();
            chunk_.clear();
            for (std::size_t i = 0; i < chunk_size; ++i) chunk_.push_back(make_());
            next_ = 0;
            state.ResumeTiming();
        }
        return chunk_[next_++];
    }

private:
    Make make_;
    std::vector<std::invoke_result_t<Make&>> chunk_;
    std::size_t next_ = 0;
};

void BM_EnginePenBatch(benchmark::State& state) {
    Session s;
    std::uint32_t seq = 0;
    // `seq` rises with each frame made, matching the fresh sequence each sealed record needs.
    Inputs frames([&] { return s.device.seal(full_batch(++seq)); });
    for (auto _ : state) {
        auto out = s.eng->handle_frame(s.id, frames.next(state), s.now);
        // An accepted batch must produce exactly one output, an `Inject`. Anything else marks the
        // run as failed.
        if (out.size() != 1 || !std::holds_alternative<engine::Inject>(out[0])) state.SkipWithError("batch not injected");
        benchmark::DoNotOptimize(out);
    }
}

// The baseline: the same batch encoded and sealed outside the timer, then only opened and decoded.
// `plaintext` is reused across iterations.
void BM_ProtocolOpenDecode(benchmark::State& state) {
    std::array<std::uint8_t, 32> key{};
    key.fill(9);
    record::RecordCipher sender(key);
    record::RecordCipher receiver(key);
    std::vector<std::uint8_t> plaintext;
    std::uint32_t seq = 0;
    Inputs records([&] { return *sender.seal(77, record::Channel::Stream, *codec::encode(full_batch(++seq))); });
    for (auto _ : state) {
        auto opened = receiver.open_into(records.next(state), plaintext);
        auto message = codec::decode(plaintext);
        if (!opened || !message) state.SkipWithError("open or decode failed");
        benchmark::DoNotOptimize(message);
    }
}

BENCHMARK(BM_EnginePenBatch);
BENCHMARK(BM_ProtocolOpenDecode);

// Keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Only per-iteration runs are kept, not aggregates, keyed by function name. A repeated run of
    // the same name replaces the earlier time.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ns_per_iteration[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_per_iteration;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& t = reporter.ns_per_iteration;
    auto engine_it = t.find("BM_EnginePenBatch");
    auto protocol_it = t.find("BM_ProtocolOpenDecode");
    // The ratio is printed only when both benchmarks ran and the protocol time is positive. For
    // example, 1800 ns over 1200 ns gives 1.50.
    if (engine_it != t.end() && protocol_it != t.end() && protocol_it->second > 0) {
        const double ratio = engine_it->second / protocol_it->second;
        std::printf("engine per 96-sample batch: %.0f ns; protocol open+decode: %.0f ns; ratio %.2f (goal <= 1.50)\n",
                    engine_it->second, protocol_it->second, ratio);
    }
    // The exit status does not depend on whether the 1.5 goal was met.
    return 0;
}
