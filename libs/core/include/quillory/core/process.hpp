#pragma once
// Running other programs. Every place that starts a child process goes
// through here: the program is given as a path and an argument vector (never
// a shell command line), standard input comes from the null device, and a
// child still running when its `Child` handle is dropped is killed and reaped,
// so none is left behind as a zombie.
//
//   process::Command cmd{.program = adb, .args = {"version"}};
//   cmd.out = process::Stdio::Pipe;
//   auto output = process::run(cmd, std::chrono::seconds(10));
//
// Output pipes are handed out as file descriptors (`Child::take_stdout`) so
// that a caller can read them from a thread, with poll, or through an Asio
// descriptor; `Child::exit_fd` becomes readable once the child has ended.
//
// POSIX: posix_spawn, pipes, pidfd_open/pidfd_send_signal. Windows (later):
// CreateProcessW with CREATE_NO_WINDOW, anonymous pipes, a process handle.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillory/core/error.hpp"
#include "quillory/core/unique_fd.hpp"

namespace quillory::process {

// Where a child's standard output or error goes.
enum class Stdio { Null, Pipe, Inherit };

struct Command {
    std::filesystem::path program{};  // run as given; no search of PATH
    std::vector<std::string> args{};  // without the program name
    // Set on top of the inherited environment (replacing a variable of the same name).
    std::vector<std::pair<std::string, std::string>> env{};
    std::optional<std::filesystem::path> cwd{};  // the working folder, else ours
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
};

struct ExitStatus {
    std::optional<int> code;  // the exit code when the child exited
    int signal = 0;           // the signal that ended it otherwise
    bool success() const { return code == 0; }
};

// A running child. Move-only; dropping it kills (SIGKILL) and reaps a child
// that has not been waited for.
class Child {
public:
    // Fails with the system's error when the program can't be started
    // (a missing file gives "No such file or directory (os error 2)").
    static Result<Child> spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    int pid() const { return pid_; }
    // The pipe ends, when the command asked for pipes; empty once taken.
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }
    // Readable once the child has ended (a pidfd); -1 where the kernel has none.
    int exit_fd() const { return pidfd_.get(); }

    // Blocks until the child ends and reaps it.
    Result<ExitStatus> wait();
    // Reaps the child if it has ended; nullopt while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Sends SIGKILL (nothing once reaped). The child still has to be waited for.
    void kill();

private:
    Child() = default;
    void kill_and_reap();
    // waitpid with `options`; nullopt while a child asked with WNOHANG still runs.
    Result<std::optional<ExitStatus>> reap(int options);

    int pid_ = -1;  // -1 once reaped
    UniqueFd pidfd_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    std::optional<ExitStatus> status_;
};

struct Output {
    ExitStatus status;
    std::string out;  // standard output, when piped
    std::string err;  // standard error, when piped
};

// Runs `command` to its end and captures the streams it pipes, reading them
// while it runs. A child still running after `limit` is killed and reaped,
// and the result is the error "didn't finish within {} s". Each captured
// stream keeps at most `max_capture` bytes; the rest is read and dropped.
Result<Output> run(const Command& command, std::chrono::milliseconds limit, std::size_t max_capture = 1 << 20);

// The path of the running program's own executable, if it can be found.
std::optional<std::filesystem::path> current_exe();

// A handle on a process we did not start that keeps naming it even if its
// id is reused (empty when the process is gone or the kernel lacks pidfds).
UniqueFd open_process(int pid);
// Sends SIGKILL through such a handle; true when sent or already gone.
bool kill_process(const UniqueFd& process);

}  // namespace quillory::process
