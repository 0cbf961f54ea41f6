// The firewalld probes against Debian's own firewalld and polkitd, with the
// polkit policy Debian ships, on a system bus of the test's own. Runs in
// network, mount and process namespaces of its own (registered under
// `unshare -n -m -p -f --mount-proc`) and refuses to run anywhere else:
// firewalld's rules land in the namespace's empty firewall, its runtime
// settings in a copy of /etc/firewalld, and everything it starts ends with
// the test. The machine's system bus and firewall are never touched.
//
// An ordinary user's reads are the point: Debian's policy shows a zone's
// settings only after an administrator's password, and firewalld asks polkit
// with interaction allowed, so every read would bring up a password prompt.
// A stand-in agent (polkit_agent.py) registered for the probing process
// records every prompt polkitd asks for.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include "line_reader.hpp"
#include "netns.hpp"
#include "quillory/core/process.hpp"
#include "test_files.hpp"

namespace quillory::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* firewalld_program = "/usr/sbin/firewalld";
constexpr const char* polkitd_program = "/usr/lib/polkit-1/polkitd";

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// A system bus as Debian's is, but open to every user: firewalld and polkitd
// own their names on it, and it listens on an abstract socket, which belongs
// to the test's network namespace and needs no folder every user can reach.
std::string bus_config(const std::string& address) {
    return fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>{}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)",
                       address);
}

// A method call on the test's bus through busctl; its output, or nullopt when it failed.
std::optional<std::string> busctl(const std::string& address, std::vector<std::string> args) {
    args.insert(args.begin(), "--address=" + address);
    process::Command command{.program = "/usr/bin/busctl", .args = std::move(args), .out = process::Stdio::Pipe,
                             .err = process::Stdio::Pipe};
    auto out = process::run(command, 60s);
    if (!out || !out->status.success()) return std::nullopt;
    return out->out;
}

std::optional<std::string> firewalld_call(const std::string& address, const char* interface,
                                          std::vector<std::string> method_and_args) {
    std::vector<std::string> args{"call", "org.fedoraproject.FirewallD1", "/org/fedoraproject/FirewallD1", interface};
    args.insert(args.end(), method_and_args.begin(), method_and_args.end());
    return busctl(address, std::move(args));
}

constexpr const char* zone_interface = "org.fedoraproject.FirewallD1.zone";

// What firewalld_probe printed, and what the agent was asked meanwhile.
struct ProbeRun {
    std::vector<std::string> lines;
    std::vector<std::string> prompts;
};

