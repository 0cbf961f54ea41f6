#include "log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quillory::logging::detail {

namespace {

// POSIX lets a file be renamed or removed while open, and names are bytes.
class PosixLogFile final : public LogFile {
public:
    explicit PosixLogFile(int fd) : fd_(fd) {}
    ~PosixLogFile() override { ::close(fd_); }
    PosixLogFile(const PosixLogFile&) = delete;
    PosixLogFile& operator=(const PosixLogFile&) = delete;

    void write(std::string_view line) override {
        while (!line.empty()) {
            const auto n = ::write(fd_, line.data(), line.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            line.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<LogFile> LogFile::create(const std::filesystem::path& path) {
    // Readable by this user only, from its first byte: the log holds ports,
    // session ids and, at debug, pen positions. (On Windows the file takes
    // the private access list of the user's folder.)
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    ::fchmod(fd, 0600);  // an existing file keeps its mode otherwise
    return std::make_unique<PosixLogFile>(fd);
}

bool move_aside(const std::filesystem::path& path, const std::filesystem::path& old_path) {
    // A log of an older version may be readable by others: not once it is kept.
    if (::chmod(path.c_str(), 0600) != 0 && errno == ENOENT) return false;
    return std::rename(path.c_str(), old_path.c_str()) == 0;
}

}  // namespace quillory::logging::detail
