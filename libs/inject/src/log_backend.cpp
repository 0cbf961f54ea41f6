/*
 * A backend that injects nothing: it writes each action to the log and always reports success. Pen
 * moves, wheel turns and pinch moves go out at trace level, and everything else at debug level.
 * Each call to the factory hands out a fresh LogBackend, and the factory never fails.
 */
#include <quillory/inject/log_backend.hpp>

#include <type_traits>

#include <quillory/core/log.hpp>

namespace quillory::log_backend {

namespace {

// Formats all five capability flags on one line. The doubled braces are fmt escapes that print
// literal braces.
std::string caps_debug(const protocol::Capabilities& c) {
    return fmt::format("Capabilities {{ pressure: {}, tilt: {}, hover: {}, barrel_button: {}, eraser: {} }}",
                       c.pressure, c.tilt, c.hover, c.barrel_button, c.eraser);
}

}  // namespace

injector::BackendResult LogBackend::inject(const engine::InjectAction& action) {
    using A = engine::InjectAction;
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            // The branch is picked at compile time from the alternative's type. The final else
            // takes every alternative not matched above and logs it as a pinch end.
            if constexpr (std::is_same_v<T, A::ConfigurePen>) {
                QLOG_DEBUG(log_target, "pen configured", {"caps", caps_debug(a.caps)});
            } else if constexpr (std::is_same_v<T, A::Pen>) {
                // frames_ counts every Pen action, moves included, but only the non-move pen
                // events report it.
                ++frames_;
                if (a.event.kind == engine::PenEventKind::Move) {
                    QLOG_TRACE(log_target, "pen move", {"x", a.x}, {"y", a.y}, {"pressure", a.event.pressure});
                } else {
                    QLOG_DEBUG(log_target, "pen", {"kind", engine::kind_name(a.event.kind)}, {"x", a.x}, {"y", a.y},
                               {"frames", frames_});
                }
            } else if constexpr (std::is_same_v<T, A::Wheel>) {
                QLOG_TRACE(log_target, "wheel", {"dx", a.dx}, {"dy", a.dy});
            } else if constexpr (std::is_same_v<T, A::CtrlWheel>) {
                QLOG_DEBUG(log_target, "ctrl + wheel", {"delta", a.delta});
            } else if constexpr (std::is_same_v<T, A::MiddleButton>) {
                QLOG_DEBUG(log_target, "middle button", {"down", a.down});
            } else if constexpr (std::is_same_v<T, A::Shortcut>) {
                QLOG_DEBUG(log_target, "shortcut", {"shortcut", engine::shortcut_name(a.shortcut)});
            } else if constexpr (std::is_same_v<T, A::PinchStart>) {
                QLOG_DEBUG(log_target, "pinch start", {"spread", a.spread});
            } else if constexpr (std::is_same_v<T, A::PinchMove>) {
                QLOG_TRACE(log_target, "pinch move", {"spread", a.spread});
            } else {
                QLOG_DEBUG(log_target, "pinch end");
            }
        },
        action.value);
    return {};
}

injector::BackendFactory factory() {
    return []() -> std::expected<std::unique_ptr<injector::Backend>, injector::BackendError> {
        return std::make_unique<LogBackend>();
    };
}

}  // namespace quillory::log_backend
