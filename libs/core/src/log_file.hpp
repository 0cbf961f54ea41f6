#pragma once
// The log file's output, one half per system. Each event is one write
// through a lock, with no buffering of its own, and the file stays
// renameable and deletable while open: a later start moves it aside to
// "quillory.old.log" while this one may still be writing.

#include <filesystem>
#include <memory>

#include <spdlog/sinks/sink.h>

namespace quillory::logging::detail {

// Creates or empties the file; nullptr when it can't be opened.
std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& path);

}  // namespace quillory::logging::detail
