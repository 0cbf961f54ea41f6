/*
 * Spawns and tracks child processes on POSIX systems with posix_spawn, and lists, inspects and
 * kills other processes through /proc and pidfds. Child::spawn sets up file actions and signal
 * attributes, then records the pid and, where the kernel allows, a pidfd; kill, reap and
 * exit_handle use that pidfd first and fall back on the pid. run spawns a child and polls its
 * output pipes together with a duplicate of the pidfd until the child ends or the time limit
 * passes, keeping at most max_capture bytes of each stream. Process wraps a pidfd opened for an
 * existing id, so its kill and wait_for need kernel pidfd support.
 */
#include "quillory/core/process.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

// The C library's list of "NAME=value" strings for this process; child_environment copies the
// child's environment from it.
extern char** environ;

namespace quillory::process {

void Handle::reset(Native native) {
    // A negative value means no descriptor, so only a non-negative one is closed before the new
    // one is taken.
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = native;
}

namespace {

// Both system calls are newer than some C libraries' wrappers.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// The null siginfo and zero flags send a plain signal, as kill() would; on failure it returns -1
// with errno set.
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// At most one of code and signal is filled: the exit code for a normal exit, or the signal number
// for a death by signal.
ExitStatus decode(int wstatus) {
    ExitStatus s;
    if (WIFEXITED(wstatus)) {
        s.code = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        s.signal = WTERMSIG(wstatus);
    }
    return s;
}

// The environment for the child: ours, with the command's variables set on top.
std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        // An entry without '=' gives npos, so the whole entry counts as the name.
        const auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Exact, case-sensitive match: with PATH=/usr/bin here and {PATH, /opt/bin} in
        // command.env, only PATH=/opt/bin reaches the child.
        for (const auto& [key, value] : command.env) replaced = replaced || key == name;
        if (!replaced) env.emplace_back(entry);
    }
    // Appended in command.env order, so a name set twice there appears twice.
    for (const auto& [key, value] : command.env) env.push_back(key + "=" + value);
    return env;
}

// Holds both objects so that every early return from spawn destroys them.
struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnActions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Makes a pipe for one output stream; `parent` gets the read end.
Result<> wire_output(SpawnActions& sa, Stdio how, int target, Handle& parent, Handle& child_end) {
    switch (how) {
        // No action: the child keeps descriptor target as this process has it.
        case Stdio::Inherit:
            return {};
        case Stdio::Null:
            if (int rc = posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", O_WRONLY, 0)) return fail_errno(rc, "preparing the child's output");
            return {};
        case Stdio::Pipe: {
            int fds[2];
            // O_CLOEXEC keeps both ends out of other children spawned meanwhile; the dup2 action
            // gives this child a copy at target, and that copy is not close-on-exec.
            if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno, "creating a pipe");
            parent = Handle(fds[0]);
            // The caller's write end closes when spawn returns, so afterwards only the child and
            // whatever it passes the pipe to hold it, and reads see end-of-file once they close
            // it.
            child_end = Handle(fds[1]);
            if (int rc = posix_spawn_file_actions_adddup2(&sa.actions, fds[1], target)) return fail_errno(rc, "preparing the child's output");
            return {};
        }
    }
    return {};
}

}  // namespace

Result<Child> Child::spawn(const Command& command) {
    SpawnActions sa;
    Child child;
    Handle out_child, err_child;

    // Standard input is always the null device, so a child that reads input gets end-of-file at
    // once.
    if (int rc = posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0)) return fail_errno(rc, "preparing the child's input");
    if (auto r = wire_output(sa, command.out, 1, child.stdout_, out_child); !r) return fail(std::move(r.error()));
    if (auto r = wire_output(sa, command.err, 2, child.stderr_, err_child); !r) return fail(std::move(r.error()));
    // Nothing of ours beyond the three standard streams reaches the child,
    // whatever a library forgot to mark close-on-exec.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3)) return fail_errno(rc, "preparing the child");
    if (command.cwd) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&sa.actions, command.cwd->c_str())) return fail_errno(rc, "preparing the child's folder");
    }

    // The child starts with default signal handling and nothing blocked,
    // whatever this process ignores (SIGPIPE in particular).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    // The mask and default-signal attributes take effect only with these flags set.
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawn does not search PATH, so the program must be a usable path; it also becomes
    // argv[0].
    const std::string program = command.program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto env = child_environment(command);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno.
    if (int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data())) {
        return fail(Error::from_errno(rc));
    }
    child.pid_ = pid;
    child.process_ = Handle(pidfd_open(pid));  // -1 on kernels without pidfds: kill() and waitpid() still work
    return child;
}

