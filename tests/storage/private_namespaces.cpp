// The cases of this binary mount file systems and start consoles with their
// server and mDNS advertisement, so before any case runs the binary moves
// into mount and network namespaces of its own: a tmpfs of its own on /tmp
// (so a folder made there as another user touches no real /tmp) and only
// loopback up. Nothing reaches the machine's mounts or interfaces (needs root).

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"

namespace quillory::test {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "%s: %s (these tests need root)\n", what.c_str(), std::strerror(errno));
    std::abort();
}

// Whether `path` is `folder` or lies below it.
bool within(const fs::path& path, const fs::path& folder) {
    const fs::path inside = path.lexically_relative(folder);
    return !inside.empty() && *inside.begin() != "..";
}

// The folders under the machine's /tmp that the private /tmp must still
// show: the checkout and the build, when a clone lives there.
std::vector<fs::path> kept_under_tmp() {
    std::vector<fs::path> under_tmp;
    for (const char* folder : {QUILLORY_SOURCE_DIR, QUILLORY_BUILD_DIR}) {
        const fs::path path = fs::weakly_canonical(folder);
        if (within(path, "/tmp")) under_tmp.push_back(path);
    }
    // A folder inside another one comes with it.
    std::vector<fs::path> kept;
    for (const fs::path& p : under_tmp) {
        const bool covered = std::ranges::any_of(under_tmp, [&](const fs::path& outer) { return outer != p && within(p, outer); });
        if (!covered && std::ranges::find(kept, p) == kept.end()) kept.push_back(p);
    }
    return kept;
}

// A tmpfs on /tmp with `kept` bound back at their own paths, reached through
// a handle on the machine's /tmp taken before the tmpfs covered it.
void mount_private_tmp(const std::vector<fs::path>& kept) {
    const int machine_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (machine_tmp < 0) give_up("can't open /tmp");
    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) give_up("can't mount a private /tmp");
    for (const fs::path& folder : kept) {
        const std::string source = "/proc/self/fd/" + std::to_string(machine_tmp) + "/" +
                                   folder.lexically_relative("/tmp").string();
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || ::mount(source.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            give_up("can't keep " + folder.string() + " in the private /tmp");
        }
    }
    ::close(machine_tmp);
}

class PrivateNamespaces : public ::testing::Environment {
public:
    void SetUp() override {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) give_up("can't enter private mount and network namespaces");
        // Mounts made here must not propagate back to the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up("can't make the mounts private");
        mount_private_tmp(kept_under_tmp());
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