class SystemFirewalld : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fresh = in_fresh_network_namespace();
        if (!fresh) return;
        installed = fs::exists(firewalld_program) && fs::exists(polkitd_program);
        if (!installed) return;
        // wl0 stands for Wi-Fi, hs0 for a hotspot NetworkManager shares a
        // connection through; each is one end of a veth pair.
        // polkit's rules of the machine's administrator stay out: the test writes its own.
        ready = sh("mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /run && "
                   "mount -t tmpfs tmpfs /etc/polkit-1/rules.d && ip link set lo up && "
                   "ip link add wl0 type veth peer name wl0-peer && ip addr add 192.168.1.20/24 dev wl0 && "
                   "ip link add hs0 type veth peer name hs0-peer && ip addr add 10.42.0.1/24 dev hs0 && "
                   "ip link set wl0 up && ip link set hs0 up");
        if (!ready) return;
        ready = false;
        dir.emplace();
        // firewalld keeps its runtime changes to itself; a copy of the
        // system's configuration takes whatever it writes.
        std::error_code ec;
        fs::copy("/etc/firewalld", *dir / "firewalld", fs::copy_options::recursive, ec);
        if (ec) return;
        // The probe runs as another user, who may not reach the build folder.
        fs::permissions(dir->path(), fs::perms::others_exec, fs::perm_options::add, ec);
        if (!ec) fs::copy_file(FIREWALLD_PROBE, *dir / "firewalld_probe", ec);
        if (ec) return;
        fs::permissions(*dir / "firewalld_probe", fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add, ec);
        if (ec) return;
        address = fmt::format("unix:abstract=quillory-test-system-bus-{}", ::getpid());
        write_file(*dir / "bus.conf", bus_config(address));
        // Each starts once the one before it is up: polkitd and firewalld give
        // up at once on a bus that isn't listening yet, and firewalld's
        // answers for an ordinary user need polkitd.
        auto bus = process::Child::spawn({.program = "/usr/bin/dbus-daemon",
                                          .args = {"--config-file=" + (*dir / "bus.conf").string(), "--nofork",
                                                   "--nopidfile", "--print-address=1"},
                                          .out = process::Stdio::Pipe,
                                          .err = process::Stdio::Inherit});
        if (!bus) return fail("dbus-daemon: " + bus.error().joined());
        LineReader bus_address(bus->take_stdout());
        bus_daemon.emplace(std::move(*bus));
        if (!bus_address.next(60s)) return fail("the test's bus didn't start listening");
        const std::vector<std::pair<std::string, std::string>> env{{"DBUS_SYSTEM_BUS_ADDRESS", address}};
        // Its errors (a missing polkitd user, say) go to the test's output.
        auto polkit = process::Child::spawn({.program = polkitd_program, .env = env, .err = process::Stdio::Inherit});
        if (!polkit) return fail("polkitd: " + polkit.error().joined());
        polkitd.emplace(std::move(*polkit));
        if (!owned_in_time("org.freedesktop.PolicyKit1", *polkitd)) {
            return fail("polkitd didn't take its name on the test's bus");
        }
        auto firewall = process::Child::spawn(
            {.program = firewalld_program,
             .args = {"--nofork", "--nopid", "--system-config", (*dir / "firewalld").string(), "--log-target",
                      "console"},
             .env = env,
             .err = process::Stdio::Inherit});
        if (!firewall) return fail("firewalld: " + firewall.error().joined());
        firewalld.emplace(std::move(*firewall));
        if (!owned_in_time("org.fedoraproject.FirewallD1", *firewalld)) {
            return fail("firewalld didn't take its name on the test's bus");
        }
        // Its name comes before its answers.
        for (int i = 0; i < 600; ++i) {
            if (firewalld_call(address, "org.fedoraproject.FirewallD1", {"getDefaultZone"})) {
                ready = true;
                return;
            }
            std::this_thread::sleep_for(200ms);
        }
        fail("firewalld didn't answer on the test's bus");
    }
    static void fail(std::string why) { not_ready = std::move(why); }
    // Whether `name` got an owner while `daemon` still ran; a loaded machine may take a while.
    static bool owned_in_time(const std::string& name, process::Child& daemon) {
        for (int i = 0; i < 600; ++i) {
            auto owned = busctl(address, {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "NameHasOwner", "s", name});
            if (owned && owned->starts_with("b true")) return true;
            auto ended = daemon.try_wait();
            if (!ended || *ended) return false;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    static void TearDownTestSuite() {
        firewalld.reset();
        polkitd.reset();
        bus_daemon.reset();
        dir.reset();
    }
    void SetUp() override {
        if (!fresh) GTEST_SKIP() << "needs fresh network, mount and process namespaces (unshare -n -m -p -f --mount-proc, as root)";
        if (!installed) GTEST_SKIP() << "needs Debian's firewalld and polkitd (scripts/setup.sh installs them)";
        ASSERT_TRUE(ready) << not_ready;
    }

    // firewalld_probe in `mode` as the user and group `id`, with the stand-in
    // agent registered for it.
    ProbeRun probe_as(const std::string& id, const char* mode) {
        ProbeRun run;
        auto probe = started("firewalld_probe", {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                                    "--clear-groups", (*dir / "firewalld_probe").string(), address,
                                                    mode});
        if (!probe) return run;
        auto agent = started("polkit_agent.py", {"/usr/bin/python3", POLKIT_AGENT, address,
                                                 std::to_string(probe->first.pid())});
        if (!agent) return run;

        ::kill(probe->first.pid(), SIGUSR1);
        while (auto line = probe->second.next(120s)) run.lines.push_back(*line);
        auto status = probe->first.wait();
        EXPECT_TRUE(status && status->success());
        // Whatever polkitd asked the agent came before firewalld answered.
        while (auto line = agent->second.next(500ms)) run.prompts.push_back(*line);
        return run;
    }

    // A program (the first of `command`) that says "ready" on its output
    // once it is, and that output.
    static std::optional<std::pair<process::Child, LineReader>> started(std::string_view what,
                                                                       std::vector<std::string> command) {
        process::Command spawn{.program = command.front(),
                               .args = {command.begin() + 1, command.end()},
                               .out = process::Stdio::Pipe,
                               .err = process::Stdio::Inherit};
        auto child = process::Child::spawn(spawn);
        EXPECT_TRUE(child) << what << ": " << child.error().joined();
        if (!child) return std::nullopt;
        LineReader out(child->take_stdout());
        EXPECT_EQ(out.next(60s), "ready") << what;
        return std::pair{std::move(*child), std::move(out)};
    }

    static std::vector<std::string> starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& line : lines) {
            if (line.starts_with(prefix)) out.push_back(line);
        }
        return out;
    }

    static inline bool fresh = false;
    static inline bool installed = false;
    static inline bool ready = false;
    static inline std::string not_ready = "the test's namespace couldn't be set up";
    static inline std::optional<TempDir> dir;
    static inline std::string address;
    static inline std::optional<process::Child> bus_daemon;
    static inline std::optional<process::Child> polkitd;
    static inline std::optional<process::Child> firewalld;
};

