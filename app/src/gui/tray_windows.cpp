// The Windows half of the notification-area icon: Shell_NotifyIconW with a
// hidden window of our own that receives the icon's mouse messages, the
// popup menu's choice (WM_COMMAND), the taskbar's "TaskbarCreated" and the
// timer of a retry. Everything runs on the thread that made the icon (the
// main thread), whose message loop (the window's) dispatches to the hidden
// window.

#include "gui/tray.hpp"
#include "gui/tray_windows.hpp"

#include <windows.h>

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <chrono>
#include <cwchar>

#include <fmt/format.h>

#include "quillory/core/win32.hpp"

namespace quillory::tray {

struct Image::Native {
    HICON icon = nullptr;
    ~Native() {
        if (icon) DestroyIcon(icon);
    }
};

Image::Image(std::uint32_t size, std::vector<std::uint8_t> bytes, std::shared_ptr<Native> native)
    : size_(size), bytes_(std::move(bytes)), native_(std::move(native)) {}

namespace {

// The colour bitmap of an icon: top-down 32-bit BGRA with its own alpha.
struct Bitmap {
    HBITMAP handle = nullptr;
    ~Bitmap() {
        if (handle) DeleteObject(handle);
    }
};

}  // namespace

Result<Image> Image::from_rgba(std::uint32_t size, std::span<const std::uint8_t> rgba) {
    const std::size_t pixels = static_cast<std::size_t>(size) * size;
    if (size == 0 || size > 256 || rgba.size() != pixels * 4) return fail("the icon's pixels don't match its size");
    std::vector<std::uint8_t> bgra(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        bgra[i * 4 + 0] = rgba[i * 4 + 2];
        bgra[i * 4 + 1] = rgba[i * 4 + 1];
        bgra[i * 4 + 2] = rgba[i * 4 + 0];
        bgra[i * 4 + 3] = rgba[i * 4 + 3];
    }

    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = static_cast<LONG>(size);
    header.bV5Height = -static_cast<LONG>(size);  // rows from the top
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    Bitmap colour{CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                   nullptr, 0)};
    if (!colour.handle || !bits) return fail_last_error("can't make the icon's bitmap");
    std::copy(bgra.begin(), bgra.end(), static_cast<std::uint8_t*>(bits));
    // With an alpha channel the mask is ignored, but an icon must have one.
    Bitmap mask{CreateBitmap(static_cast<int>(size), static_cast<int>(size), 1, 1, nullptr)};
    if (!mask.handle) return fail_last_error("can't make the icon's mask");

    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = colour.handle;
    info.hbmMask = mask.handle;
    auto native = std::make_shared<Native>();
    native->icon = CreateIconIndirect(&info);
    if (!native->icon) return fail_last_error("can't make the icon");
    return Image(size, std::move(bgra), std::move(native));
}

namespace {

constexpr wchar_t window_class[] = L"QuilloryTrayIcon";
constexpr UINT callback_message = WM_APP + 1;
constexpr UINT icon_id = 1;
constexpr UINT_PTR retry_timer = 1;

// A menu label as Windows reads it: '&' marks the access key, so a literal
// one is doubled.
std::wstring menu_label(std::string_view label) {
    std::wstring out;
    for (wchar_t c : win32::wide(label)) {
        out += c;
        if (c == L'&') out += L'&';
    }
    return out;
}

// The mouse message Windows reports for the icon, as a button and an action.
std::optional<MouseEvent> mouse_event(UINT message) {
    switch (message) {
    case WM_LBUTTONDOWN: return MouseEvent{MouseButton::Left, MouseAction::Down};
    case WM_LBUTTONUP: return MouseEvent{MouseButton::Left, MouseAction::Up};
    case WM_LBUTTONDBLCLK: return MouseEvent{MouseButton::Left, MouseAction::DoubleClick};
    case WM_RBUTTONDOWN: return MouseEvent{MouseButton::Right, MouseAction::Down};
    case WM_RBUTTONUP: return MouseEvent{MouseButton::Right, MouseAction::Up};
    case WM_RBUTTONDBLCLK: return MouseEvent{MouseButton::Right, MouseAction::DoubleClick};
    case WM_MBUTTONDOWN: return MouseEvent{MouseButton::Middle, MouseAction::Down};
    case WM_MBUTTONUP: return MouseEvent{MouseButton::Middle, MouseAction::Up};
    case WM_MBUTTONDBLCLK: return MouseEvent{MouseButton::Middle, MouseAction::DoubleClick};
    case WM_MOUSEMOVE: return MouseEvent{MouseButton::Left, MouseAction::Move};
    case NIN_POPUPOPEN: return MouseEvent{MouseButton::Left, MouseAction::Enter};
    case NIN_POPUPCLOSE: return MouseEvent{MouseButton::Left, MouseAction::Leave};
    default: return std::nullopt;
    }
}

class NotifyIcon final : public TrayIcon {
public:
    NotifyIcon(Options options, windows::Shell shell)
        : menu_entries_(std::move(options.menu)),
          handlers_(std::move(options.handlers)),
          image_(std::move(options.image)),
          tooltip_(std::move(options.tooltip)),
          shell_(std::move(shell)) {}

