// Ending adb processes through the process table (/proc) and pidfd signals.
#include "integration/platform_tools.hpp"
#include "quillory/core/process.hpp"
#include "quillory/core/unique_fd.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <memory>
#include <optional>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quillory::platform_tools {

namespace fs = std::filesystem;

namespace {

constexpr int exit_wait_ms = 5000;

std::optional<pid_t> parse_pid(const char* name) {
    const std::string_view s(name);
    pid_t pid = 0;
    const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), pid);
    if (err != std::errc() || end != s.data() + s.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The folder of a process's executable, canonical; nullopt when it can't
// be read (gone, another user's, a kernel thread) or is not an adb.
std::optional<fs::path> adb_folder(pid_t pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec || exe.filename() != adb_name) return std::nullopt;
    const fs::path folder = fs::canonical(exe.parent_path(), ec);
    if (ec) return std::nullopt;
    return folder;
}

// Kills the process behind `pidfd` and waits until it has ended.
bool kill_and_wait(const UniqueFd& pidfd) {
    if (!process::kill_process(pidfd)) return false;
    pollfd p{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
    for (;;) {
        const int r = ::poll(&p, 1, exit_wait_ms);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

}  // namespace

Result<std::size_t> end_adb_processes(const fs::path& folder) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(folder, ec);
    if (ec) return std::size_t{0};

    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
    if (!proc) return fail_errno(errno, "listing processes");
    std::vector<pid_t> candidates;
    while (const dirent* d = ::readdir(proc.get())) {
        if (auto pid = parse_pid(d->d_name); pid && *pid != ::getpid()) candidates.push_back(*pid);
    }
    proc.reset();

    std::size_t ended = 0;
    for (pid_t pid : candidates) {
        if (adb_folder(pid) != wanted) continue;
        // Hold the process by a pidfd, then look again, so a reused id
        // can't make us end some other program.
        UniqueFd pidfd = process::open_process(pid);
        if (!pidfd || adb_folder(pid) != wanted) continue;
        if (!kill_and_wait(pidfd)) return fail(fmt::format("couldn't end adb (process {})", pid));
        ++ended;
    }
    return ended;
}

}  // namespace quillory::platform_tools
