/*
 * Maps each alternative of the Message variant to its one-byte wire type tag. The lambda is
 * instantiated once per alternative, and `if constexpr` picks that alternative's fixed number at
 * compile time, with no runtime branching.
 */
#include "quillory/protocol/message.hpp"

#include <type_traits>

namespace quillory::protocol {

std::uint8_t type_byte(const Message& message) {
    return std::visit(
        [](const auto& m) -> std::uint8_t {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Hello>) return 1;
            else if constexpr (std::is_same_v<T, HelloAck>) return 2;
            else if constexpr (std::is_same_v<T, HandshakeInit>) return 3;
            else if constexpr (std::is_same_v<T, HandshakeReply>) return 4;
            else if constexpr (std::is_same_v<T, HandshakeFinish>) return 5;
            else if constexpr (std::is_same_v<T, PenBatch>) return 16;
            else if constexpr (std::is_same_v<T, Action>) return 32;
            else if constexpr (std::is_same_v<T, Scroll>) return 33;
            else if constexpr (std::is_same_v<T, Zoom>) return 34;
            else if constexpr (std::is_same_v<T, Config>) return 48;
            else if constexpr (std::is_same_v<T, Ping>) return 64;
            else if constexpr (std::is_same_v<T, Pong>) return 65;
            else if constexpr (std::is_same_v<T, Record>) return 80;
            else if constexpr (std::is_same_v<T, Bye>) return 127;
            else return m.type;
        },
        message);
}

}  // namespace quillory::protocol
