#pragma once
// The one writer of the program's standard output and standard error.
//
// The text console's lines and the log's lines come from different threads:
// each text goes out whole, and while the streams show on a screen (a
// terminal, a console) under one lock shared by both, so the two never
// interleave within a line. A file or a pipe has a lock of its own, so one
// that nobody drains holds up nothing else. On Windows a stream that is a console
// gets the text as UTF-16 (WriteConsoleW): the console shows text in its own
// code page, not the program's, and UTF-8 bytes written through the C
// runtime come out as mojibake ("é" as "Ã©", the QR code's blocks as
// "â–€"). A file or a pipe gets the UTF-8 bytes as they are.
//
//   console_output::write(stdout, "Type `help` for commands.\n");

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace quillory::console_output {

// Writes all of `text` and flushes; false when the stream can't take it (a
// closed pipe, a full disk).
bool write(std::FILE* stream, std::string_view text);

// Whether a person reads the stream: a terminal or a console.
bool is_terminal(std::FILE* stream);

// Whether the stream shows ANSI colour escapes: a terminal, or a console
// that accepts them (Windows: virtual-terminal processing, switched on here).
bool shows_escapes(std::FILE* stream);

// Sends std::cout and std::cerr through `write`, a line at a time (std::cerr
// at every flush, which is every output), for the rest of the process.
void route_iostreams();

namespace detail {

// The most UTF-16 units one console write takes.
inline constexpr std::size_t console_chunk = 8192;

// How many units of UTF-16 `text` the next console write takes: at most
// `limit`, but never the first half of a surrogate pair without the second,
// which the console would show (and the next write's first unit) as U+FFFD.
template <typename Unit>
constexpr std::size_t chunk_units(std::basic_string_view<Unit> text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    const auto last = static_cast<char32_t>(text[limit - 1]);
    const bool high_surrogate = last >= 0xD800 && last <= 0xDBFF;
    return high_surrogate && limit > 1 ? limit - 1 : limit;
}

}  // namespace detail

}  // namespace quillory::console_output
