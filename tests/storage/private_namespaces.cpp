// The cases of this binary mount file systems and start consoles with their
// server and mDNS advertisement, so before any case runs the binary moves
// into mount and network namespaces of its own: a tmpfs of its own on /tmp
// (so a folder made there as another user touches no real /tmp) and only
// loopback up. Nothing reaches the machine's mounts or interfaces (needs root).

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "child_process.hpp"

namespace quillory::test {
namespace {

[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "%s: %s (these tests need root)\n", what, std::strerror(errno));
    std::abort();
}

class PrivateNamespaces : public ::testing::Environment {
public:
    void SetUp() override {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) give_up("can't enter private mount and network namespaces");
        // Mounts made here must not propagate back to the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up("can't make the mounts private");
        if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) give_up("can't mount a private /tmp");
        auto up = run({"/usr/sbin/ip", "link", "set", "lo", "up"});
        if (up.status != 0) {
            std::fprintf(stderr, "can't bring up loopback: %s\n", up.err.c_str());
            std::abort();
        }
    }
};

[[maybe_unused]] auto* const private_namespaces = ::testing::AddGlobalTestEnvironment(new PrivateNamespaces);

}  // namespace
}  // namespace quillory::test
