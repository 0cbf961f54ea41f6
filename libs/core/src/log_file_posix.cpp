#include "log_file.hpp"

#include <spdlog/sinks/basic_file_sink.h>

namespace quillory::logging::detail {

// POSIX lets a file be renamed or removed while open, and names are bytes.
std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& path) {
    try {
        return std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), true);
    } catch (const spdlog::spdlog_ex&) {
        return nullptr;
    }
}

}  // namespace quillory::logging::detail
