/*
 * Tests mDNS advertising of this PC. host_name derives a host name from the PC id, and advertise
 * registers a service named after the display name with a port and TXT record. It returns an
 * advertiser whose fullname gives the instance name and whose stop withdraws the service. The main
 * test reads JSON lines through LineReader from a resolver script in a separate network namespace
 * joined by a veth pair, and other tests cover name escaping, quick repeated stop, close-on-exec
 * descriptors and failing registration or startup. The tests need Linux's /proc, ip, unshare and
 * python3, and permission to create network links.
 */
#include <chrono>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillory/core/base64.hpp"
#include "quillory/core/process.hpp"
#include "quillory/server/mdns.hpp"
#include "support.hpp"

namespace quillory::mdns {
namespace {

using namespace std::chrono_literals;

// Only the first four bytes show in the host name, while all sixteen go into the TXT record.
const PcId pc_id{0x00, 0x0A, 0xFF, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(MdnsHostName, LeadingZerosKeptLowerCase) {
    // Bytes 0x00 0x0A 0xFF 0x10 give "000aff10": two lower-case digits per byte, zeros kept.
    EXPECT_EQ(host_name(pc_id), "quillory-000aff10.local.");
}

// Reads whole lines from a child's pipe, each within a deadline.
class LineReader {
public:
    // Takes ownership of the pipe's read end.
    explicit LineReader(process::Handle fd) : fd_(std::move(fd)) {}
    // Returns the next line without its newline, or nullopt when the deadline passes or the pipe
    // ends or fails; bytes after the newline stay buffered for the next call.
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // A line already buffered is returned without touching the pipe, so several lines from
            // one read come out one at a time.
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            // The remaining wait is recomputed each round, so all polls together stay within
            // timeout.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{static_cast<int>(fd_.get()), POLLIN, 0};
            // A poll timeout or failure loops back, where the deadline check ends it.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const auto n = ::read(static_cast<int>(fd_.get()), buf, sizeof buf);
            // Zero means the child closed its output; a read error ends reading too.
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    process::Handle fd_;
    std::string buffer_;
};

// Runs the ip tool with a 10 s limit and fails the test unless it exits successfully.
void ip(std::vector<std::string> args) {
    auto r = process::run(process::Command{.program = "/usr/sbin/ip", .args = std::move(args)}, 10s);
    ASSERT_TRUE(r && r->status.success()) << (r ? "ip failed" : r.error().joined());
}

// python3-zeroconf runs in a second private namespace joined to ours by a
// veth pair, so it sees the advertisement as another machine on the LAN would.
TEST(MdnsAdvertisement, ResolvedByAnIndependentClientAndGoneAfterStop) {
    // The shell enters a new network namespace and prints ready, then waits for veth-b to appear
    // and gives it 10.77.0.2. It then replaces itself with the resolver script, which is passed as
    // $0 with the address as its argument.
    process::Command cmd{.program = "/usr/bin/unshare",
                         .args = {"-n", "/bin/sh", "-c",
                                  "echo ready\n"
                                  "while ! /usr/sbin/ip link show veth-b >/dev/null 2>&1; do sleep 0.05; done\n"
                                  "/usr/sbin/ip link set lo up && /usr/sbin/ip addr add 10.77.0.2/24 dev veth-b && "
                                  "/usr/sbin/ip link set veth-b up || exit 1\n"
                                  "exec /usr/bin/python3 \"$0\" 10.77.0.2\n",
                                  QUILLORY_RESOLVE_PY}};
    cmd.out = process::Stdio::Pipe;
    // Standard error is inherited, so the resolver's own messages show in the test output.
    cmd.err = process::Stdio::Inherit;
    auto client = process::Child::spawn(cmd);
    ASSERT_TRUE(client) << client.error().joined();
    LineReader lines(client->take_stdout());
    // The ready line shows unshare has made the namespace, which the link command below reaches
    // through the child's pid.
    ASSERT_EQ(lines.next(10s), "ready");

    ip({"link", "add", "veth-a", "type", "veth", "peer", "name", "veth-b", "netns", std::to_string(client->pid())});
    ip({"addr", "add", "10.77.0.1/24", "dev", "veth-a"});
    ip({"link", "set", "veth-a", "up"});

    auto advertiser = advertise(pc_id, "Quillory Test PC", 47123);
    ASSERT_TRUE(advertiser) << advertiser.error().joined();
    // The display name becomes the instance label under _quillory._tcp.local.
    EXPECT_EQ(advertiser->fullname(), "Quillory Test PC._quillory._tcp.local.");

    // The resolver's first JSON line is either what it resolved or an object with an error field.
    const auto resolved = lines.next(30s);
    ASSERT_TRUE(resolved) << "no answer from the resolver";
    const auto j = nlohmann::json::parse(*resolved);
    ASSERT_FALSE(j.contains("error")) << *resolved;
    EXPECT_EQ(j["name"], "Quillory Test PC._quillory._tcp.local.");
    EXPECT_EQ(j["server"], "quillory-000aff10.local.");
    EXPECT_EQ(j["port"], 47123);
    // The TXT record holds a version and the PC id base64url-encoded, and 16 bytes make 22
    // characters without padding.
    const nlohmann::json txt = {{"v", "2"}, {"id", base64::encode_url(pc_id)}};
    EXPECT_EQ(j["txt"], txt);
    EXPECT_EQ(j["txt"]["id"].get<std::string>().size(), 22u);
    EXPECT_EQ(j["addresses"], nlohmann::json::array({"10.77.0.1"}));
    // 4500 s for the PTR and TXT records, 120 s for SRV and A.
    const nlohmann::json ttl = {{"ptr", {4500}}, {"srv", {120}}, {"txt", {4500}}, {"a", {120}}};
    EXPECT_EQ(j["ttl"], ttl);

    // stop must return within a second, after which the resolver must see goodbye packets and get
    // no answer to a fresh query.
    const auto start = std::chrono::steady_clock::now();
    advertiser->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(lines.next(15s), R"({"removed": true})") << "goodbye packets seen";
    EXPECT_EQ(lines.next(15s), R"({"still_answers": false})");
    auto status = client->wait();
    ASSERT_TRUE(status);
    // The resolver exits successfully only once all its checks are done.
    EXPECT_TRUE(status->success());
}

TEST(MdnsAdvertisement, DottedNameIsOneLabel) {
    auto advertiser = advertise(pc_id, "Anna's PC.home", 47100);
    ASSERT_TRUE(advertiser) << advertiser.error().joined();
    // A dot in the display name is escaped, so the whole name stays a single DNS label.
    EXPECT_EQ(advertiser->fullname(), "Anna's PC\\.home._quillory._tcp.local.");
}

TEST(MdnsAdvertisement, StopWhileProbingDoesNotBlock) {
    auto advertiser = advertise(pc_id, "Quick", 47100);
    ASSERT_TRUE(advertiser);
    const auto start = std::chrono::steady_clock::now();
    advertiser->stop();
    advertiser->stop();  // a second stop does nothing
    // Stopping straight after advertise, while the service is still probing, must return quickly.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

// The responder's descriptors are close-on-exec like ours, so nothing a
// library starts keeps the sockets.
TEST(MdnsAdvertisement, ResponderDescriptorsAreNotInherited) {
    // Lists the process's open descriptor numbers; the directory listing's own descriptor can be
    // among them.
    const auto open_fds = [] {
        std::set<int> fds;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            fds.insert(std::stoi(entry.path().filename().string()));
        }
        return fds;
    };
    const auto before = open_fds();
    auto advertiser = advertise(pc_id, "Descriptors", 47100);
    ASSERT_TRUE(advertiser) << advertiser.error().joined();
    std::size_t checked = 0;
    for (const int fd : open_fds()) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (before.contains(fd) || flags < 0) continue;  // ours from before, or the listing's own, closed since
        ++checked;
        std::error_code ec;
        EXPECT_TRUE(flags & FD_CLOEXEC) << fd << " -> "
                                        << std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    }
    // Keeps the loop from passing with nothing checked.
    EXPECT_GT(checked, 0u) << "the responder opened descriptors";
}

TEST(MdnsAdvertisement, RefusedRegistrationIsAnError) {
    const auto r = advertise(pc_id, std::string(64, 'x'), 47100);  // a DNS label holds at most 63 bytes
    ASSERT_FALSE(r);
    // The library's refusal is wrapped in a context prefix.
    EXPECT_EQ(r.error().joined(), "registering the mDNS service: Invalid service name");
}

TEST(MdnsAdvertisement, ResponderThatCannotStartIsAnError) {
    // No descriptors left: the responder can't open its sockets.
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    // dup returns the lowest free number, so dup and close find it; a soft limit equal to that
    // number leaves no descriptor free for the responder.
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    const auto r = advertise(pc_id, "No Sockets", 47100);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_FALSE(r);
    // Only the prefix is checked, since the rest of the message comes from the system.
    EXPECT_THAT(r.error().joined(), ::testing::StartsWith("starting the mDNS responder: "));
}

}  // namespace
}  // namespace quillory::mdns
