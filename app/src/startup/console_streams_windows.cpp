// A window program starts with no usable standard handles unless its caller
// redirected them (or, under Wine, handed down its own). Attaching to the
// parent's console does not reach the C runtime's descriptors, which were
// settled at start: each one that has no handle yet is opened anew on the
// console ("CONIN$", "CONOUT$") and put back in its usual place, so that
// stdio, iostreams and descriptor 0 all reach the console. A redirected
// stream keeps its pipe or file, so `quillory paths > file` still works.
#include <windows.h>

#include <fcntl.h>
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

void bind(int fd, std::FILE* stream, const wchar_t* device, const wchar_t* mode) {
    if (usable(fd)) return;
    if (_wfreopen(device, mode, stream) == nullptr) return;
    const int opened = _fileno(stream);
    if (opened != fd && opened >= 0) _dup2(opened, fd);
    if (stream != stdin) std::setvbuf(stream, nullptr, stream == stderr ? _IONBF : _IOLBF, BUFSIZ);
}

// Opening the console's screen buffer works only while one is attached.
bool console_attached() {
    const HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    CloseHandle(out);
    return true;
}

}  // namespace

void bind_to_console() {
    if (!console_attached()) return;  // the output goes nowhere, as without a console
    bind(0, stdin, L"CONIN$", L"r");
    bind(1, stdout, L"CONOUT$", L"w");
    bind(2, stderr, L"CONOUT$", L"w");
}

}  // namespace quillory::console_streams
