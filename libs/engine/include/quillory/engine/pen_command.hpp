#pragma once
// What the connection engine hands to the injector thread for the active
// session: its start (area and pen capabilities), pen batches, area changes,
// trackpad gestures and its end. The pen engine on the injector thread obeys
// only the commands of the session it last saw start.

#include <cstdint>
#include <variant>
#include <vector>

#include <quillory/protocol/message.hpp>

namespace quillory::engine {

// A trackpad gesture as received.
using Gesture = std::variant<protocol::Action, protocol::Scroll, protocol::Zoom>;

struct PenCommand {
    // A Hello was accepted and its session is (or stays) the active one.
    struct SessionStart {
        SessionId session_id = 0;
        protocol::ActiveArea area;
        protocol::Capabilities caps;
        bool operator==(const SessionStart&) const = default;
    };
    // A pen batch of the active session, over TCP or UDP.
    struct PenBatch {
        SessionId session_id = 0;
        std::uint32_t seq = 0;
        std::uint64_t time = 0;  // the device's clock in microseconds; not used for injection
        std::vector<protocol::PenSample> samples;  // in the order received
        bool operator==(const PenBatch&) const = default;
    };
    // A Config of the active session carried an area that differs from the last one.
    struct AreaUpdate {
        SessionId session_id = 0;
        protocol::ActiveArea area;
        bool operator==(const AreaUpdate&) const = default;
    };
    // An Action, Scroll or Zoom of the active session.
    struct Gesture {
        SessionId session_id = 0;
        engine::Gesture gesture;
        bool operator==(const Gesture&) const = default;
    };
    // The active session ended (closed, or replaced by a newer one).
    struct SessionEnd {
        SessionId session_id = 0;
        bool operator==(const SessionEnd&) const = default;
    };

    using Variant = std::variant<SessionStart, PenBatch, AreaUpdate, Gesture, SessionEnd>;
    Variant value;

    bool operator==(const PenCommand&) const = default;
};

}  // namespace quillory::engine
