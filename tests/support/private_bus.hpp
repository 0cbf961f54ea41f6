#pragma once
// A message bus of the test's own, for code that talks D-Bus: dbus-daemon
// with the session bus's rules on a socket the test chooses, so no test
// reaches the machine's buses.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillory/core/process.hpp"
#include "quillory/core/unique_fd.hpp"

namespace quillory::test {

// One line of a child's output, without its line end; empty after `timeout`.
std::string read_line(const UniqueFd& fd, std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct PrivateBus {
    // Starts the daemon; `address` stays empty when it can't be started.
    explicit PrivateBus(const std::filesystem::path& socket);
    std::optional<process::Child> daemon;
    UniqueFd out;
    std::string address;  // for DBUS_SESSION_BUS_ADDRESS
};

// A stand-in for a service, a python3 script that takes its place on a
// private bus and prints "ready" once it owns its name.
struct StandInService {
    explicit StandInService(std::vector<std::string> script_and_args);
    std::optional<process::Child> child;  // killed when dropped
    UniqueFd out;
    bool ready = false;
};

}  // namespace quillory::test
