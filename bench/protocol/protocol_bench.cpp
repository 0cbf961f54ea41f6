// Opening and decoding a sealed 96-sample PenBatch record against a bare
// AES-256-GCM decryption of the same bytes, in the same run. The goal is a
// ratio of at most 2: the record layer and the decoder should add little to
// the cipher itself.

#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "quillory/protocol/codec.hpp"
#include "quillory/protocol/record.hpp"

namespace {

using namespace quillory;
using namespace quillory::protocol;

const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return k;
}();

std::vector<std::uint8_t> sealed_batch() {
    PenBatch batch{.seq = 1, .time = 123456, .samples = {}};
    for (int i = 0; i < 96; ++i)
        batch.samples.push_back(PenSample{static_cast<std::uint16_t>(i * 100), static_cast<std::uint16_t>(i * 500),
                                          static_cast<std::uint16_t>(30000 - i), 2000, 10, -10, 3});
    record::RecordCipher sender(key);
    return *sender.seal(7, record::Channel::Stream, *codec::encode(batch));
}

// The hot path: the plaintext buffer and the sample list keep their storage.
void BM_OpenAndDecodePenBatch(benchmark::State& state) {
    const auto frame = sealed_batch();
    record::RecordCipher receiver(key);
    std::vector<std::uint8_t> plaintext;
    PenBatch batch;
    for (auto _ : state) {
        receiver.set_counter(record::Channel::Stream, 0);
        auto session = receiver.open_into(frame, plaintext);
        if (!session || plaintext[3] != 16) state.SkipWithError("open failed");
        auto decoded = codec::decode_pen_batch_into(std::span(plaintext).subspan(4), 16, batch);
        if (!decoded) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(batch.samples.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_OpenAndDecodePenBatch);

// The general path: open() and decode() allocating their results.
void BM_OpenAndDecodeMessage(benchmark::State& state) {
    const auto frame = sealed_batch();
    record::RecordCipher receiver(key);
    for (auto _ : state) {
        receiver.set_counter(record::Channel::Stream, 0);
        auto opened = receiver.open(frame);
        auto message = codec::decode(opened->plaintext);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_OpenAndDecodeMessage);

// Only the cipher: the same key set-up once, then nonce, header as AAD,
// decryption and tag check of the same bytes.
void BM_BareAes256GcmDecrypt(benchmark::State& state) {
    const auto frame = sealed_batch();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    const std::size_t n = frame.size() - 32;
    std::vector<std::uint8_t> out(n);
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 16> tag;
    std::copy(frame.end() - 16, frame.end(), tag.begin());
    for (auto _ : state) {
        int len = 0;
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
        EVP_DecryptUpdate(ctx, nullptr, &len, frame.data(), 16);
        EVP_DecryptUpdate(ctx, out.data(), &len, frame.data() + 16, static_cast<int>(n));
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
        std::uint8_t end[16];
        if (EVP_DecryptFinal_ex(ctx, end, &len) != 1) state.SkipWithError("tag failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_BareAes256GcmDecrypt);

// Console output plus the ratio of each path to the bare cipher, by CPU time
// (steadier than wall time on a busy machine).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto bare = times_.find("BM_BareAes256GcmDecrypt");
        if (bare == times_.end() || bare->second <= 0) return;
        for (const char* name : {"BM_OpenAndDecodePenBatch", "BM_OpenAndDecodeMessage"}) {
            const auto it = times_.find(name);
            if (it == times_.end()) continue;
            std::printf("%s: %.0f ns CPU, bare AES-256-GCM: %.0f ns CPU, ratio %.2f (goal: at most 2)\n", name, it->second,
                        bare->second, it->second / bare->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
