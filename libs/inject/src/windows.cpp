/*
 * Implements the Windows input backend. Pen actions become synthetic pen frames, pinches become
 * two-contact frames on a synthetic touch device, and wheel, middle-button and shortcut actions go
 * out through SendInput. The backend keeps the tilt setting and, for error reports, the last pen
 * frame with its time and outcome. For the active pinch it keeps the centre, spread and area, so a
 * pinch start has to come before its moves and its end. Errors carry the formatted system message,
 * and the file also lists monitors and converts UTF-16 text to UTF-8.
 */
#include <quillory/inject/windows.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <type_traits>

#include <fmt/format.h>

#include <quillory/core/log.hpp>
#include <quillory/engine/saturate.hpp>

namespace quillory::windows {

namespace {

using injector::BackendError;
using injector::BackendResult;
using pointer_frame::Point;

constexpr const char* log_target = "quillory_inject::windows";
// This value is passed as size to place_in_monitor, so the pinch centre stays at least 600 pixels
// from each side edge of a wide enough monitor.
constexpr std::int32_t pinch_margin = 1200;  // room the widest pinch needs around its centre
constexpr WORD vk_d = 0x44;

std::unexpected<BackendError> fail_with(std::string text) { return std::unexpected(BackendError{std::move(text)}); }

std::string last_error_text() { return system_error_text(GetLastError()); }

// Both null and INVALID_HANDLE_VALUE count as a failed device creation.
bool valid(HSYNTHETICPOINTERDEVICE device) {
    return device != nullptr && static_cast<HANDLE>(device) != INVALID_HANDLE_VALUE;
}

// The monitor rectangle of `monitor`, if its information can be read.
std::optional<RECT> monitor_rect(HMONITOR monitor) {
    if (monitor == nullptr) return std::nullopt;
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(monitor, &info)) return std::nullopt;
    return info.rcMonitor;
}

// Width and height come from a 64-bit difference, so a reversed or empty RECT yields 0 instead of
// a wrapped size.
engine::Rect to_rect(const RECT& r) {
    const auto size = [](LONG from, LONG to) {
        const std::int64_t d = static_cast<std::int64_t>(to) - from;
        return d > 0 ? static_cast<std::uint32_t>(d) : 0u;
    };
    return engine::Rect{static_cast<std::int32_t>(r.left), static_cast<std::int32_t>(r.top), size(r.left, r.right),
                        size(r.top, r.bottom)};
}

// A point outside every monitor moves onto the nearest one.
Point onto_monitor(Point p) {
    const POINT pt{p.x, p.y};
    // MONITOR_DEFAULTTONULL only tells whether the point lies on a monitor. Only points off every
    // monitor are clamped into the nearest monitor's inclusive bounds, and if that rectangle can't
    // be read, the point passes through unchanged.
    if (MonitorFromPoint(pt, MONITOR_DEFAULTTONULL) != nullptr) return p;
    const auto r = monitor_rect(MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST));
    if (!r) return p;
    const engine::Rect rect = to_rect(*r);
    const auto last = [](std::int32_t first, std::uint32_t size) {
        return engine::saturate_int<std::int32_t>(static_cast<std::int64_t>(first) + (size == 0 ? 0 : size - 1));
    };
    return Point{std::clamp(p.x, rect.left, last(rect.left, rect.width)),
                 std::clamp(p.y, rect.top, last(rect.top, rect.height))};
}

INPUT key(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    // The Windows key is sent as an extended key, while the other keys here carry no extra flag.
    in.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | (vk == VK_LWIN ? KEYEVENTF_EXTENDEDKEY : 0);
    return in;
}

// A negative wheel amount is stored as its two's complement, so -120 becomes 0xFFFFFF88.
INPUT mouse(DWORD flags, std::int32_t wheel = 0) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    // Wheel data is a signed amount carried in an unsigned field.
    in.mi.mouseData = static_cast<DWORD>(wheel);
    return in;
}

// Keys pressed in order, then released in reverse order.
std::vector<INPUT> chord(std::initializer_list<WORD> keys) {
    std::vector<INPUT> inputs;
    for (WORD k : keys) inputs.push_back(key(k, false));
    // For example, {VK_MENU, VK_SHIFT, VK_TAB} yields six inputs: Alt, Shift and Tab down, then
    // Tab, Shift and Alt up.
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) inputs.push_back(key(*it, true));
    return inputs;
}

