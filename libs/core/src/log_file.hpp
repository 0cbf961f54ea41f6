#pragma once
// The log file's output. Each event is one write through a lock, with no
// buffering of its own, and the file stays renameable and deletable while
// open: a later start moves it aside to "quillory.old.log" while this one
// may still be writing. Past its size limit the file moves aside itself and
// a new one starts, so that nothing a peer makes the program log can fill
// the disk. The system's part is the open file and the move.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/sinks/sink.h>

namespace quillory::logging::detail {

// The file output: creates or empties `path`; nullptr when it can't be opened.
std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& path,
                                                   const std::filesystem::path& old_path, std::uintmax_t size_limit);

// Moves `path` to `old_path`, replacing it, and leaves it readable by this
// user only. False when there was nothing to move or the move failed.
bool move_aside(const std::filesystem::path& path, const std::filesystem::path& old_path);

// An open log file, one half per system.
class LogFile {
public:
    // Creates or empties the file, readable by this user only; nullptr when
    // it can't be opened.
    static std::unique_ptr<LogFile> create(const std::filesystem::path& path);
    virtual ~LogFile() = default;
    // One line in one write; a failed write loses the line (logging has
    // nowhere to report it).
    virtual void write(std::string_view line) = 0;
};

}  // namespace quillory::logging::detail