    ~NotifyIcon() override {
        if (shown_) {
            NOTIFYICONDATAW data = base();
            shell_.notify(NIM_DELETE, &data);
        }
        if (window_ && retrying_) KillTimer(window_, retry_timer);
        if (window_) DestroyWindow(window_);
        if (menu_) DestroyMenu(menu_);
    }

    NotifyIcon(const NotifyIcon&) = delete;
    NotifyIcon& operator=(const NotifyIcon&) = delete;

    Result<void> start() {
        menu_ = CreatePopupMenu();
        if (!menu_) return fail_last_error("can't make the tray menu");
        for (const MenuEntry& entry : menu_entries_) {
            const BOOL added = entry.id == 0 ? AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr)
                                             : AppendMenuW(menu_, MF_STRING, entry.id, menu_label(entry.label).c_str());
            if (!added) return fail_last_error(fmt::format("can't add \"{}\" to the tray menu", entry.label));
        }

        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = procedure;
        wc.hInstance = instance;
        wc.lpszClassName = window_class;
        // Registered once per process; a second icon reuses the class.
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return fail_last_error("can't register the tray icon's window class");
        }
        // A top-level window that is never shown rather than a message-only
        // one: only top-level windows hear that the taskbar was re-created.
        // Its title is not the main window's, so nothing that looks for
        // "Quillory" by title takes one for the other.
        window_ = CreateWindowExW(0, window_class, L"Quillory notification icon", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, this);
        if (!window_) return fail_last_error("can't make the tray icon's window");
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        // The taskbar runs without elevation: an elevated program lets its
        // announcement through, or it would never hear of a taskbar.
        if (taskbar_created_ != 0) ChangeWindowMessageFilterEx(window_, taskbar_created_, MSGFLT_ALLOW, nullptr);
        // A start before the taskbar (at sign-in) keeps the window and waits.
        if (!add()) start_retrying();
        return {};
    }

    Result<void> set_image(const Image& image) override {
        image_ = image;
        if (!shown_) return {};
        NOTIFYICONDATAW data = base();
        data.uFlags = NIF_ICON;
        data.hIcon = icon_handle();
        if (!shell_.notify(NIM_MODIFY, &data)) return fail("the notification area refused the new image");
        return {};
    }

    Result<void> set_tooltip(std::string_view text) override {
        tooltip_ = std::string(text);
        if (!shown_) return {};
        NOTIFYICONDATAW data = base();
        data.uFlags = NIF_TIP | NIF_SHOWTIP;
        fill_tip(data);
        if (!shell_.notify(NIM_MODIFY, &data)) return fail("the notification area refused the new tooltip");
        return {};
    }

