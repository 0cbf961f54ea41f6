// The Open dialog on Windows, driven the way a user would: its title and
// filter as shown, Cancel, and a typed file name.

#include <windows.h>

#include <commctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gui/file_dialog.hpp"
#include "quillory/core/win32.hpp"
#include "test_files.hpp"

namespace quillory::file_dialog {
namespace {

const Request request{
    .title = "Choose adb.exe (in Android's platform-tools folder)",
    .filter_name = "adb",
    .pattern = "adb.exe",
};

struct Child {
    HWND window;
    std::wstring cls;
    std::wstring text;
    int id;
};

std::vector<Child> children(HWND parent) {
    std::vector<Child> out;
    EnumChildWindows(
        parent,
        [](HWND w, LPARAM p) -> BOOL {
            wchar_t cls[64] = {}, text[256] = {};
            GetClassNameW(w, cls, 64);
            GetWindowTextW(w, text, 256);
            reinterpret_cast<std::vector<Child>*>(p)->push_back({w, cls, text, GetDlgCtrlID(w)});
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

// The dialog once it shows, by its title; none after 30 s.
HWND await_dialog() {
    const std::wstring title = win32::wide(request.title);
    for (int i = 0; i < 3000; ++i) {
        if (HWND w = FindWindowW(nullptr, title.c_str()); w && IsWindowVisible(w)) return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

HWND child(HWND dialog, std::wstring_view cls) {
    for (const Child& c : children(dialog)) {
        if (c.cls == cls && IsWindowVisible(c.window)) return c.window;
    }
    return nullptr;
}

std::vector<std::wstring> listed(HWND list) {
    std::vector<std::wstring> names;
    const auto count = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        wchar_t text[260] = {};
        LVITEMW item{};
        item.iSubItem = 0;
        item.pszText = text;
        item.cchTextMax = 260;
        SendMessageW(list, LVM_GETITEMTEXTW, i, reinterpret_cast<LPARAM>(&item));
        names.emplace_back(text);
    }
    return names;
}

// Types into the file name box and presses Open.
void enter(HWND dialog, const std::filesystem::path& path) {
    SetWindowTextW(child(dialog, L"Edit"), path.c_str());
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
}

TEST(WindowsOpenDialog, CancelGivesCancelled) {
    auto outcome = std::async(std::launch::async, [] { return choose_file(request); });
    HWND dialog = await_dialog();  // found by its title
    ASSERT_NE(dialog, nullptr);
    wchar_t filter[64] = {};
    GetWindowTextW(child(dialog, L"ComboBox"), filter, 64);
    EXPECT_EQ(std::wstring(filter), L"adb");
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    const Outcome result = outcome.get();
    EXPECT_TRUE(std::holds_alternative<Cancelled>(result));
}

// The folder shows only adb.exe of its files, and the typed name comes back
// as the file's full path.
TEST(WindowsOpenDialog, ShowsOnlyAdbAndGivesThePickedPath) {
    test::TempDir folder;
    for (const char* name : {"adb.exe", "fastboot.exe", "readme.txt"}) std::ofstream(folder / name) << "x";
    auto outcome = std::async(std::launch::async, [] { return choose_file(request); });
    HWND dialog = await_dialog();
    ASSERT_NE(dialog, nullptr);
    enter(dialog, folder.path());  // a folder's name opens that folder
    std::vector<std::wstring> names;
    for (int i = 0; i < 1000 && names != std::vector<std::wstring>{L"adb.exe"}; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        names = listed(child(dialog, L"SysListView32"));
    }
    EXPECT_EQ(names, std::vector<std::wstring>{L"adb.exe"});
    enter(dialog, folder / "adb.exe");
    const Outcome result = outcome.get();
    const auto* picked = std::get_if<Picked>(&result);
    ASSERT_NE(picked, nullptr);
    EXPECT_TRUE(std::filesystem::equivalent(picked->path, folder / "adb.exe")) << picked->path;
    EXPECT_TRUE(picked->path.is_absolute());
}

}  // namespace
}  // namespace quillory::file_dialog
