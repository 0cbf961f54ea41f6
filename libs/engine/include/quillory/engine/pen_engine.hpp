#pragma once
// The pen side of the injector thread: obeys the pen commands of the active
// session, rejects stale batches, runs samples through the pen state machine,
// maps the events onto the target rectangle, converts gestures, and lifts
// the pen after 250 ms without data and a pinch after 200 ms without a step.
// Pure: time is passed in and actions are appended to the caller's list.

#include <chrono>
#include <optional>
#include <vector>

#include <quillory/engine/gesture.hpp>
#include <quillory/engine/inject_action.hpp>
#include <quillory/engine/mapping.hpp>
#include <quillory/engine/pen.hpp>
#include <quillory/engine/pen_command.hpp>
#include <quillory/engine/rect.hpp>

namespace quillory::engine {

inline constexpr std::chrono::milliseconds pen_timeout{250};
inline constexpr std::chrono::milliseconds pinch_timeout{200};

class PenEngine {
public:
    PenEngine(Rect target, bool stretch, bool pinch_supported);

    void handle_command(PenCommand command, Instant now, std::vector<InjectAction>& actions);
    // Timeout work; true when this call lifted the pen after 250 ms of silence.
    bool tick(Instant now, std::vector<InjectAction>& actions);
    // When `tick` next has work; absent when there is none to wait for.
    std::optional<Instant> next_deadline() const;
    // Turns the pending pen events into Pen actions.
    void flush_events(std::vector<InjectAction>& actions);
    // Lifts everything held down: pen, pinch, middle button; drops the carries.
    void release_all(std::vector<InjectAction>& actions);
    // A new target rectangle or mode; refits the mapping, needs no session.
    void set_display(Rect monitor, bool stretch);

    const std::optional<SessionId>& session() const { return session_; }
    const PenState& pen_state() const { return pen_state_; }
    const GestureState& gesture_state() const { return gesture_state_; }
    const mapping::Mapping& current_mapping() const { return mapping_; }
    const std::optional<protocol::ActiveArea>& area() const { return area_; }
    const std::optional<protocol::Capabilities>& caps() const { return caps_; }

private:
    void session_start(PenCommand::SessionStart& c, std::vector<InjectAction>& actions);
    void pen_batch(const PenCommand::PenBatch& c, Instant now, std::vector<InjectAction>& actions);
    void gesture(PenCommand::Gesture& c, Instant now, std::vector<InjectAction>& actions);
    void refit();

    std::vector<PenEvent> events_;
    std::optional<SessionId> session_;
    PenState pen_state_;
    GestureState gesture_state_;
    Rect monitor_;
    mapping::Mapping mapping_;
    std::optional<protocol::ActiveArea> area_;
    bool stretch_;
    bool pinch_supported_;
    std::optional<protocol::Capabilities> caps_;
};

}  // namespace quillory::engine
