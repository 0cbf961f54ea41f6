// The Windows tray icon: its image, and its hidden window's answers to the
// messages the notification area and the popup menu send it.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "gui/colours.hpp"
#include "gui/icon.hpp"
#include "gui/tray.hpp"
#include "quillory/core/win32.hpp"

namespace quillory::tray {
namespace {

constexpr UINT callback_message = WM_APP + 1;  // what the icon asks the notification area to send

TEST(WindowsTrayImage, IsAnIconOfItsSize) {
    auto image = icon::notification_icon(gui::colours::green);
    ASSERT_TRUE(image) << image.error().joined();
    ASSERT_NE(image->native(), nullptr);
    EXPECT_EQ(image->size(), 32u);
    EXPECT_FALSE(Image::from_rgba(300, std::vector<std::uint8_t>(300 * 300 * 4)));  // larger than icons go
}

struct Recorded {
    std::vector<MouseEvent> icon;
    std::vector<std::uint32_t> menu;
};

HWND hidden_window() {
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM out) -> BOOL {
            wchar_t name[64] = {};
            GetClassNameW(window, name, 64);
            if (std::wstring(name) != L"QuilloryTrayIcon") return TRUE;
            *reinterpret_cast<HWND*>(out) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

class WindowsTray : public ::testing::Test {
protected:
    void SetUp() override {
        auto image = icon::notification_icon(gui::colours::grey);
        ASSERT_TRUE(image);
        auto made = create({.id = "quillory",
                            .title = "Quillory",
                            .tooltip = "Quillory",
                            .image = std::move(*image),
                            .menu = {{1, "Open Quillory"}, {2, "Pair a device…"}, separator, {3, "Quit & go"}},
                            .handlers = {[this](MouseEvent e) { recorded.icon.push_back(e); },
                                         [this](std::uint32_t id) { recorded.menu.push_back(id); }}});
        ASSERT_TRUE(made) << made.error().joined();
        icon = std::move(*made);
        window = hidden_window();
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(IsWindowVisible(window));
    }

    Recorded recorded;
    std::unique_ptr<TrayIcon> icon;
    HWND window = nullptr;
};

TEST_F(WindowsTray, MouseMessagesBecomeEventsAndMenuCommandsTheirIds) {
    for (UINT message : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_MBUTTONUP, WM_RBUTTONDOWN}) {
        SendMessageW(window, callback_message, 0, MAKELPARAM(message, 1));
    }
    ASSERT_EQ(recorded.icon.size(), 5u);
    const MouseEvent expected[] = {{MouseButton::Left, MouseAction::Move},
                                   {MouseButton::Left, MouseAction::Down},
                                   {MouseButton::Left, MouseAction::DoubleClick},
                                   {MouseButton::Middle, MouseAction::Up},
                                   {MouseButton::Right, MouseAction::Down}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(recorded.icon[i].button, expected[i].button) << i;
        EXPECT_EQ(recorded.icon[i].action, expected[i].action) << i;
    }
    // A separator's 0 and an id that isn't in the menu come to nothing.
    for (WPARAM id : {2, 0, 99, 3, 1}) SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, 0), 0);
    EXPECT_EQ(recorded.menu, (std::vector<std::uint32_t>{2, 3, 1}));
    EXPECT_TRUE(icon->set_tooltip("Quillory: Connected (USB)"));
    auto green = icon::notification_icon(gui::colours::green);
    ASSERT_TRUE(green);
    EXPECT_TRUE(icon->set_image(*green));
}

// Sends the icon's messages in order and closes (Escape) every popup menu
// they open; returns each menu's labels.
std::vector<std::vector<std::wstring>> menus_opened_by(HWND window, std::initializer_list<UINT> messages) {
    std::vector<std::vector<std::wstring>> menus;
    std::atomic<bool> done{false};
    std::thread closer([&] {
        HWND last = nullptr;
        while (!done) {
            HWND popup = FindWindowW(L"#32768", nullptr);
            HMENU menu = popup ? reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0)) : nullptr;
            if (menu && IsWindowVisible(popup) && popup != last) {
                std::vector<std::wstring> labels;
                for (int i = 0; i < GetMenuItemCount(menu); ++i) {
                    wchar_t text[64] = {};
                    GetMenuStringW(menu, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
                    labels.emplace_back(text);
                }
                menus.push_back(std::move(labels));
                PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
                last = popup;
            } else if (!popup || !IsWindowVisible(popup)) {
                last = nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Each returns when the menu it opened has closed.
    for (UINT message : messages) SendMessageW(window, callback_message, 0, MAKELPARAM(message, 1));
    done = true;
    closer.join();
    return menus;
}

// A button's release over the icon opens the menu, as do the menu key and
// the keyboard's selection; a right click's trailing WM_CONTEXTMENU doesn't
// open it twice. The menu lists the entries ("&" shown as itself) and Escape
// closes it with nothing chosen.
TEST_F(WindowsTray, ReleaseMenuKeyAndSelectionOpenTheMenuOnce) {
    const std::vector<std::wstring> labels{L"Open Quillory", L"Pair a device\u2026", L"", L"Quit && go"};
    struct Case {
        std::initializer_list<UINT> messages;
        std::size_t menus;
    };
    const Case cases[] = {
        {{WM_LBUTTONUP}, 1},
        {{WM_RBUTTONUP, WM_CONTEXTMENU}, 1},
        {{WM_CONTEXTMENU}, 1},
        {{NIN_KEYSELECT}, 1},
        {{WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_RBUTTONDOWN}, 0},
    };
    for (const Case& c : cases) {
        const auto menus = menus_opened_by(window, c.messages);
        ASSERT_EQ(menus.size(), c.menus) << "after " << c.messages.size() << " messages starting " << *c.messages.begin();
        for (const auto& menu : menus) EXPECT_EQ(menu, labels);
    }
    EXPECT_TRUE(recorded.menu.empty());
    ASSERT_GE(recorded.icon.size(), 2u);
    EXPECT_EQ(recorded.icon[1].button, MouseButton::Right);
    EXPECT_EQ(recorded.icon[1].action, MouseAction::Up);
}

TEST_F(WindowsTray, DroppingTheIconRemovesItsWindow) {
    icon.reset();
    EXPECT_FALSE(IsWindow(window));
}

}  // namespace
}  // namespace quillory::tray