std::vector<INPUT> shortcut_keys(engine::Shortcut s) {
    switch (s) {
        case engine::Shortcut::TaskView: return chord({VK_LWIN, VK_TAB});
        case engine::Shortcut::ShowDesktop: return chord({VK_LWIN, vk_d});
        case engine::Shortcut::PreviousApp: return chord({VK_MENU, VK_SHIFT, VK_TAB});
        case engine::Shortcut::NextApp: return chord({VK_MENU, VK_TAB});
    }
    // A shortcut value outside the switch sends nothing, and send treats an empty list as success.
    return {};
}

BackendResult send(std::vector<INPUT> inputs) {
    if (inputs.empty()) return {};
    const UINT given = static_cast<UINT>(inputs.size());
    const UINT sent = SendInput(given, inputs.data(), static_cast<int>(sizeof(INPUT)));
    // A partial send is an error too, and the message gives both counts.
    if (sent < given) return fail_with(fmt::format("SendInput: {} of {} inputs sent: {}", sent, given, last_error_text()));
    return {};
}

// Only type, id, flags and location are filled in; frame id, source device and target window stay
// zero or null.
POINTER_INFO pointer_info(POINTER_INPUT_TYPE type, UINT32 id, POINTER_FLAGS flags, Point at) {
    POINTER_INFO p{};
    p.pointerType = type;
    p.pointerId = id;
    p.frameId = 0;
    p.pointerFlags = flags;
    p.sourceDevice = nullptr;
    p.hwndTarget = nullptr;
    p.ptPixelLocation.x = at.x;
    p.ptPixelLocation.y = at.y;
    return p;
}

}  // namespace

HRESULT hresult_from_win32(DWORD code) {
    const auto as_signed = static_cast<std::int32_t>(code);
    // Zero, and values whose top bit is already set, pass through unchanged. Any other code keeps
    // its low 16 bits under facility 7 with the failure bit set, so 5 becomes 0x80070005.
    if (as_signed <= 0) return static_cast<HRESULT>(as_signed);
    constexpr std::uint32_t facility_win32 = 7;
    return static_cast<HRESULT>(static_cast<std::int32_t>((code & 0x0000FFFFu) | (facility_win32 << 16) | 0x80000000u));
}

// Combines surrogate pairs into one code point and writes each code point as 1 to 4 UTF-8 bytes.
// The reserve covers the all-ASCII case exactly.
std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto put = [&out](char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // A high surrogate followed by a low one combines into one code point. For example, D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            put(0xFFFD);
        } else {
            put(u);
        }
    }
    return out;
}

std::string system_error_text(DWORD code) {
    const HRESULT hr = hresult_from_win32(code);
    const std::string hex = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr));
    std::array<WCHAR, 512> buffer{};
    // The message is looked up by the HRESULT form of the code, and language 0 lets the system
    // choose. The returned length counts the WCHARs written, without the terminator, and is 0 on
    // failure.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(hr), 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                                        nullptr);
    std::u16string units;
    for (DWORD i = 0; i < length && i < buffer.size(); ++i) units += static_cast<char16_t>(buffer[i]);
    std::string text = utf16_to_utf8(units);
    while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) text.pop_back();
    if (text.empty()) return hex;
    return text + " (" + hex + ")";
}

// ---- the backend ----

std::expected<std::unique_ptr<WindowsBackend>, BackendError> WindowsBackend::create() {
    // The pen device is required, and creation fails without it. The touch device is optional:
    // without it, pinch steps do nothing and a warning is logged.
    const auto& api = winapi::synthetic_pointer_api();
    // api.create is null when user32 lacks the export. The error text then comes from the
    // ERROR_PROC_NOT_FOUND that synthetic_pointer_api set.
    HSYNTHETICPOINTERDEVICE pen = api.create ? api.create(PT_PEN, 1, POINTER_FEEDBACK_DEFAULT) : nullptr;
    if (!valid(pen)) return fail_with("CreateSyntheticPointerDevice: " + last_error_text());
    HSYNTHETICPOINTERDEVICE touch = api.create(PT_TOUCH, 2, POINTER_FEEDBACK_NONE);
    if (!valid(touch)) {
        QLOG_WARN(log_target, fmt::format("no touch device for pinch zoom ({}); using Ctrl + wheel", last_error_text()));
        touch = nullptr;
    }
    return std::unique_ptr<WindowsBackend>(new WindowsBackend(pen, touch));
}

WindowsBackend::WindowsBackend(HSYNTHETICPOINTERDEVICE pen, HSYNTHETICPOINTERDEVICE touch)
    : touch_device_(touch), pen_device_(pen) {}

