/*
 * Turns protocol gestures (actions, scrolls and zooms) into injection actions, and keeps in
 * GestureState what must carry between them: whether the middle button is held, the fractional
 * scroll and zoom carries, and the spread and time of an open pinch. apply is the entry point. A
 * zoom goes to zoom, and any other gesture first ends an open pinch and then goes to action or
 * scroll. A zoom becomes either a synthetic touch pinch, when pinch_allowed is set, or Ctrl+wheel
 * notches. Every method only appends to the caller's actions vector.
 */
#include <quillory/engine/gesture.hpp>

#include <algorithm>
#include <cmath>

#include <quillory/engine/saturate.hpp>

namespace quillory::engine {

// The fallback "?" covers a value outside the four listed enumerators.
std::string_view shortcut_name(Shortcut shortcut) {
    switch (shortcut) {
        case Shortcut::TaskView: return "TaskView";
        case Shortcut::ShowDesktop: return "ShowDesktop";
        case Shortcut::PreviousApp: return "PreviousApp";
        case Shortcut::NextApp: return "NextApp";
    }
    return "?";
}

namespace {

// Unknown ids, MIDDLE_CLICK included, give nullopt, so action() handles the middle button
// separately.
std::optional<Shortcut> shortcut_for(std::string_view id) {
    if (id == "TASK_VIEW") return Shortcut::TaskView;
    if (id == "SHOW_DESKTOP") return Shortcut::ShowDesktop;
    if (id == "PREVIOUS_APP") return Shortcut::PreviousApp;
    if (id == "NEXT_APP") return Shortcut::NextApp;
    return std::nullopt;
}

// Adds one axis's amount to its carry and takes out the whole steps.
double take_whole(double& carry, double amount) {
    // A non-finite amount counts as zero and any other is clamped to ±scroll_clamp, so one bad
    // value can't swell the carry.
    const double v = std::isfinite(amount) ? std::clamp(amount, -gesture::scroll_clamp, gesture::scroll_clamp) : 0.0;
    carry += v;
    // trunc rounds toward zero, so the carry keeps the remainder's sign: 2.7 yields 2 and keeps
    // 0.7, while -1.4 yields -1 and keeps -0.4.
    const double whole = std::trunc(carry);
    carry -= whole;
    return whole;
}

}  // namespace

// Forgetting pinch_time stops tick() from timing this pinch out.
void GestureState::end_pinch(std::vector<InjectAction>& actions) {
    pinch_time.reset();
    actions.push_back({InjectAction::PinchEnd{}});
}

void GestureState::apply(Gesture gesture, Instant now, bool pinch_allowed, std::vector<InjectAction>& actions) {
    if (const auto* z = std::get_if<protocol::Zoom>(&gesture)) {
        zoom(z->factor, now, pinch_allowed, actions);
        return;
    }
    // Any non-zoom gesture lifts an open pinch first, so its contacts don't stay down under a
    // scroll or a click.
    if (pinch_active()) end_pinch(actions);
    if (const auto* a = std::get_if<protocol::Action>(&gesture)) {
        action(*a, actions);
    } else if (const auto* s = std::get_if<protocol::Scroll>(&gesture)) {
        scroll(*s, actions);
    }
}

void GestureState::action(const protocol::Action& a, std::vector<InjectAction>& actions) {
    if (const auto shortcut = shortcut_for(a.id)) {
        // Shortcuts fire on down or tap, and an up is ignored, so a down followed by an up fires
        // once.
        if (a.state == "down" || a.state == "tap") actions.push_back({InjectAction::Shortcut{*shortcut}});
        return;
    }
    if (a.id != "MIDDLE_CLICK") return;
    // middle_down keeps presses and releases paired: a repeated down emits nothing, and an up
    // without a prior down emits nothing.
    if (a.state == "down") {
        if (!middle_down) {
            actions.push_back({InjectAction::MiddleButton{true}});
            middle_down = true;
        }
    } else if (a.state == "up") {
        if (middle_down) {
            actions.push_back({InjectAction::MiddleButton{false}});
            middle_down = false;
        }
    } else if (a.state == "tap") {
        // A tap while the button is already held only releases it, so two presses never follow
        // each other.
        if (!middle_down) actions.push_back({InjectAction::MiddleButton{true}});
        actions.push_back({InjectAction::MiddleButton{false}});
        middle_down = false;
    }
}

void GestureState::scroll(const protocol::Scroll& s, std::vector<InjectAction>& actions) {
    const double wx = take_whole(scroll_x, s.dx);
    const double wy = take_whole(scroll_y, s.dy);
    // A fraction below one step stays in the carry and emits nothing. For example, dy 0.4 three
    // times emits a wheel of 1 only on the third call (1.2 truncates to 1).
    if (wx == 0 && wy == 0) return;
    actions.push_back({InjectAction::Wheel{saturate<std::int32_t>(wx), saturate<std::int32_t>(wy)}});
}

void GestureState::zoom(double factor, Instant now, bool pinch_allowed, std::vector<InjectAction>& actions) {
    // !(factor > 0) also rejects NaN, so zero, negatives and non-finite factors all do nothing.
    if (!std::isfinite(factor) || !(factor > 0)) return;
    if (pinch_allowed) {
        double spread = pinch_spread;
        // A new pinch starts from pinch_start_spread, and an ongoing one continues from the stored
        // pinch_spread.
        if (!pinch_active()) {
            actions.push_back({InjectAction::PinchStart{static_cast<std::int32_t>(gesture::pinch_start_spread)}});
            spread = gesture::pinch_start_spread;
        }
        // Clamping the factor bounds how far one event can move the contacts.
        const double f = std::clamp(factor, gesture::pinch_factor_min, gesture::pinch_factor_max);
        spread *= f;
        if (spread < gesture::pinch_min_spread || spread > gesture::pinch_max_spread) {
            // Out of the touch device's comfortable range: lift and start a fresh pinch.
            actions.push_back({InjectAction::PinchEnd{}});
            actions.push_back({InjectAction::PinchStart{static_cast<std::int32_t>(gesture::pinch_start_spread)}});
            // The restarted pinch still applies this event's factor, so the zoom step isn't lost
            // in the restart.
            spread = gesture::pinch_start_spread * f;
        }
        actions.push_back({InjectAction::PinchMove{round_saturate<std::int32_t>(spread)}});
        pinch_spread = spread;
        // pinch_time marks the last pinch event, and tick() lifts the pinch once pinch_timeout
        // passes without another.
        pinch_time = now;
        return;
    }
    if (pinch_active()) end_pinch(actions);
    // Using a logarithm makes a factor and its reciprocal give opposite notch counts of equal
    // size, capped at ±max_notches.
    const double notches = std::clamp(std::log(factor) / gesture::ln_notch, -gesture::max_notches, gesture::max_notches);
    const double accumulated = notches * gesture::wheel_delta + zoom_remainder;
    // Rounded to a millionth of a notch first so that 1.1 gives exactly one notch.
    const double whole = std::trunc(std::round(accumulated / gesture::wheel_delta * 1'000'000.0) / 1'000'000.0);
    // The part below a whole notch carries over in zoom_remainder, in wheel_delta units, into the
    // next zoom.
    zoom_remainder = accumulated - gesture::wheel_delta * whole;
    if (whole != 0) {
        // Widened to 64 bits before the multiplication by 120, so the product can't overflow
        // before it is saturated back.
        const auto delta = saturate_int<std::int32_t>(static_cast<std::int64_t>(saturate<std::int32_t>(whole)) * 120);
        actions.push_back({InjectAction::CtrlWheel{delta}});
    }
}

}  // namespace quillory::engine
