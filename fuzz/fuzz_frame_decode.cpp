// Any bytes as a frame: decoding never fails other than by a WireError, and
// whatever decodes encodes to a frame that decodes to the same message.

#include <cstdlib>

#include "quillory/protocol/codec.hpp"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = codec::decode(std::span(data, size));
    if (!message || std::holds_alternative<protocol::Unknown>(*message)) return 0;
    auto bytes = codec::encode(*message);
    if (!bytes) std::abort();
    auto again = codec::decode(*bytes);
    if (!again || *again != *message) std::abort();
    return 0;
}
