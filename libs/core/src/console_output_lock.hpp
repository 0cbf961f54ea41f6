#pragma once
// Which lock a write to a standard stream takes.

#include <cstdio>
#include <mutex>

namespace quillory::console_output::detail {

// Text for a person (a terminal, a console) shares one lock whatever the
// stream: both streams show on one screen. Files and pipes keep a lock each,
// so a pipe nobody drains holds up no log line.
inline std::mutex& lock_for(std::FILE* stream, bool for_a_person) {
    static std::mutex screen, out, err, other;
    if (for_a_person) return screen;
    return stream == stdout ? out : stream == stderr ? err : other;
}

}  // namespace quillory::console_output::detail
