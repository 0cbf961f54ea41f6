#include "private_bus.hpp"

#include <poll.h>
#include <unistd.h>

namespace quillory::test {

std::string read_line(const UniqueFd& fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        // Polls in 100 ms steps so the deadline is checked even when nothing arrives; reading one
        // byte at a time leaves anything after the newline unread in the pipe.
        if (::poll(&p, 1, 100) <= 0) continue;
        // A read error or end of output ends the line early and returns what came so far.
        if (::read(fd.get(), &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

PrivateBus::PrivateBus(const std::filesystem::path& socket) {
    process::Command cmd{.program = "/usr/bin/dbus-daemon",
                         .args = {"--session", "--nofork", "--nopidfile", "--print-address",
                                  "--address=unix:path=" + socket.string()}};
    cmd.out = process::Stdio::Pipe;
    auto spawned = process::Child::spawn(cmd);
    if (!spawned) return;
    daemon.emplace(std::move(*spawned));
    out = daemon->take_stdout();
    address = read_line(out);
}

StandInService::StandInService(std::vector<std::string> script_and_args) {
    process::Command cmd{.program = "/usr/bin/python3", .args = std::move(script_and_args)};
    cmd.out = process::Stdio::Pipe;
    auto spawned = process::Child::spawn(cmd);
    if (!spawned) return;
    child.emplace(std::move(*spawned));
    out = child->take_stdout();
    ready = read_line(out) == "ready";
}

}  // namespace quillory::test
