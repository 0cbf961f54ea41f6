#pragma once
// Trackpad gestures to input actions: shortcuts, the middle button, wheel
// steps, and zooming as either a two-finger pinch on a synthetic touch
// device or Ctrl+wheel steps. Fractional scroll and zoom amounts are carried
// between messages so many small gestures add up to whole wheel steps.

#include <optional>
#include <vector>

#include <quillory/engine/inject_action.hpp>
#include <quillory/engine/pen.hpp>
#include <quillory/engine/pen_command.hpp>

namespace quillory::engine {

namespace gesture {
inline constexpr double scroll_clamp = 6000;          // per message and axis
inline constexpr double pinch_start_spread = 300;     // pixels
inline constexpr double pinch_min_spread = 60;
inline constexpr double pinch_max_spread = 1200;
inline constexpr double pinch_factor_min = 0.5;
inline constexpr double pinch_factor_max = 2.0;
inline constexpr double ln_notch = 0.09531017980432493;  // ln 1.1: one notch per factor 1.1
inline constexpr double max_notches = 10;                // per message
inline constexpr double wheel_delta = 120;               // wheel units per notch
}  // namespace gesture

struct GestureState {
    double scroll_x = 0;        // horizontal scroll carried over, in wheel steps
    double scroll_y = 0;        // vertical scroll carried over
    double zoom_remainder = 0;  // Ctrl+wheel amount carried over, in wheel units
    double pinch_spread = 0;    // meaningful while a pinch is active
    std::optional<Instant> pinch_time;  // last pinch step; present exactly while a pinch is active
    bool middle_down = false;

    bool pinch_active() const { return pinch_time.has_value(); }

    // `pinch_allowed`: the backend has a touch device and the pen is not touching.
    void apply(Gesture gesture, Instant now, bool pinch_allowed, std::vector<InjectAction>& actions);

private:
    void end_pinch(std::vector<InjectAction>& actions);
    void action(const protocol::Action& a, std::vector<InjectAction>& actions);
    void scroll(const protocol::Scroll& s, std::vector<InjectAction>& actions);
    void zoom(double factor, Instant now, bool pinch_allowed, std::vector<InjectAction>& actions);
};

}  // namespace quillory::engine
