/*
 * Turns raw pen samples into Enter, Move, Down, Up and Leave events. PenState keeps the last point
 * read, or none while the pen is out of range. apply_sample compares each new sample with that
 * point and emits the events that bridge the two, and release emits the events that take a present
 * pen away. Leaving always lifts the tip and releases the barrel button before Leave, and entering
 * always hovers before Down.
 */
#include <quillory/engine/pen.hpp>

#include <algorithm>

namespace quillory::engine {

namespace {

// Restricts each tilt axis to -90..90.
std::int8_t clamp_tilt(std::int8_t t) { return std::clamp<std::int8_t>(t, -90, 90); }

std::optional<PenPoint> read_sample(const protocol::PenSample& s) {
    // Without the in-range flag the sample counts as no pen at all, whatever else it carries.
    if (!(s.flags & protocol::PenSample::in_range)) return std::nullopt;
    const bool contact = s.flags & protocol::PenSample::tip;
    // Pressure is kept only while the tip touches, so a hovering sample reports 0.
    return PenPoint{
        .x = s.x,
        .y = s.y,
        .pressure = contact ? s.pressure : std::uint16_t{0},
        .tilt_x = clamp_tilt(s.tilt_x),
        .tilt_y = clamp_tilt(s.tilt_y),
        .eraser = (s.flags & protocol::PenSample::eraser) != 0,
        .barrel = (s.flags & protocol::PenSample::barrel) != 0,
        .contact = contact,
    };
}

PenEvent event_at(const PenPoint& p, PenEventKind kind) {
    return PenEvent{p.x, p.y, p.pressure, p.tilt_x, p.tilt_y, p.eraser, p.barrel, p.contact, kind};
}

void leave_sequence(const PenPoint& p, std::vector<PenEvent>& events) {
    PenPoint q = p;
    q.contact = false;
    if (p.contact) {
        q.pressure = 0;
        events.push_back(event_at(q, PenEventKind::Up));
    }
    // A held barrel button gets its own Move that releases it at the last position, before Leave.
    if (p.barrel) {
        q.barrel = false;
        events.push_back(event_at(q, PenEventKind::Move));
    }
    q.barrel = false;
    events.push_back(event_at(q, PenEventKind::Leave));
}

void enter_sequence(const PenPoint& n, std::vector<PenEvent>& events) {
    PenPoint hover = n;
    hover.pressure = 0;
    hover.contact = false;
    events.push_back(event_at(hover, PenEventKind::Enter));
    // Enter carries no pressure, and the Down that follows carries the sample's real pressure.
    if (n.contact) events.push_back(event_at(n, PenEventKind::Down));
}

// Eraser and contact are left out because apply_sample handles their changes before it reaches
// this test.
bool moved(const PenPoint& o, const PenPoint& n) {
    return o.x != n.x || o.y != n.y || o.pressure != n.pressure || o.tilt_x != n.tilt_x || o.tilt_y != n.tilt_y ||
           o.barrel != n.barrel;
}

}  // namespace

std::string_view kind_name(PenEventKind kind) {
    switch (kind) {
        case PenEventKind::Enter: return "Enter";
        case PenEventKind::Move: return "Move";
        case PenEventKind::Down: return "Down";
        case PenEventKind::Up: return "Up";
        case PenEventKind::Leave: return "Leave";
    }
    return "?";
}

void PenState::apply_sample(const protocol::PenSample& sample, std::vector<PenEvent>& events) {
    const std::optional<PenPoint> n = read_sample(sample);
    if (!point && n) {
        enter_sequence(*n, events);
    } else if (point && !n) {
        leave_sequence(*point, events);
    } else if (point && n) {
        const PenPoint& o = *point;
        // Switching between tip and eraser counts as a different tool, so the old one leaves fully
        // and the new one enters.
        if (n->eraser != o.eraser) {
            leave_sequence(o, events);
            enter_sequence(*n, events);
        } else if (o.contact && !n->contact) {
            // Lifting emits no separate Move even when the point moved too.
            events.push_back(event_at(*n, PenEventKind::Up));
        } else if (!o.contact && n->contact) {
            events.push_back(event_at(*n, PenEventKind::Down));
        } else if (moved(o, *n)) {
            events.push_back(event_at(*n, PenEventKind::Move));
        }
    }
    // Stored last, so the next sample is compared with this one, and nullopt records that the pen
    // is out of range.
    point = n;
}

void PenState::release(std::vector<PenEvent>& events) {
    if (point) leave_sequence(*point, events);
    // After the reset, a second release emits nothing.
    point.reset();
}

}  // namespace quillory::engine
