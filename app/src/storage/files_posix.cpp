#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "quillory/core/unique_fd.hpp"
#include "storage/files.hpp"

namespace quillory::files {

namespace {

// Writes all of `bytes` to the open file, flushes it to disk and closes it.
Result<void> write_and_close(UniqueFd fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& shown) {
    const std::string writing = fmt::format("writing {}", shown.string());
    if (auto ok = write_all(fd.get(), bytes); !ok) return fail(std::move(ok.error()).context(writing));
    if (fsync(fd.get()) != 0) return fail_errno(errno, writing);
    if (close(fd.release()) != 0) return fail_errno(errno, writing);
    return {};
}

// Makes a rename in the folder of `path` durable.
void sync_folder_of(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path();
    UniqueFd dir(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) fsync(dir.get());
}

// Renames `from` to `to` unless `to` exists. File systems without the
// no-replace rename get a hard link and an unlink, which also never replaces.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

}  // namespace

Result<void> detail::write_then_rename(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes) {
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail_errno(errno, fmt::format("writing {}", tmp.string()));
    // A full disk or a refused rename leaves nothing behind.
    if (auto ok = write_and_close(std::move(fd), bytes, tmp); !ok) {
        unlink(tmp.c_str());
        return ok;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(tmp.c_str());
        return fail_errno(err, fmt::format("replacing {}", path.string()));
    }
    sync_folder_of(path);
    return {};
}

Result<void> create_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    if (auto ok = detail::create_folder_of(path); !ok) {
        return fail(std::move(ok.error()).context(fmt::format("creating {}", path.string())));
    }
    // A name of its own, so two processes creating the file at once never write into one temporary file.
    std::string tmp = path.string() + ".XXXXXX";
    UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
    if (!fd) return fail_errno(errno, fmt::format("creating {}", path.string()));
    if (auto ok = write_and_close(std::move(fd), bytes, tmp); !ok) {
        unlink(tmp.c_str());
        return ok;
    }
    if (const int err = rename_no_replace(tmp, path); err != 0) {
        unlink(tmp.c_str());
        return fail_errno(err, fmt::format("creating {}", path.string()));
    }
    sync_folder_of(path);
    return {};
}

}  // namespace quillory::files
