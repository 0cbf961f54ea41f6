// Text through the console writer into a real console screen buffer, read
// back from its cells: long text goes out in several writes, and a character
// beyond the Basic Multilingual Plane at the edge between two arrives whole.
// Wine's console keeps a half pair written alone as it is, so where the
// writer cuts is checked on its own as well (console_chunk_test.cpp).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "quillory/core/console_output.hpp"

namespace quillory::console_output {
namespace {

// A console of the process's own (the tests run with their output in a file,
// and the console Wine gives such a program takes no screen buffers): the
// standard handles stay where they were. It stays until the process ends:
// under Wine, letting it go ends the process.
void own_console() {
    constexpr DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE saved[3] = {};
    for (int i = 0; i < 3; ++i) saved[i] = GetStdHandle(kinds[i]);
    FreeConsole();
    AllocConsole();
    for (int i = 0; i < 3; ++i) SetStdHandle(kinds[i], saved[i]);
}

TEST(ConsoleOutputWindows, APairAtTheChunkEdgeReachesTheConsoleWhole) {
    own_console();
    const HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                    nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    ASSERT_NE(screen, INVALID_HANDLE_VALUE) << GetLastError();
    // Room for all of the text without scrolling: 100 rows of 128 cells.
    ASSERT_TRUE(SetConsoleScreenBufferSize(screen, COORD{128, 100})) << GetLastError();

    // The stream owns a duplicate, so that the buffer outlives its closing.
    HANDLE for_stream = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), screen, GetCurrentProcess(), &for_stream, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(for_stream), _O_WRONLY | _O_BINARY);
    ASSERT_GE(fd, 0);
    std::FILE* stream = _fdopen(fd, "wb");
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(is_terminal(stream));

    const std::size_t before = detail::console_chunk - 1;  // the pair's first half is the chunk's last unit
    const std::string pen = "\xf0\x9f\x96\x8a";            // U+1F58A
    EXPECT_TRUE(write(stream, std::string(before, 'a') + pen + "b"));
    std::fclose(stream);

    std::wstring cells(before + 3, L'\0');
    DWORD read = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, cells.data(), static_cast<DWORD>(cells.size()), COORD{0, 0}, &read))
        << GetLastError();
    ASSERT_EQ(read, cells.size());
    EXPECT_EQ(cells.substr(0, before), std::wstring(before, L'a'));
    EXPECT_EQ(cells.substr(before), L"\U0001F58Ab");
    CloseHandle(screen);
}

}  // namespace
}  // namespace quillory::console_output