// A duplicate the caller owns and can poll, unaffected when reap closes process_.
Result<Handle> Child::exit_handle() const {
    if (!process_) return fail("the child has no pidfd");
    // Close-on-exec like every descriptor of ours.
    const int fd = ::fcntl(static_cast<int>(process_.get()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail_errno(errno, "duplicating the child's pidfd");
    return Handle(fd);
}

void Child::kill() {
    // pid_ is cleared once reaped, so an id that may now belong to another process is never
    // signalled.
    if (pid_ < 0) return;
    // The pidfd names this very process even if its id were reused.
    if (process_ && pidfd_send_signal(static_cast<int>(process_.get()), SIGKILL) == 0) return;
    if (process_ && errno == ESRCH) return;  // already ended, waiting to be reaped
    ::kill(pid_, SIGKILL);
}

Result<std::optional<ExitStatus>> Child::reap(bool block) {
    const int options = block ? 0 : WNOHANG;
    // The cached status lets later waits return the same result without calling waitpid again on a
    // reaped id.
    if (status_) return status_;
    if (pid_ < 0) return fail("waiting for a child that was never started");
    int wstatus = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &wstatus, options);
    } while (r < 0 && errno == EINTR);
    // Only a non-blocking wait on a running child gets 0: no status yet.
    if (r == 0) return std::optional<ExitStatus>{};
    if (r < 0) {
        const int err = errno;
        // Cleared after a failed waitpid too, so later kills and waits leave that id alone.
        pid_ = -1;
        return fail(Error::from_errno(err).context("waiting for a child process"));
    }
    pid_ = -1;
    process_.reset();
    status_ = decode(wstatus);
    return status_;
}

