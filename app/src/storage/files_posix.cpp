#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "quillory/core/secret.hpp"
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

std::string_view kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "something else";
}

// The checks on the open file, before anything is read from it; its size.
Result<std::size_t> check_open_file(int fd, const ReadRules& rules) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(detail::not_regular(kind_of(st.st_mode)));
    if (rules.private_key) {
        if (st.st_uid != geteuid()) return fail("owned by another user");
        if ((st.st_mode & 077) != 0) {
            return fail(fmt::format("permissions {:04o} are too open; it must be readable by you only", st.st_mode & 07777));
        }
    }
    if (static_cast<std::uintmax_t>(st.st_size) > rules.max_size) return fail(detail::too_large(rules));
    // Only the open had to be kept from waiting.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(Error::from_errno(errno));
    return static_cast<std::size_t>(st.st_size);
}

// Reads to the end of the file, but never more than one byte beyond the
// bound: a file may grow after it was measured, or report no size at all.
Result<std::vector<std::uint8_t>> read_bounded(int fd, std::size_t measured, const ReadRules& rules) {
    // Sized once for the file as measured, so a key is not copied around while it is read.
    std::vector<std::uint8_t> bytes(std::min(measured, rules.max_size) + 1);
    std::size_t done = 0;
    auto refuse = [&](Error error) {
        secure_wipe(bytes.data(), bytes.size());
        return fail(std::move(error));
    };
    for (;;) {
        if (done == bytes.size()) {
            if (done > rules.max_size) return refuse(detail::too_large(rules));
            bytes.resize(std::min(bytes.size() * 2, rules.max_size + 1));
        }
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(Error::from_errno(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> read_regular_file(const std::filesystem::path& path,
                                                                   const ReadRules& rules) {
    const std::string reading = fmt::format("reading {}", path.string());
    // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (rules.private_key ? O_NOFOLLOW : 0)));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT) return std::nullopt;
        if (err == ELOOP && rules.private_key) return fail(detail::not_regular("a symbolic link").context(reading));
        return fail_errno(err, reading);
    }
    auto measured = check_open_file(fd.get(), rules);
    if (!measured) return fail(std::move(measured.error()).context(reading));
    auto bytes = read_bounded(fd.get(), *measured, rules);
    if (!bytes) return fail(std::move(bytes.error()).context(reading));
    return std::move(*bytes);
}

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
