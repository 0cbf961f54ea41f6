#pragma once
// Test helpers: running a program as a child process, and python3 as an
// independent reader (temporary folders and files come from test_files.hpp).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.hpp"
#include "test_files.hpp"

extern char** environ;

namespace quillory::test {

struct Finished {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A child process with its standard input and output on pipes.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
        int in_pipe[2], out_pipe[2], err_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The inherited environment, with `extra_env` in place of variables of the same name.
        std::vector<std::string> env_strings;
        auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
        for (char** e = environ; *e; ++e) {
            const bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                              [&](const std::string& x) { return name_of(x) == name_of(*e); });
            if (!replaced) env_strings.emplace_back(*e);
        }
        for (const auto& e : extra_env) env_strings.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        in_ = in_pipe[1];
        out_ = out_pipe[0];
        err_ = err_pipe[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            wait();
        }
        for (int fd : {in_, out_, err_}) {
            if (fd >= 0) close(fd);
        }
    }
    pid_t pid() const { return pid_; }

    // One line of standard output (without its line end), or none at the end or after `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return test::read_line(out_, out_buffer_, timeout);
    }
    void write_stdin(const std::string& text) {
        [[maybe_unused]] auto n = ::write(in_, text.data(), text.size());
    }
    void close_stdin() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    void kill_hard() { kill(pid_, SIGKILL); }
    // Closes standard input, reads both outputs to their end and waits.
    Finished finish() {
        close_stdin();
        Finished f;
        f.out = out_buffer_;
        drain(out_, err_, f.out, f.err);
        f.status = wait();
        return f;
    }
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    static void drain(int out, int err, std::string& out_text, std::string& err_text) {
        bool out_open = true, err_open = true;
        while (out_open || err_open) {
            pollfd p[2] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
            if (poll(p, 2, 20000) <= 0) return;
            char buf[4096];
            if (out_open && (p[0].revents & (POLLIN | POLLHUP))) {
                const ssize_t n = read(out, buf, sizeof buf);
                if (n <= 0) out_open = false; else out_text.append(buf, static_cast<std::size_t>(n));
            }
            if (err_open && (p[1].revents & (POLLIN | POLLHUP))) {
                const ssize_t n = read(err, buf, sizeof buf);
                if (n <= 0) err_open = false; else err_text.append(buf, static_cast<std::size_t>(n));
            }
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buffer_;
};

// The command line that runs `args` in a network namespace of its own with
// only loopback up, so a program that advertises itself over mDNS or listens
// on every address never reaches the machine's real interfaces (needs root).
inline std::vector<std::string> in_private_network(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/unshare", "--net", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""});
    return args;
}

inline Finished run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    Child child(args, extra_env);
    return child.finish();
}

// The program with its arguments, logging kept quiet and colourless.
inline Finished run_quillory(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    args.insert(args.begin(), QUILLORY_BINARY);
    extra_env.push_back("NO_COLOR=1");
    return run(args, extra_env);
}

inline Finished python(const std::string& script, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"/usr/bin/python3", "-c", script});
    return run(args);
}

}  // namespace quillory::test
