// Presses the close button of the visible top-level window with the given
// (ASCII) title, as the title bar does: it posts the window's close command,
// WM_SYSCOMMAND with SC_CLOSE. Exit status 0 once posted, 1 when no such
// window is shown, 2 for a wrong call.

#include <windows.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::wstring title(argv[1], argv[1] + std::strlen(argv[1]));
    for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, nullptr, title.c_str())) != nullptr;) {
        if (IsWindowVisible(window)) return PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0) ? 0 : 1;
    }
    return 1;
}
