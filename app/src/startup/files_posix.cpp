/*
 * The POSIX steps of a replacement: the bytes reach disk in the temporary before rename swaps it
 * in, so the target is never seen half-written.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "quillory/core/unique_fd.hpp"
#include "startup/files.hpp"

namespace quillory::files {

Result<void> detail::write_then_rename(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes) {
    // O_NOFOLLOW refuses a temporary that is a symbolic link, and O_TRUNC drops leftovers of an
    // earlier attempt.
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    const std::string writing = fmt::format("writing {}", tmp.string());
    if (!fd) return fail_errno(errno, writing);
    if (auto ok = write_all(fd.get(), bytes); !ok) return fail(std::move(ok.error()).context(writing));
    if (fsync(fd.get()) != 0) return fail_errno(errno, writing);
    // release hands the descriptor to close, so close's error is reported and the descriptor is
    // not closed twice.
    if (close(fd.release()) != 0) return fail_errno(errno, writing);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail_errno(errno, fmt::format("replacing {}", path.string()));
    // Make the rename itself durable.
    const std::filesystem::path folder = path.parent_path();
    UniqueFd dir(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) fsync(dir.get());
    return {};
}

}  // namespace quillory::files
