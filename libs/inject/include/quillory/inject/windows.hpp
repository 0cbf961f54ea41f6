#pragma once
// The Windows injection backend: pen events become frames of a synthetic pen
// device (pressure, tilt, barrel button, eraser), a pinch becomes two contacts
// of a synthetic touch device, and wheel steps, the middle button and
// shortcuts are ordinary mouse and keyboard input. Also the monitor list the
// pen is mapped onto. Created, used and destroyed on the injector thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quillory/engine/rect.hpp>
#include <quillory/inject/injector.hpp>
#include <quillory/inject/monitors.hpp>
#include <quillory/inject/pointer_frame.hpp>
#include <quillory/inject/winapi.hpp>

namespace quillory::windows {

class WindowsBackend final : public injector::Backend {
public:
    // Creates the pen device (its failure fails the creation) and the touch
    // device (without it, zooms fall back to Ctrl + wheel).
    static std::expected<std::unique_ptr<WindowsBackend>, injector::BackendError> create();
    // Lifts an active pinch and removes both devices.
    ~WindowsBackend() override;

    injector::BackendResult inject(const engine::InjectAction& action) override;
    bool supports_pinch() const override { return touch_device_ != nullptr; }

    WindowsBackend(const WindowsBackend&) = delete;
    WindowsBackend& operator=(const WindowsBackend&) = delete;

private:
    WindowsBackend(HSYNTHETICPOINTERDEVICE pen, HSYNTHETICPOINTERDEVICE touch);

    injector::BackendResult pen(const engine::InjectAction::Pen& action);
    injector::BackendResult pinch_start(std::int32_t spread);
    injector::BackendResult pinch_move(std::int32_t spread);
    injector::BackendResult pinch_end();
    // The two pinch contacts on the touch device, kept on `area` when known;
    // nothing without a touch device.
    injector::BackendResult contacts(POINTER_FLAGS flags, pointer_frame::Point centre, std::int32_t spread,
                                     const std::optional<engine::Rect>& area);
    pointer_frame::Point pinch_centre() const { return {pinch_x_, pinch_y_}; }

    HSYNTHETICPOINTERDEVICE touch_device_;
    bool pinch_active_ = false;
    std::int32_t pinch_x_ = 0;
    std::int32_t pinch_y_ = 0;
    std::int32_t pinch_spread_ = 0;
    std::optional<engine::Rect> pinch_area_;  // the pinch's monitor, when it could be read
    pointer_frame::FrameSummary previous_frame_;
    bool previous_accepted_ = false;
    std::optional<std::chrono::steady_clock::time_point> previous_time_;
    HSYNTHETICPOINTERDEVICE pen_device_;
    bool tilt_enabled_ = false;
};

// A factory for Injector::start.
injector::BackendFactory backend_factory();

using monitors::Monitor;

// The EnumDisplayMonitors callback: `data` is the address of a
// std::vector<Monitor>, to which one entry per readable monitor is appended.
// Always continues the enumeration.
BOOL CALLBACK monitor_enum_proc(HMONITOR monitor, HDC dc, LPRECT clip, LPARAM data);

// EnumDisplayMonitors over the whole virtual desktop with monitor_enum_proc.
// The caller makes the process per-monitor DPI aware first.
std::vector<Monitor> enumerate_monitors();

// The standard conversion of a Win32 error code to an HRESULT.
HRESULT hresult_from_win32(DWORD code);
// "The parameter is incorrect. (0x80070057)", or "0x80070057" when the
// system has no text for it.
std::string system_error_text(DWORD code);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace quillory::windows
