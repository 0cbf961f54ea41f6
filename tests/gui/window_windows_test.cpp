// The window as the Windows build draws it under Wine (OpenGL through Mesa,
// an Xvfb of the test's own) with the real tray icon in Wine's notification
// area. Screenshots land in the build folder's gui-screenshots.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gui/pages.hpp"
#include "harness.hpp"  // before <windows.h>: Asio's Winsock comes first
#include "startup/cli.hpp"

#include <windows.h>

namespace quillory::test {
namespace {

using gui::Page;

status::ServiceStatus waiting() {
    status::ServiceStatus s;
    s.pc_name = "Studio PC";
    s.port = 47100;
    s.listening = true;
    return s;
}

TEST_F(Window, EveryPageDrawsInsideTheWindowWithTheWindowsFonts) {
    ASSERT_NO_FATAL_FAILURE(open({.status = waiting()}));
    for (ImVec2 size : {initial_size, smallest_size}) {
        h->resize(size);
        for (Page page : {Page::Home, Page::Pair, Page::Devices, Page::Usb, Page::Settings, Page::Help}) {
            h->app().page = page;
            const std::string name = fmt::format("windows-page-{}-{}x{}", gui::page_name(page), size.x, size.y);
            const Screenshot shot = h->screenshot(name);
            EXPECT_EQ(shot.image.width, static_cast<std::uint32_t>(gui::pt(size.x))) << name;
            EXPECT_EQ(h->look_at_page(name), std::vector<std::string>{});
            expect_readable(*h, name);
        }
    }
}

// The icon's hidden window hears the menu's choice: the close button hides
// the window, "Quit" ends it.
TEST_F(Window, RealTrayIconKeepsTheProgramUntilQuit) {
    ASSERT_NO_FATAL_FAILURE(open({.status = waiting()}));
    ASSERT_TRUE(h->app().tray_state) << "Wine's notification area took no icon";
    h->frame();
    h->context().send(gui::ViewportCommand::Close);
    h->frame(2);
    EXPECT_TRUE(h->running());
    EXPECT_FALSE(h->visible());
    HWND icon_window = FindWindowW(L"QuilloryTrayIcon", nullptr);
    ASSERT_NE(icon_window, nullptr);
    PostMessageW(icon_window, WM_COMMAND, MAKEWPARAM(tray::open_item, 0), 0);
    h->frame(3);
    EXPECT_TRUE(h->visible());
    PostMessageW(icon_window, WM_COMMAND, MAKEWPARAM(tray::quit_item, 0), 0);
    h->frame(3);
    EXPECT_FALSE(h->running());
}

}  // namespace
}  // namespace quillory::test
