// A window program starts with no usable standard input unless its caller
// redirected it (or, under Wine, handed down its own). Attaching to the
// parent's console does not reach the C runtime's descriptors, which were
// settled at start: without a handle, descriptor 0 is opened anew on the
// console's input ("CONIN$") and put back in its place, where the text
// console reads.
#include <windows.h>

#include <io.h>

#include <cstdio>

#include "startup/console_streams.hpp"

namespace quillory::console_streams {

namespace {

bool usable(int fd) {
    const intptr_t handle = _get_osfhandle(fd);
    // -2 is the C runtime's mark for "no console was there at start".
    return handle != -1 && handle != -2 && handle != 0;
}

// Opening the console's input works only while one is attached.
bool console_attached() {
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return false;
    CloseHandle(input);
    return true;
}

}  // namespace

void bind_input_to_console() {
    if (usable(0) || !console_attached()) return;
    if (_wfreopen(L"CONIN$", L"r", stdin) == nullptr) return;
    const int opened = _fileno(stdin);
    if (opened != 0 && opened >= 0) _dup2(opened, 0);
}

}  // namespace quillory::console_streams
