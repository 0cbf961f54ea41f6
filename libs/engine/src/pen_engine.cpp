/*
 * Runs one pen session at a time and turns PenCommands into InjectActions. handle_command sends
 * SessionStart to session_start and drops any other command whose session id isn't the active one.
 * Pen batches pass through PenState into events_, and flush_events maps them to screen points with
 * the current mapping. Gestures go to GestureState, with pinching allowed only when the backend
 * supports it and the pen isn't touching. tick and next_deadline time out a silent pen and a stale
 * pinch, and refit rebuilds the mapping whenever the monitor, stretch or area changes.
 */
#include <quillory/engine/pen_engine.hpp>

#include <type_traits>

namespace quillory::engine {

// The mapping starts as the identity onto the target until a session supplies an area.
PenEngine::PenEngine(Rect target, bool stretch, bool pinch_supported)
    : monitor_(target), mapping_{target, target}, stretch_(stretch), pinch_supported_(pinch_supported) {}

void PenEngine::handle_command(PenCommand command, Instant now, std::vector<InjectAction>& actions) {
    if (auto* start = std::get_if<PenCommand::SessionStart>(&command.value)) {
        session_start(*start, actions);
        return;
    }
    // Every command other than a start carries session_id, so one generic lambda reads it.
    const SessionId id = std::visit([](const auto& c) { return c.session_id; }, command.value);
    if (session_ != id) return;  // another session's, or none active: nothing changes
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, PenCommand::PenBatch>) {
                pen_batch(c, now, actions);
            } else if constexpr (std::is_same_v<T, PenCommand::AreaUpdate>) {
                area_ = c.area;
                refit();
            } else if constexpr (std::is_same_v<T, PenCommand::Gesture>) {
                gesture(c, now, actions);
            } else if constexpr (std::is_same_v<T, PenCommand::SessionEnd>) {
                release_all(actions);
                session_.reset();
            }
        },
        command.value);
}

void PenEngine::session_start(PenCommand::SessionStart& c, std::vector<InjectAction>& actions) {
    // Restarting the same session keeps the pen, sequence and caps state and only updates the area
    // and caps.
    if (session_ != c.session_id) {
        // Released before refit, so the Leave events land where the pen was last drawn.
        release_all(actions);  // with the old mapping
        pen_state_.last_seq.reset();
        pen_state_.last_time.reset();
        session_ = c.session_id;
        // Clearing caps makes the new session always receive a ConfigurePen.
        caps_.reset();
    }
    area_ = c.area;
    refit();
    // Unchanged caps skip a redundant ConfigurePen.
    if (caps_ == c.caps) return;
    caps_ = c.caps;
    actions.push_back({InjectAction::ConfigurePen{c.caps}});
}

void PenEngine::pen_batch(const PenCommand::PenBatch& c, Instant now, std::vector<InjectAction>& actions) {
    if (pen_state_.last_seq) {
        // Sequence numbers wrap: a batch up to 2^31 - 1 ahead is newer.
        const auto diff = static_cast<std::int32_t>(c.seq - *pen_state_.last_seq);
        if (diff < 1) return;
    }
    pen_state_.last_seq = c.seq;
    // last_time is refreshed even when a batch yields no events, so a pen held still doesn't time
    // out.
    pen_state_.last_time = now;
    for (const auto& sample : c.samples) pen_state_.apply_sample(sample, events_);
    if (events_.empty()) return;
    // New pen events end a pinch before they are injected.
    if (gesture_state_.pinch_active()) {
        gesture_state_.pinch_time.reset();
        actions.push_back({InjectAction::PinchEnd{}});
    }
    flush_events(actions);
}

void PenEngine::gesture(PenCommand::Gesture& c, Instant now, std::vector<InjectAction>& actions) {
    bool pinch_allowed = false;
    // A touching pen keeps pinching off, so a zoom goes the Ctrl+wheel way.
    if (pinch_supported_ && !pen_state_.touching()) {
        pinch_allowed = true;
        if (pen_state_.in_range() && std::holds_alternative<protocol::Zoom>(c.gesture)) {
            // The hovering pen leaves before the pinch's contacts come down.
            pen_state_.release(events_);
            flush_events(actions);
        }
    }
    gesture_state_.apply(std::move(c.gesture), now, pinch_allowed, actions);
}

void PenEngine::flush_events(std::vector<InjectAction>& actions) {
    for (const PenEvent& e : events_) {
        // Mapped at flush time, so queued events use whatever mapping is current.
        const auto p = mapping::map_point(mapping_, e.x, e.y);
        actions.push_back({InjectAction::Pen{e, p.x, p.y}});
    }
    events_.clear();
}

void PenEngine::release_all(std::vector<InjectAction>& actions) {
    pen_state_.release(events_);
    flush_events(actions);
    if (gesture_state_.pinch_active()) {
        gesture_state_.pinch_time.reset();
        actions.push_back({InjectAction::PinchEnd{}});
    }
    if (gesture_state_.middle_down) {
        gesture_state_.middle_down = false;
        actions.push_back({InjectAction::MiddleButton{false}});
    }
    // Partial scroll and zoom carries are dropped, so the next session starts from zero.
    gesture_state_.scroll_x = 0;
    gesture_state_.scroll_y = 0;
    gesture_state_.zoom_remainder = 0;
}

bool PenEngine::tick(Instant now, std::vector<InjectAction>& actions) {
    bool released = false;
    // Only a pen still in range times out, measured from the last accepted batch.
    if (pen_state_.in_range() && pen_state_.last_time && now >= *pen_state_.last_time + pen_timeout) {
        pen_state_.release(events_);
        released = true;
    }
    // Flushes every time, and events_ is empty unless the release just filled it.
    flush_events(actions);
    if (gesture_state_.pinch_time && now >= *gesture_state_.pinch_time + pinch_timeout) {
        gesture_state_.pinch_time.reset();
        actions.push_back({InjectAction::PinchEnd{}});
    }
    return released;
}

std::optional<Instant> PenEngine::next_deadline() const {
    std::optional<Instant> pen;
    if (pen_state_.in_range() && pen_state_.last_time) pen = *pen_state_.last_time + pen_timeout;
    std::optional<Instant> pinch;
    if (gesture_state_.pinch_time) pinch = *gesture_state_.pinch_time + pinch_timeout;
    // The earlier of the two deadlines, or whichever exists, or nullopt when nothing waits.
    if (pen && pinch) return *pinch < *pen ? pinch : pen;
    return pen ? pen : pinch;
}

void PenEngine::set_display(Rect monitor, bool stretch) {
    monitor_ = monitor;
    stretch_ = stretch;
    refit();
}

void PenEngine::refit() { mapping_ = mapping::fit_area(monitor_, area_, stretch_); }

}  // namespace quillory::engine
