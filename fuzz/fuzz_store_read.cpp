// Any bytes as the decrypted paired-device list: reading never crashes, and
// what reads writes back (as a save does) to a list that reads as the same
// devices with the same pairing times.

#include <cstdlib>
#include <memory>

#include "plain_protector.hpp"
#include "storage/store.hpp"

using namespace quillory;

namespace {

store::DeviceStore make_store() { return store::DeviceStore("phones.dpapi", std::make_unique<store::PlainProtector>()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto first = make_store();
    auto phones = first.decode(std::span(data, size));
    if (!phones) return 0;
    // The times of the first read stay, as in a run; a device seen twice keeps its last time.
    auto written = first.encode(*phones, 12345);
    if (!written) std::abort();
    auto second = make_store();
    auto again = second.decode(*written);
    if (!again || again->size() != phones->size()) std::abort();
    for (std::size_t i = 0; i < phones->size(); ++i) {
        const auto& a = (*phones)[i];
        const auto& b = (*again)[i];
        if (a.name != b.name || a.id != b.id || !(a.key == b.key)) std::abort();
        if (first.paired_at().at(a.id) != second.paired_at().at(b.id)) std::abort();
    }
    return 0;
}
