// Any bytes as a received record, on the stream and as a datagram; and any
// bytes as a plaintext that must survive sealing and opening unchanged.

#include <cstdlib>

#include "quillory/protocol/codec.hpp"
#include "quillory/protocol/record.hpp"

using namespace quillory;

namespace {

// Every cipher below shares this one key, so whatever the sender seals the receiver and the
// datagram ciphers can open.
const std::array<std::uint8_t, 32> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span input(data, size);

    record::RecordCipher stream(key);
    // Takes the expected stream counter from the input's ninth byte when it starts with 'Q', so
    // the fuzzer can steer which counter the open expects.
    if (size > 8 && data[0] == 'Q') stream.set_counter(record::Channel::Stream, data[8]);
    const auto before = stream.counter(record::Channel::Stream);
    // A failed open must leave the stream counter where it was, or the run aborts.
    if (auto opened = stream.open(input); !opened && stream.counter(record::Channel::Stream) != before) std::abort();

    // Only inputs that decode as a Record frame reach a fresh datagram cipher; its result is
    // ignored, so only a crash counts.
    if (auto decoded = codec::decode(input); decoded && std::holds_alternative<protocol::Record>(*decoded)) {
        record::DatagramCipher datagram(key);
        (void)datagram.open(std::get<protocol::Record>(*decoded));
    }

    record::RecordCipher sender(key), receiver(key);
    for (auto channel : {record::Channel::Stream, record::Channel::Datagram}) {
        // Casting the input size to the session id varies the id across runs.
        auto sealed = sender.seal(static_cast<SessionId>(size), channel, input);
        if (!sealed) std::abort();
        if (channel == record::Channel::Stream) {
            auto opened = receiver.open(*sealed);
            if (!opened || opened->plaintext != std::vector<std::uint8_t>(input.begin(), input.end())) std::abort();
        } else {
            record::DatagramCipher datagram(key);
            auto opened = datagram.open(std::get<protocol::Record>(*codec::decode(*sealed)));
            if (!opened || opened->plaintext != std::vector<std::uint8_t>(input.begin(), input.end())) std::abort();
        }
    }
    return 0;
}
