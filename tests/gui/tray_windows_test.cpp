// The Windows tray icon: its image, and its hidden window's answers to the
// messages the notification area and the popup menu send it.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "gui/colours.hpp"
#include "gui/icon.hpp"
#include "gui/tray.hpp"
#include "gui/tray_windows.hpp"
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

// A taskbar played by the test: it refuses the first `refusals` adds (with
// `late_adds`, a refused add is carried out all the same, as one that timed
// out) and records what it is asked; a change needs an icon.
struct Taskbar {
    int refusals = 0;
    bool late_adds = false;
    bool has_icon = false;
    std::vector<DWORD> calls = {};
    bool unavailable = false;
    int gone = 0;  // on_gone calls
    int back = 0;  // on_back calls

    windows::Shell shell(std::chrono::milliseconds retry, std::chrono::milliseconds give_up) {
        return {.notify =
                    [this](DWORD message, NOTIFYICONDATAW*) {
                        calls.push_back(message);
                        switch (message) {
                            case NIM_ADD:
                                if (refusals > 0) {
                                    --refusals;
                                    has_icon = has_icon || late_adds;
                                    return FALSE;
                                }
                                if (has_icon) return FALSE;  // already there
                                has_icon = true;
                                return TRUE;
                            case NIM_MODIFY:
                            case NIM_SETVERSION: return has_icon ? TRUE : FALSE;
                            case NIM_DELETE: has_icon = false; return TRUE;
                            default: return TRUE;
                        }
                    },
                .retry_every = retry,
                .give_up_after = give_up};
    }
    std::size_t count(DWORD message) const { return static_cast<std::size_t>(std::ranges::count(calls, message)); }

    std::unique_ptr<TrayIcon> create(windows::Shell with) {
        auto image = icon::notification_icon(gui::colours::grey);
        EXPECT_TRUE(image);
        auto made = windows::create({.id = "quillory",
                                     .title = "Quillory",
                                     .tooltip = "Quillory",
                                     .image = std::move(*image),
                                     .menu = {{1, "Open Quillory"}},
                                     .handlers = {.on_gone =
                                                      [this](const std::string&) {
                                                          unavailable = true;
                                                          ++gone;
                                                      },
                                                  .on_back = [this] { ++back; }}},
                                    std::move(with));
        EXPECT_TRUE(made) << "a missing taskbar is waited for, not a failure";
        return made ? std::move(*made) : nullptr;
    }
};

// The main thread's message loop, as the window runs it, until `done`.
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");

// Started before the taskbar (at sign-in): the icon is added as soon as the
// taskbar takes it, at a retry, keeping what was set meanwhile.
TEST(WindowsTrayWaits, ForATaskbarThatComesLate) {
    Taskbar taskbar{.refusals = 3};
    auto icon = taskbar.create(taskbar.shell(std::chrono::milliseconds(30), std::chrono::seconds(60)));
    ASSERT_TRUE(icon);
    const std::size_t modifies = taskbar.count(NIM_MODIFY);
    EXPECT_TRUE(icon->set_tooltip("Quillory: Listening"));  // kept for the add
    EXPECT_EQ(taskbar.count(NIM_MODIFY), modifies);
    ASSERT_TRUE(pump_until([&] { return taskbar.count(NIM_SETVERSION) == 1; }));
    EXPECT_EQ(taskbar.count(NIM_ADD), 4u);
    EXPECT_FALSE(taskbar.unavailable);
    // Added: no more tries.
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(taskbar.count(NIM_ADD), 4u);
}

// An add that timed out while the taskbar started may have been carried
// out: the icon is then taken as there rather than waited for in vain.
TEST(WindowsTrayWaits, AnAddThatTimedOutButWasCarriedOut) {
    Taskbar taskbar{.refusals = 1, .late_adds = true};
    auto icon = taskbar.create(taskbar.shell(std::chrono::hours(1), std::chrono::hours(2)));
    ASSERT_TRUE(icon);
    EXPECT_EQ(taskbar.count(NIM_ADD), 1u);
    EXPECT_EQ(taskbar.count(NIM_SETVERSION), 1u);
    EXPECT_TRUE(icon->set_tooltip("Quillory: Listening"));
    icon.reset();
    EXPECT_EQ(taskbar.count(NIM_DELETE), 1u);
    EXPECT_FALSE(taskbar.unavailable);
}

// The taskbar's own announcement adds the icon at once, and after an
// Explorer restart adds it again; the hidden window lets it through.
TEST(WindowsTrayWaits, TaskbarCreatedAddsTheIcon) {
    Taskbar taskbar{.refusals = 1};
    auto icon = taskbar.create(taskbar.shell(std::chrono::hours(1), std::chrono::hours(2)));
    ASSERT_TRUE(icon);
    EXPECT_EQ(taskbar.count(NIM_ADD), 1u);
    HWND window = hidden_window();
    ASSERT_NE(window, nullptr);
    SendMessageW(window, taskbar_created, 0, 0);
    EXPECT_EQ(taskbar.count(NIM_ADD), 2u);
    EXPECT_EQ(taskbar.count(NIM_SETVERSION), 1u);
    taskbar.has_icon = false;  // Explorer restarted, without our icon
    SendMessageW(window, taskbar_created, 0, 0);
    EXPECT_EQ(taskbar.count(NIM_ADD), 3u);
    EXPECT_EQ(taskbar.count(NIM_SETVERSION), 2u);
    icon.reset();
    EXPECT_EQ(taskbar.count(NIM_DELETE), 1u);
}

// A taskbar that doesn't come: after the wait the window is told, once,
// and the icon stops trying on its own; the taskbar's "TaskbarCreated" still
// adds it, however late, and the window is told that too.
TEST(WindowsTrayWaits, GivesUpWaitingButTakesATaskbarThatComesLater) {
    Taskbar taskbar{.refusals = 1000000};
    auto icon = taskbar.create(taskbar.shell(std::chrono::milliseconds(20), std::chrono::milliseconds(300)));
    ASSERT_TRUE(icon);
    ASSERT_TRUE(pump_until([&] { return taskbar.unavailable; }));
    const std::size_t tries = taskbar.count(NIM_ADD);
    EXPECT_GE(tries, 2u);
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(taskbar.count(NIM_ADD), tries);
    EXPECT_TRUE(icon->set_tooltip("Quillory: Waiting for a device"));  // without an icon: kept, not refused

    // A taskbar that comes but doesn't take the icon yet: tried again, and
    // given up on again without telling the window twice.
    HWND window = hidden_window();
    SendMessageW(window, taskbar_created, 0, 0);
    EXPECT_EQ(taskbar.count(NIM_ADD), tries + 1);
    pump_until([] { return false; }, std::chrono::milliseconds(600));
    EXPECT_EQ(taskbar.gone, 1);

    taskbar.refusals = 0;
    SendMessageW(window, taskbar_created, 0, 0);
    EXPECT_TRUE(taskbar.has_icon);
    EXPECT_EQ(taskbar.count(NIM_SETVERSION), 1u);
    EXPECT_EQ(taskbar.back, 1);
    EXPECT_EQ(taskbar.gone, 1);
    EXPECT_TRUE(IsWindow(window));
    icon.reset();
    EXPECT_EQ(taskbar.count(NIM_DELETE), 1u);
}

}  // namespace
}  // namespace quillory::tray