// Root may read everything: the verdicts follow firewalld's real zones.
TEST_F(SystemFirewalld, RootReadsTheZones) {
    // Debian's default zone "public" opens ssh and dhcpv6-client only.
    auto run = probe_as("0", "probe");
    EXPECT_EQ(run.lines, (std::vector<std::string>{"wifi NoRule", "hotspot NoRule", "public wl0,hs0"}));

    ASSERT_TRUE(firewalld_call(address, zone_interface, {"addPort", "sssi", "public", "4242", "tcp", "0"}));
    ASSERT_TRUE(firewalld_call(address, zone_interface, {"changeZoneOfInterface", "ss", "home", "wl0"}));
    run = probe_as("0", "probe");
    EXPECT_EQ(run.lines, (std::vector<std::string>{"wifi NoRule", "hotspot Allowed", "public hs0"}))
        << "home opens neither the port nor a service with it";
    EXPECT_TRUE(run.prompts.empty());

    ASSERT_TRUE(firewalld_call(address, zone_interface, {"removePort", "sss", "public", "4242", "tcp"}));
    ASSERT_TRUE(firewalld_call(address, zone_interface, {"removeInterface", "ss", "home", "wl0"}));
}

// An ordinary user: the zones are read, their settings are not, nothing
// prompts, and one line says why and what would let it check.
TEST_F(SystemFirewalld, AnOrdinaryUserIsNeverAskedForAPassword) {
    const auto run = probe_as("65534", "probe");
    EXPECT_EQ(run.prompts, std::vector<std::string>{});
    EXPECT_EQ(starting_with(run.lines, "wifi "), std::vector<std::string>{"wifi Allowed"});
    EXPECT_EQ(starting_with(run.lines, "hotspot "), std::vector<std::string>{"hotspot Allowed"});
    EXPECT_EQ(starting_with(run.lines, "public "), std::vector<std::string>{"public wl0,hs0"});
    const auto logged = starting_with(run.lines, "log ");
    ASSERT_EQ(logged.size(), 1u) << fmt::format("{}", fmt::join(run.lines, "\n"));
    EXPECT_NE(logged[0].find(" INFO quillory::network: firewalld shows which ports a zone opens only after an "
                             "administrator's password, so Quillory doesn't check the firewall; a polkit rule that "
                             "grants org.fedoraproject.FirewallD1.config.info to this user lets it check without "
                             "asking"),
              std::string::npos)
        << logged[0];

    // The same user reading a zone's settings the plain way is prompted:
    // the agent is in place, and would have been asked.
    const auto direct = probe_as("65534", "read");
    EXPECT_EQ(direct.lines, std::vector<std::string>{"read failed org.fedoraproject.FirewallD1.NotAuthorizedException"});
    EXPECT_EQ(direct.prompts, std::vector<std::string>{"asked org.fedoraproject.FirewallD1.config.info"});
}

// The polkit rule the INFO line speaks of lets the same user's check read
// the zones, still without a prompt.
TEST_F(SystemFirewalld, APolkitRuleLetsAnOrdinaryUserCheck) {
    const fs::path rule = "/etc/polkit-1/rules.d/50-quillory-firewalld.rules";
    write_file(rule, R"(polkit.addRule(function (action, subject) {
    if (action.id == "org.fedoraproject.FirewallD1.config.info" && subject.user == "nobody") return polkit.Result.YES;
});
)");
    // polkitd takes up a changed rule folder by itself, a moment later.
    ProbeRun run;
    for (int i = 0; i < 60; ++i) {
        run = probe_as("65534", "probe");
        if (!starting_with(run.lines, "wifi NoRule").empty()) break;
        std::this_thread::sleep_for(500ms);
    }
    fs::remove(rule);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"wifi NoRule", "hotspot NoRule", "public wl0,hs0"}));
    EXPECT_EQ(run.prompts, std::vector<std::string>{});
}

}  // namespace
}  // namespace quillory::test