// Lifts an active pinch before the devices are destroyed. The result of the lift is dropped
// because a destructor cannot return it.
WindowsBackend::~WindowsBackend() {
    if (pinch_active_) {
        pinch_active_ = false;
        (void)contacts(POINTER_FLAG_UP, pinch_centre(), pinch_spread_, pinch_area_);
    }
    const auto& api = winapi::synthetic_pointer_api();
    api.destroy(pen_device_);
    if (touch_device_ != nullptr) api.destroy(touch_device_);
}

BackendResult WindowsBackend::inject(const engine::InjectAction& action) {
    using A = engine::InjectAction;
    // Each alternative goes to its own handler. ConfigurePen only records whether later pen frames
    // carry tilt.
    return std::visit(
        [this](const auto& a) -> BackendResult {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, A::ConfigurePen>) {
                tilt_enabled_ = a.caps.tilt;
                return {};
            } else if constexpr (std::is_same_v<T, A::Pen>) {
                return pen(a);
            } else if constexpr (std::is_same_v<T, A::Wheel>) {
                std::vector<INPUT> inputs;
                // Vertical and horizontal wheel turns become separate inputs in a single SendInput
                // call, and if both are zero nothing is sent.
                if (a.dy != 0) inputs.push_back(mouse(MOUSEEVENTF_WHEEL, a.dy));
                if (a.dx != 0) inputs.push_back(mouse(MOUSEEVENTF_HWHEEL, a.dx));
                return send(std::move(inputs));
            } else if constexpr (std::is_same_v<T, A::CtrlWheel>) {
                // Ctrl down, wheel and Ctrl up go out in one batch, so the wheel turn arrives
                // while Ctrl is held.
                return send({key(VK_CONTROL, false), mouse(MOUSEEVENTF_WHEEL, a.delta), key(VK_CONTROL, true)});
            } else if constexpr (std::is_same_v<T, A::MiddleButton>) {
                return send({mouse(a.down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP)});
            } else if constexpr (std::is_same_v<T, A::Shortcut>) {
                return send(shortcut_keys(a.shortcut));
            } else if constexpr (std::is_same_v<T, A::PinchStart>) {
                return pinch_start(a.spread);
            } else if constexpr (std::is_same_v<T, A::PinchMove>) {
                return pinch_move(a.spread);
            } else {
                return pinch_end();
            }
        },
        action.value);
}

BackendResult WindowsBackend::pen(const engine::InjectAction::Pen& a) {
    // A point off every monitor is pulled onto the nearest one before the frame is built.
    const Point at = onto_monitor(Point{a.x, a.y});
    const pointer_frame::FrameSummary frame = pointer_frame::pen_frame(a.event, at, tilt_enabled_);

    POINTER_TYPE_INFO record{};
    record.type = PT_PEN;
    // The pen uses pointer id 0, since its device was created with a single contact.
    record.penInfo.pointerInfo = pointer_info(PT_PEN, 0, frame.pointer_flags, at);
    record.penInfo.penFlags = frame.pen_flags;
    record.penInfo.penMask = frame.pen_mask;
    record.penInfo.pressure = frame.pressure;
    record.penInfo.rotation = 0;
    record.penInfo.tiltX = frame.tilt_x;
    record.penInfo.tiltY = frame.tilt_y;

    // The time is taken before injecting and stored with this frame, so a later failure can say
    // how long after this frame it came.
    const auto now = std::chrono::steady_clock::now();
    const bool accepted = winapi::synthetic_pointer_api().inject(pen_device_, &record, 1);
    const std::string error = accepted ? std::string() : last_error_text();

    // The previous frame's values are copied out first, and this frame then replaces them whatever
    // the outcome.
    const auto previous = previous_frame_;
    const bool previous_accepted = previous_accepted_;
    const auto previous_time = previous_time_;
    previous_frame_ = frame;
    previous_accepted_ = accepted;
    previous_time_ = now;
    if (accepted) return {};

    std::string before = "none";
    // Before the first frame there is no stored time, so the report says none.
    if (previous_time) {
        // A negative interval is clamped to 0 microseconds.
        const auto micros = std::max<std::int64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - *previous_time).count(), 0);
        before = fmt::format("{} ({} µs earlier{})", previous.text(), micros,
                             previous_accepted ? "" : ", also rejected");
    }
    return fail_with(fmt::format("InjectSyntheticPointerInput: {}; frame {}; previous {}", error, frame.text(), before));
}

