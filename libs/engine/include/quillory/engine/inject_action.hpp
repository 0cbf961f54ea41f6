#pragma once
// One input action for an injection backend, produced by the pen engine.

#include <cstdint>
#include <string_view>
#include <variant>

#include <quillory/engine/pen.hpp>
#include <quillory/protocol/message.hpp>

namespace quillory::engine {

// A keyboard shortcut a trackpad action stands for.
enum class Shortcut : std::uint8_t { TaskView = 0, ShowDesktop = 1, PreviousApp = 2, NextApp = 3 };

// "TaskView", "ShowDesktop", "PreviousApp", "NextApp".
std::string_view shortcut_name(Shortcut shortcut);

struct InjectAction {
    struct ConfigurePen {
        protocol::Capabilities caps;
        bool operator==(const ConfigurePen&) const = default;
    };
    // A pen event placed at a pixel of the virtual desktop.
    struct Pen {
        PenEvent event;
        std::int32_t x = 0;
        std::int32_t y = 0;
        bool operator==(const Pen&) const = default;
    };
    struct Wheel {
        std::int32_t dx = 0;
        std::int32_t dy = 0;
        bool operator==(const Wheel&) const = default;
    };
    // Ctrl held around one wheel step; a multiple of 120.
    struct CtrlWheel {
        std::int32_t delta = 0;
        bool operator==(const CtrlWheel&) const = default;
    };
    struct MiddleButton {
        bool down = false;
        bool operator==(const MiddleButton&) const = default;
    };
    struct Shortcut {
        engine::Shortcut shortcut = engine::Shortcut::TaskView;
        bool operator==(const Shortcut&) const = default;
    };
    // Two touch contacts `spread` pixels apart.
    struct PinchStart {
        std::int32_t spread = 0;
        bool operator==(const PinchStart&) const = default;
    };
    struct PinchMove {
        std::int32_t spread = 0;
        bool operator==(const PinchMove&) const = default;
    };
    struct PinchEnd {
        bool operator==(const PinchEnd&) const = default;
    };

    using Variant =
        std::variant<ConfigurePen, Pen, Wheel, CtrlWheel, MiddleButton, Shortcut, PinchStart, PinchMove, PinchEnd>;
    Variant value;

    bool operator==(const InjectAction&) const = default;
};

}  // namespace quillory::engine