Result<Output> run(const Command& command, std::chrono::milliseconds limit, std::size_t max_capture) {
    auto spawned = Child::spawn(command);
    if (!spawned) return fail(std::move(spawned.error()));
    Child child = std::move(*spawned);
    Output output;

    struct Stream {
        Handle fd;
        std::string* text;
        int get() const { return static_cast<int>(fd.get()); }
    };
    // The take calls move out the read ends; for Inherit or Null these are empty Handles and the
    // stream is skipped.
    Stream streams[2] = {{child.take_stdout(), &output.out}, {child.take_stderr(), &output.err}};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Without one (no pidfds), the pipes' end stands in for the child's end.
    Handle exit = child.exit_handle().value_or(Handle());

    // Read both pipes while waiting, so that a child filling a pipe never
    // stalls; stop when it has ended and its pipes are drained or closed.
    for (;;) {
        // Rebuilt on each pass because closed streams drop out; stream_of maps a poll slot to its
        // stream, with -1 for the exit slot.
        pollfd fds[3];
        int n = 0;
        int stream_of[3] = {-1, -1, -1};
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd) {
                fds[n] = {streams[i].get(), POLLIN, 0};
                stream_of[n++] = i;
            }
        }
        const bool have_exit_fd = static_cast<bool>(exit);
        if (have_exit_fd) fds[n++] = {static_cast<int>(exit.get()), POLLIN, 0};

        // With an exit descriptor and an open pipe, poll reports the end; otherwise try_wait runs
        // each pass, and the loop breaks only once the child is reaped and both pipes are closed.
        if (!have_exit_fd || (!streams[0].fd && !streams[1].fd)) {
            // Without pidfds the pipes' end stands in for the child's end.
            auto ended = child.try_wait();
            if (!ended) return fail(std::move(ended.error()));
            if (*ended && !streams[0].fd && !streams[1].fd) break;
        }

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Killed and reaped before failing, so no child is left behind.
            child.kill();
            (void)child.wait();
            return fail(fmt::format("didn't finish within {} s", limit.count() / 1000.0));
        }
        // Without a pidfd, wake now and then to look at the child.
        const int timeout = static_cast<int>(std::min<long long>(left.count(), have_exit_fd ? left.count() : 50));
        const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno, "waiting for a child process");
        }
        for (int k = 0; k < n; ++k) {
            if (stream_of[k] < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Stream& s = streams[stream_of[k]];
            char buf[4096];
            const ssize_t got = ::read(s.get(), buf, sizeof buf);
            if (got > 0) {
                // Keeps only what fits under max_capture and discards the rest while still
                // reading, so the child never blocks; with max 10000, 9000 held and 4096 read, it
                // keeps 1000.
                const auto keep = std::min<std::size_t>(static_cast<std::size_t>(got), max_capture - std::min(max_capture, s.text->size()));
                s.text->append(buf, keep);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                s.fd.reset();
            }
        }
        // The exit descriptor is always the last slot.
        if (have_exit_fd && (fds[n - 1].revents & POLLIN)) {
            // Ended: take what is still in the pipes without waiting for
            // them to close (a grandchild may hold them open).
            for (auto& s : streams) {
                if (!s.fd) continue;
                ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK);
                char buf[4096];
                ssize_t got;
                // Bounded: a grandchild could go on writing for ever.
                for (int reads = 0; reads < 256 && (got = ::read(s.get(), buf, sizeof buf)) > 0; ++reads) {
                    const auto keep = std::min<std::size_t>(static_cast<std::size_t>(got), max_capture - std::min(max_capture, s.text->size()));
                    s.text->append(buf, keep);
                }
                s.fd.reset();
            }
            auto status = child.wait();
            if (!status) return fail(std::move(status.error()));
            output.status = *status;
            return output;
        }
    }
    // Reached only through the break, after try_wait has reaped the child, so this returns the
    // cached status.
    auto status = child.wait();
    if (!status) return fail(std::move(status.error()));
    output.status = *status;
    return output;
}

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    // Linux's link to this process's executable.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<Process> Process::open(int pid) {
    Handle pidfd(pidfd_open(pid));
    // No process with that id, no permission, or no pidfd support.
    if (!pidfd) return std::nullopt;
    return Process(pid, std::move(pidfd));
}

std::optional<std::filesystem::path> Process::executable() const {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid_), ec);
    if (ec) return std::nullopt;  // gone, another user's, or a kernel thread
    return exe;
}

bool Process::kill() const {
    // ESRCH means already ended, which counts as killed; errno is read only after a failed send.
    return pidfd_send_signal(static_cast<int>(handle_.get()), SIGKILL) == 0 || errno == ESRCH;
}

bool Process::wait_for(std::chrono::milliseconds limit) const {
    pollfd p{.fd = static_cast<int>(handle_.get()), .events = POLLIN, .revents = 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A pidfd becomes readable when its process ends; the time left is recomputed after each
        // EINTR and clamped at 0, which makes a single immediate check.
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (r > 0) return true;
        // 0 is a timeout; any other error also gives false.
        if (r == 0 || errno != EINTR) return false;
    }
}

Result<std::vector<int>> process_ids() {
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
    if (!proc) return fail_errno(errno, "listing processes");
    std::vector<int> ids;
    const int self = ::getpid();
    // /proc also lists entries such as "." and "self" that are not processes.
    while (const dirent* d = ::readdir(proc.get())) {
        const std::string_view name(d->d_name);
        int pid = 0;
        const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only names that are wholly a positive decimal number count, so "123abc" is rejected;
        // this process itself is left out.
        if (err == std::errc() && end == name.data() + name.size() && pid > 0 && pid != self) ids.push_back(pid);
    }
    return ids;
}

}  // namespace quillory::process
