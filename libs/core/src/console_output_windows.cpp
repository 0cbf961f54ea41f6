#include "quillory/core/console_output.hpp"

#include <windows.h>

#include <io.h>

#include <mutex>
#include <string>
#include <string_view>

#include "console_output_lock.hpp"
#include "quillory/core/win32.hpp"

namespace quillory::console_output {

namespace {

// The console behind the stream, or null when it is a file, a pipe or nothing.
HANDLE console_of(std::FILE* stream) {
    const int fd = _fileno(stream);
    if (fd < 0) return nullptr;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) return nullptr;
    return handle;
}

bool write_console(HANDLE console, std::string_view text) {
    const std::wstring wide = win32::wide(text);
    std::size_t done = 0;
    while (done < wide.size()) {
        // The console takes a bounded amount per call.
        const auto chunk =
            static_cast<DWORD>(detail::chunk_units(std::wstring_view(wide).substr(done), detail::console_chunk));
        DWORD written = 0;
        if (!WriteConsoleW(console, wide.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

}  // namespace

bool write(std::FILE* stream, std::string_view text) {
    HANDLE console = console_of(stream);
    std::lock_guard lock(detail::lock_for(stream, console != nullptr));
    if (console) {
        // What the C runtime still holds goes first.
        std::fflush(stream);
        return write_console(console, text);
    }
    const bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && written;
}

bool is_terminal(std::FILE* stream) { return console_of(stream) != nullptr; }

bool shows_escapes(std::FILE* stream) {
    HANDLE console = console_of(stream);
    DWORD mode = 0;
    if (console == nullptr || !GetConsoleMode(console, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    // Refused by consoles older than Windows 10's: the escapes would show as text.
    return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
}

}  // namespace quillory::console_output
