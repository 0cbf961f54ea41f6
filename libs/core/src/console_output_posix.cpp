/*
 * Writes text to a standard stream under the lock lock_for picks, and tells whether a terminal is
 * behind the stream.
 */
#include "quillory/core/console_output.hpp"

#include <unistd.h>

#include <mutex>

#include "console_output_lock.hpp"

namespace quillory::console_output {

bool write(std::FILE* stream, std::string_view text) {
    std::lock_guard lock(detail::lock_for(stream, is_terminal(stream)));
    const bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    // Flushed while the lock is held, so the text is out before another writer starts.
    return std::fflush(stream) == 0 && written;
}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

bool shows_escapes(std::FILE* stream) { return is_terminal(stream); }

}  // namespace quillory::console_output