private:
    NOTIFYICONDATAW base() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window_;
        data.uID = icon_id;
        return data;
    }

    HICON icon_handle() const { return image_.native() ? image_.native()->icon : nullptr; }

    void fill_tip(NOTIFYICONDATAW& data) const {
        // The field holds 127 characters and the end mark; longer text is cut.
        const std::wstring tip = win32::wide(tooltip_);
        const std::size_t length = std::min(tip.size(), std::size(data.szTip) - 1);
        std::wmemcpy(data.szTip, tip.data(), length);
        data.szTip[length] = L'\0';
    }

    // False while the notification area doesn't take the icon.
    bool add() {
        NOTIFYICONDATAW data = base();
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        data.uCallbackMessage = callback_message;
        data.hIcon = icon_handle();
        fill_tip(data);
        // While the taskbar starts, an add can time out and still be
        // carried out: an icon that takes a change is there.
        if (!shell_.notify(NIM_ADD, &data) && !shell_.notify(NIM_MODIFY, &data)) return false;
        shown_ = true;
        if (told_gone_) {
            told_gone_ = false;
            if (handlers_.on_back) handlers_.on_back();
        }
        // Version 4 adds the keyboard's selection and the menu key; without
        // it the same mouse messages still arrive.
        data.uVersion = NOTIFYICON_VERSION_4;
        version4_ = shell_.notify(NIM_SETVERSION, &data) != FALSE;
        if (retrying_) {
            KillTimer(window_, retry_timer);
            retrying_ = false;
        }
        return true;
    }

    void start_retrying() {
        if (retrying_) return;
        retrying_ = true;
        waiting_since_ = std::chrono::steady_clock::now();
        if (!SetTimer(window_, retry_timer, static_cast<UINT>(shell_.retry_every.count()), nullptr)) give_up();
    }

    // The icon doesn't come: the program must not stay out of sight. The
    // taskbar's own "TaskbarCreated" still adds it if it comes later.
    void give_up() {
        if (retrying_) KillTimer(window_, retry_timer);
        retrying_ = false;
        if (told_gone_) return;
        told_gone_ = true;
        if (handlers_.on_gone) handlers_.on_gone("the notification area didn't take it within a minute");
    }

    void retry() {
        if (add()) return;
        if (std::chrono::steady_clock::now() - waiting_since_ >= shell_.give_up_after) give_up();
    }

    void show_menu(WPARAM anchor) {
        // Messages about the icon still arrive while the menu is open (its
        // loop dispatches them): one menu at a time.
        if (menu_open_) return;
        menu_open_ = true;
        POINT at{};
        if (version4_) {
            at = {GET_X_LPARAM(anchor), GET_Y_LPARAM(anchor)};
        } else {
            GetCursorPos(&at);
        }
        // The menu closes when the user clicks elsewhere only if our window
        // is in the foreground, and the message after it lets a second click
        // on the icon reopen it.
        SetForegroundWindow(window_);
        TrackPopupMenuEx(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_RIGHTALIGN, at.x, at.y, window_, nullptr);
        PostMessageW(window_, WM_NULL, 0, 0);
        menu_open_ = false;
    }

    void on_icon_message(WPARAM wparam, LPARAM lparam) {
        const UINT message = LOWORD(lparam);
        if (auto event = mouse_event(message); event && handlers_.on_icon_event) handlers_.on_icon_event(*event);
        switch (message) {
        case WM_LBUTTONUP:
            show_menu(wparam);
            break;
        case WM_RBUTTONUP:
            // Version 4 follows the release with WM_CONTEXTMENU, which then
            // must not open the menu a second time.
            context_menu_follows_ = version4_;
            show_menu(wparam);
            break;
        case WM_CONTEXTMENU:  // after a right button's release, or the menu key alone
            if (!context_menu_follows_) show_menu(wparam);
            context_menu_follows_ = false;
            break;
        case NIN_KEYSELECT:
            show_menu(wparam);
            break;
        default: break;
        }
    }

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == callback_message) {
            on_icon_message(wparam, lparam);
            return 0;
        }
        if (message == WM_COMMAND && HIWORD(wparam) == 0) {
            const auto id = static_cast<std::uint32_t>(LOWORD(wparam));
            const bool ours = std::ranges::any_of(menu_entries_, [&](const MenuEntry& e) { return e.id != 0 && e.id == id; });
            if (ours && handlers_.on_menu_event) handlers_.on_menu_event(id);
            return 0;
        }
        if (message == WM_TIMER && wparam == retry_timer) {
            if (retrying_) retry();
            return 0;
        }
        if (taskbar_created_ != 0 && message == taskbar_created_) {
            // The taskbar came (also after the retries gave up), or Explorer
            // restarted and the icon it had is gone.
            shown_ = false;
            if (retrying_) {
                retry();
            } else if (!add()) {
                start_retrying();
            }
            return 0;
        }
        return DefWindowProcW(window_, message, wparam, lparam);
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<NotifyIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self || self->window_ != window) return DefWindowProcW(window, message, wparam, lparam);
        return self->handle(message, wparam, lparam);
    }

    const std::vector<MenuEntry> menu_entries_;
    const Handlers handlers_;
    Image image_;
    std::string tooltip_;
    windows::Shell shell_;
    HMENU menu_ = nullptr;
    HWND window_ = nullptr;
    UINT taskbar_created_ = 0;
    bool shown_ = false;
    bool retrying_ = false;  // the retry timer runs
    bool told_gone_ = false;  // on_gone was called, and the icon hasn't come since
    std::chrono::steady_clock::time_point waiting_since_;
    bool version4_ = false;
    bool menu_open_ = false;
    bool context_menu_follows_ = false;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> windows::create(Options options, Shell shell) {
    auto icon = std::make_unique<NotifyIcon>(std::move(options), std::move(shell));
    if (auto started = icon->start(); !started) return std::unexpected(std::move(started.error()));
    return icon;
}

Result<std::unique_ptr<TrayIcon>> create(Options options) { return windows::create(std::move(options), {}); }

}  // namespace quillory::tray
