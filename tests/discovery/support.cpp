/*
 * Helpers for the discovery tests, plus a global gtest environment that moves the whole test
 * binary into a new network namespace before any test runs, aborting the run if that fails.
 * free_port binds a loopback socket to port 0 so the kernel picks an unused port, reads it back
 * and closes the socket; process_exists looks for the pid under /proc.
 */
#include "support.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quillory/core/process.hpp"

namespace quillory::testing {

namespace fs = std::filesystem;

void write_script(const fs::path& path, const std::string& text) {
    write_file(path, text);
    // Owner may read, write and run; the group may read and run; others get nothing.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The zeroed sockaddr leaves port 0, which makes bind choose a port that getsockname then
    // reports.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool process_exists(int pid) { return fs::exists(fs::path("/proc") / std::to_string(pid)); }

namespace {

// Every case of this binary runs in a network namespace of its own, with
// only loopback up: adb's server and mDNS packets can't reach a real network.
class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        // Entering a new network namespace needs privilege; aborting stops every test rather than
        // letting them reach the real network.
        if (::unshare(CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "can't enter a private network namespace (needs root): %s\n", std::strerror(errno));
            std::abort();
        }
        // Loopback starts down in a new namespace: the first ip command brings it up, the second
        // turns multicast on.
        for (const char* flag : {"up", "multicast"}) {
            process::Command ip{.program = "/usr/sbin/ip", .args = {"link", "set", "lo", flag}};
            if (std::string(flag) == "multicast") ip.args.push_back("on");
            auto r = process::run(ip, std::chrono::seconds(10));
            if (!r || !r->status.success()) {
                std::fprintf(stderr, "can't bring up loopback in the private namespace\n");
                std::abort();
            }
        }
    }
};

// Registered during static initialisation, so gtest runs SetUp before the first test.
[[maybe_unused]] auto* const private_network = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace

}  // namespace quillory::testing