BackendResult WindowsBackend::contacts(POINTER_FLAGS flags, Point centre, std::int32_t spread,
                                       const std::optional<engine::Rect>& area) {
    // Without a touch device, every pinch step succeeds without doing anything.
    if (touch_device_ == nullptr) return {};
    const std::array<Point, 2> at = pointer_frame::pinch_contacts(centre, spread, area);
    std::array<POINTER_TYPE_INFO, 2> records{};
    // Ids 0 and 1 are the left and right contacts, injected together in one call.
    for (UINT32 id = 0; id < 2; ++id) {
        records[id].type = PT_TOUCH;
        records[id].touchInfo.pointerInfo = pointer_info(PT_TOUCH, id, flags, at[id]);
    }
    if (!winapi::synthetic_pointer_api().inject(touch_device_, records.data(), 2))
        return fail_with(fmt::format("InjectSyntheticPointerInput (pinch, flags {:#x}): {}", flags, last_error_text()));
    return {};
}

BackendResult WindowsBackend::pinch_start(std::int32_t spread) {
    POINT cursor{};
    if (!GetCursorPos(&cursor)) return fail_with("GetCursorPos: " + last_error_text());
    const Point at{static_cast<std::int32_t>(cursor.x), static_cast<std::int32_t>(cursor.y)};
    // The monitor nearest the cursor bounds the pinch. If its rectangle can't be read, a 1×1 rect
    // at the cursor leaves the centre on the cursor, and no area is kept for clamping.
    const auto r = monitor_rect(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST));
    const engine::Rect rect = r ? to_rect(*r) : engine::Rect{at.x, at.y, 1, 1};
    const Point centre = pointer_frame::place_in_monitor(at, rect, pinch_margin);
    const auto area = r ? std::optional(rect) : std::nullopt;
    if (auto result = contacts(POINTER_FLAG_DOWN | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT, centre, spread, area);
        !result)
        return result;
    // The pinch state is stored only after the down frame was accepted, so a failed start leaves
    // no pinch active.
    pinch_area_ = area;
    pinch_active_ = true;
    pinch_x_ = centre.x;
    pinch_y_ = centre.y;
    pinch_spread_ = spread;
    return {};
}

BackendResult WindowsBackend::pinch_move(std::int32_t spread) {
    // A move or end without an active pinch does nothing and succeeds.
    if (!pinch_active_) return {};
    // Moves reuse the centre and area stored at the start; only the spread changes.
    auto result = contacts(POINTER_FLAG_UPDATE | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT, pinch_centre(), spread, pinch_area_);
    if (result) {
        pinch_spread_ = spread;
        return result;
    }
    // A failed move ends the pinch by lifting the contacts at the last accepted spread. The move's
    // error is returned, not the lift's result.
    pinch_active_ = false;
    (void)contacts(POINTER_FLAG_UP, pinch_centre(), pinch_spread_, pinch_area_);
    return result;
}

BackendResult WindowsBackend::pinch_end() {
    if (!pinch_active_) return {};
    pinch_active_ = false;
    return contacts(POINTER_FLAG_UP, pinch_centre(), pinch_spread_, pinch_area_);
}

injector::BackendFactory backend_factory() {
    // Upcasts the Windows backend to the generic Backend and passes any creation error through
    // unchanged.
    return []() -> std::expected<std::unique_ptr<injector::Backend>, BackendError> {
        auto made = WindowsBackend::create();
        if (!made) return std::unexpected(std::move(made.error()));
        return std::unique_ptr<injector::Backend>(std::move(*made));
    };
}

// ---- monitors ----

BOOL CALLBACK monitor_enum_proc(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    // The vector's address arrives through data. A monitor whose information can't be read is
    // skipped, and returning TRUE keeps the enumeration going.
    auto& list = *reinterpret_cast<std::vector<Monitor>*>(data);
    MONITORINFOEXW info{};
    info.cbSize = sizeof(MONITORINFOEXW);  // 104
    if (!GetMonitorInfoW(monitor, reinterpret_cast<LPMONITORINFO>(&info))) return TRUE;
    std::u16string name;
    // szDevice is a fixed-size array, and the name ends at its first null unit.
    for (const auto unit : info.szDevice) {
        if (unit == 0) break;
        name += static_cast<char16_t>(unit);
    }
    list.push_back(Monitor{utf16_to_utf8(name), to_rect(info.rcMonitor), (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
    return TRUE;
}

std::vector<Monitor> enumerate_monitors() {
    std::vector<Monitor> list;
    // With a null device context and a null clip rectangle, the enumeration covers the monitors of
    // the whole desktop.
    EnumDisplayMonitors(nullptr, nullptr, monitor_enum_proc, reinterpret_cast<LPARAM>(&list));
    return list;
}

}  // namespace quillory::windows
