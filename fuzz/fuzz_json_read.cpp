// Any bytes as each JSON body: readers never crash, and what they accept
// writes back to a body that reads as the same record.

#include <cstdlib>

#include "quillory/protocol/json.hpp"

using namespace quillory;

namespace {

template <class T>
void round_trip(std::span<const std::uint8_t> body) {
    auto value = json::read<T>(body);
    if (!value) return;
    std::vector<std::uint8_t> out;
    json::write(*value, out);
    auto again = json::read<T>(out);
    if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span body(data, size);
    round_trip<protocol::Hello>(body);
    round_trip<protocol::HelloAck>(body);
    round_trip<protocol::Bye>(body);
    round_trip<protocol::Config>(body);
    round_trip<protocol::Action>(body);
    round_trip<protocol::Scroll>(body);
    round_trip<protocol::Zoom>(body);
    return 0;
}
