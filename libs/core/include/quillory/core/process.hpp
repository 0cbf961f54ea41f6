#pragma once
// Running other programs, and ending programs we did not start. Every place
// that starts a child process goes through here: the program is given as a
// path and an argument vector (never a shell command line), standard input
// comes from the null device, nothing of ours but the three standard streams
// reaches the child, and a child still running when its `Child` handle is
// dropped is killed and reaped, so none is left behind.
//
//   process::Command cmd{.program = adb, .args = {"version"}};
//   cmd.out = process::Stdio::Pipe;
//   auto output = process::run(cmd, std::chrono::seconds(10));
//
// Output pipes are handed out as owned system handles (`Child::take_stdout`)
// for an event loop to read; `Child::exit_handle` gives a handle that
// becomes ready once the child has ended.
//
// POSIX: posix_spawn, pipes, pidfds; /proc for the process table.
// Windows: CreateProcessW with an explicit list of inherited handles and
// CREATE_NO_WINDOW, overlapped named pipes (which Asio's stream handles and
// the completion port can read), a job object that ends our children with
// us, and the argument quoting that CommandLineToArgvW and the C runtime
// undo; Toolhelp32 for the process table.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillory/core/error.hpp"

namespace quillory::process {

// An owned system handle, closed when dropped: a file descriptor on POSIX, a
// HANDLE on Windows, held as an integer so this interface is one for both.
class Handle {
public:
    using Native = std::intptr_t;
    // Neither a descriptor nor a handle can be -1 (INVALID_HANDLE_VALUE).
    static constexpr Native invalid = -1;

    Handle() = default;
    explicit Handle(Native native) : native_(native) {}
    Handle(Handle&& other) noexcept : native_(std::exchange(other.native_, invalid)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.native_, invalid));
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    Native get() const { return native_; }
    explicit operator bool() const { return native_ != invalid; }
    // Gives up ownership without closing (e.g. to an Asio stream).
    Native release() { return std::exchange(native_, invalid); }
    // Closes the handle held, if any, and takes `native`.
    void reset(Native native = invalid);

private:
    Native native_ = invalid;
};

// Where a child's standard output or error goes.
enum class Stdio { Null, Pipe, Inherit };

struct Command {
    std::filesystem::path program{};  // run as given; no search of PATH
    std::vector<std::string> args{};  // without the program name; UTF-8
    // Set on top of the inherited environment (replacing a variable of the
    // same name; on Windows names are compared without regard to case).
    std::vector<std::pair<std::string, std::string>> env{};
    std::optional<std::filesystem::path> cwd{};  // the working folder, else ours
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
};

struct ExitStatus {
    std::optional<int> code;  // the exit code when the child exited (always on Windows)
    int signal = 0;           // the signal that ended it otherwise (POSIX)
    bool success() const { return code == 0; }
};

// A running child. Move-only; dropping it kills and reaps a child that has
// not been waited for.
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
    // Non-inheritable, and on Windows opened for overlapped reads.
    Handle take_stdout() { return std::move(stdout_); }
    Handle take_stderr() { return std::move(stderr_); }
    // A handle of our own that becomes ready once the child has ended (a
    // readable pidfd; a signalled process handle on Windows), itself never
    // inherited by children. Fails when the system can't make one (also on
    // kernels without pidfds, where the pipes' end has to stand in).
    Result<Handle> exit_handle() const;

    // Blocks until the child ends and reaps it.
    Result<ExitStatus> wait();
    // Reaps the child if it has ended; nullopt while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Ends the child at once (SIGKILL; TerminateProcess with exit code 1 on
    // Windows); nothing once reaped. The child still has to be waited for.
    void kill();

private:
    Child() = default;
    void kill_and_reap();
    // Waits for the end (blocking or not); nullopt while a child asked not
    // to block still runs.
    Result<std::optional<ExitStatus>> reap(bool block);

    int pid_ = -1;     // -1 once reaped
    Handle process_;   // pidfd (may be empty) or process handle
    Handle stdout_;
    Handle stderr_;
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
// What is left in the pipes when the child ends is taken without waiting
// for them to close (a grandchild may hold them open).
Result<Output> run(const Command& command, std::chrono::milliseconds limit, std::size_t max_capture = 1 << 20);

// The path of the running program's own executable, if it can be found.
std::optional<std::filesystem::path> current_exe();

// A process we did not start, held by a handle that keeps naming it even if
// its id is reused (a pidfd; a process handle on Windows).
class Process {
public:
    // Nothing when it is gone or can't be opened (on Windows: another
    // user's, or one we may not end).
    static std::optional<Process> open(int pid);

    int pid() const { return pid_; }
    // Its executable's absolute path; nothing when it can't be read.
    std::optional<std::filesystem::path> executable() const;
    // Ends it at once; true when that was done or it had already ended.
    bool kill() const;
    // Waits at most `limit` for it to end; true once it has.
    bool wait_for(std::chrono::milliseconds limit) const;

private:
    Process(int pid, Handle handle) : pid_(pid), handle_(std::move(handle)) {}
    int pid_;
    Handle handle_;
};

// The ids of the running processes, our own left out; the error is the
// system's, with the context "listing processes".
Result<std::vector<int>> process_ids();

}  // namespace quillory::process
