#pragma once
// The notification-area icon: an image, a tooltip and a popup menu, with two
// handlers for what the user does with it.
//
// Linux: a StatusNotifierItem on the session bus (the image as an ARGB32
// pixmap, `Activate` for a left click) with its menu exported as
// com.canonical.dbusmenu. Windows: Shell_NotifyIconW with a hidden window
// and a popup menu (tray_windows.hpp).
//
//   auto image = tray::Image::from_rgba(32, icon::render(32, grey.packed()));
//   auto icon = tray::create({.id = "quillory", .title = "Quillory", .tooltip = "Quillory",
//                             .image = std::move(*image),
//                             .menu = {{1, "Open Quillory"}, tray::separator, {2, "Quit"}},
//                             .handlers = {on_icon, on_menu}});
//
// Handlers may run on any thread (the Linux half calls them from its bus
// thread, the Windows half from the main thread's message loop): they must
// only queue work and ask the window for a repaint.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillory/core/error.hpp"

namespace quillory::tray {

// The icon's pixels in the form the notification area takes them.
class Image {
public:
    // From `size` x `size` RGBA pixels (not premultiplied, rows from the top).
    // Fails with the system's reason when it refuses them.
    static Result<Image> from_rgba(std::uint32_t size, std::span<const std::uint8_t> rgba);

    std::uint32_t size() const { return size_; }
    // Linux: ARGB32 in network byte order, rows from the top, as a
    // StatusNotifierItem's IconPixmap carries it. Windows: the BGRA rows the
    // icon was made from.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    struct Native;  // the platform's handle, where it has one
    Image(std::uint32_t size, std::vector<std::uint8_t> bytes, std::shared_ptr<Native> native);
    const Native* native() const { return native_.get(); }

private:
    std::uint32_t size_ = 0;
    std::vector<std::uint8_t> bytes_;
    std::shared_ptr<Native> native_;
};

// One menu entry; an id of 0 is a separator. Ids are the caller's and are
// what the menu handler receives.
struct MenuEntry {
    std::uint32_t id = 0;
    std::string label;
};
inline const MenuEntry separator{};

enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class MouseAction : std::uint8_t { Down, Up, DoubleClick, Enter, Move, Leave };
struct MouseEvent {
    MouseButton button = MouseButton::Left;
    MouseAction action = MouseAction::Up;
};

struct Handlers {
    std::function<void(MouseEvent)> on_icon_event = {};    // a mouse event over the icon
    std::function<void(std::uint32_t)> on_menu_event = {};  // the chosen entry's id
    // The icon is gone without being dropped, with the reason: on Linux the
    // session bus ended its connection (for good); on Windows a start before
    // the taskbar (at sign-in) waited a minute for it in vain.
    std::function<void(const std::string&)> on_gone = {};
    // After `on_gone`, the icon is shown after all (Windows: the taskbar came
    // later still).
    std::function<void()> on_back = {};
};

struct Options {
    std::string id;     // the program's stable name ("quillory"), where the system asks for one
    std::string title;  // the program's name as people read it
    std::string tooltip;
    Image image;
    std::vector<MenuEntry> menu;  // shown when the left or right button is released over the icon
    Handlers handlers;
};

// The icon while it is shown; dropping it removes it from the notification area.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Main thread only. Linux: handed to the bus thread, which tells the
    // notification area (NewIcon, NewToolTip); fails once that connection
    // has ended.
    virtual Result<void> set_image(const Image& image) = 0;
    virtual Result<void> set_tooltip(std::string_view text) = 0;
};

// Shows the icon; fails with a reason when the notification area can't take
// it (no notification area, the menu or the icon can't be made). Linux: no
// session bus, no StatusNotifierWatcher on it, or a watcher that shows no
// icons (no host registered) are such reasons. Windows: a taskbar that isn't
// there yet is waited for (see `Handlers::on_gone`).
Result<std::unique_ptr<TrayIcon>> create(Options options);

}  // namespace quillory::tray
