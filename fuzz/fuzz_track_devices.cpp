// Any bytes as the output of `adb track-devices`, read in chunks the fuzzer
// chooses: the parser gives the device lists and the error that reading the
// whole output at once gives, and keeps the same unfinished rest.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "quillory/server/adb.hpp"

using namespace quillory;

namespace {

struct Outcome {
    std::vector<adb::DeviceList> lists;
    std::optional<std::string> error;
    std::string rest;
};

// Feeds `pieces` one after another, as the watcher does with each read;
// stops at the first error, as the watcher does.
Outcome read_in(const std::vector<std::string_view>& pieces) {
    Outcome out;
    for (const auto piece : pieces) {
        out.rest.append(piece);
        auto lists = adb::parse_track_devices(out.rest);
        if (!lists) {
            out.error = lists.error();
            return out;
        }
        for (auto& list : *lists) out.lists.push_back(std::move(list));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<std::size_t> cuts(provider.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (auto& cut : cuts) cut = provider.ConsumeIntegral<std::uint16_t>();
    const std::string stream = provider.ConsumeRemainingBytesAsString();
    for (auto& cut : cuts) cut %= stream.size() + 1;
    std::sort(cuts.begin(), cuts.end());

    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (const auto cut : cuts) {
        pieces.push_back(std::string_view(stream).substr(from, cut - from));
        from = cut;
    }
    pieces.push_back(std::string_view(stream).substr(from));

    const Outcome whole = read_in({stream});
    const Outcome chunked = read_in(pieces);
    if (whole.error != chunked.error) std::abort();
    // A call that meets a bad header reports only the error, so the lists
    // before it may have been delivered by earlier reads; without an error
    // everything must agree.
    if (!whole.error && (whole.lists != chunked.lists || whole.rest != chunked.rest)) std::abort();
    return 0;
}
