#include "log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>

namespace quillory::logging::detail {

// POSIX lets a file be renamed or removed while open, and names are bytes.
std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& path) {
    // Readable by this user only, from its first byte: the log holds ports,
    // session ids and, at debug, pen positions. (On Windows the file takes
    // the private access list of the user's folder.)
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    try {
        return std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), true);
    } catch (const spdlog::spdlog_ex&) {
        return nullptr;
    }
}

}  // namespace quillory::logging::detail
