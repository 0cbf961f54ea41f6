// The network watcher's firewalld probes against a stand-in firewalld (and
// polkit) on a message bus of the test's own, over interfaces the test
// makes. Runs in network and mount namespaces of its own (registered under
// `unshare -n -m`) and refuses to run anywhere else; the machine's system bus
// is never asked. firewalld_system_test runs them against the real ones.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "console/console.hpp"
#include "integration/firewalld.hpp"
#include "log_capture.hpp"
#include "netns.hpp"
#include "session_bus.hpp"
#include "quillory/core/process.hpp"
#include "test_files.hpp"

namespace quillory::network {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::SessionBus;
using Verdict = FirewallVerdict;
namespace fs = std::filesystem;

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// fake_firewalld.py on a bus, answering from a state file and noting each
// call to firewalld in a calls file.
struct FakeFirewalld {
    FakeFirewalld(const std::string& address, const fs::path& dir) : state(dir / "state.json"), calls_file(dir / "calls") {
        set({{"default_zone", "public"}, {"interfaces", json::object()}, {"zones", json::object()},
             {"services", json::object()}});
        test::write_file(calls_file, "");
        auto started = test::BusScript::start(FAKE_FIREWALLD, {address, state.string(), calls_file.string()});
        ready = started.has_value();
        if (started) service.emplace(std::move(*started));
    }
    void set(const json& value) const { test::write_file(state, value.dump()); }
    // How often firewalld's `method` was called since the calls were last forgotten.
    int calls(std::string_view method) const {
        const std::string text = test::read_file(calls_file);
        int n = 0;
        for (std::size_t at = 0; (at = text.find(std::string(method) + "\n", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    void forget_calls() const { test::write_file(calls_file, ""); }

    fs::path state;
    fs::path calls_file;
    std::optional<test::BusScript> service;
    bool ready = false;
};

// A list of (port, protocol) pairs; written out, so the JSON library can't
// take the pairs for an object's members.
json ports(std::initializer_list<std::pair<const char*, const char*>> entries) {
    json out = json::array();
    for (const auto& [port, protocol] : entries) out.push_back(json::array({port, protocol}));
    return out;
}

// Zones and services the cases pick from; port 4242 is the program's.
json firewall(json interfaces, bool panic = false) {
    return json{
        {"default_zone", "public"},
        {"interfaces", std::move(interfaces)},
        {"panic", panic},
        {"zones",
         {
             {"public", {{"target", "default"}, {"services", {"ssh", "mdns"}}}},
             {"home", {{"target", "default"}, {"services", {"ssh", "quillory"}}}},
             {"work", {{"target", "default"}, {"ports", ports({{"4000-4300", "tcp"}})}}},
             {"exact", {{"target", "%%REJECT%%"}, {"ports", ports({{"4242", "tcp"}})}}},
             {"udp-only", {{"target", "default"}, {"ports", ports({{"4242", "udp"}, {"4242-", "tcp"}, {"x", "tcp"}})}}},
             {"nm-shared", {{"target", "ACCEPT"}}},
             {"targetless", {{"services", {"ssh"}}}},
             {"crowded", {{"target", "default"}, {"services", {"ssh"}}, {"many_services", 1000}}},
             {"trusted", {{"target", "ACCEPT"}}},
             {"block", {{"target", "%%REJECT%%"}}},
             {"drop", {{"target", "DROP"}, {"services", {"ssh"}}}},
         }},
        {"services",
         {
             {"ssh", {{"ports", ports({{"22", "tcp"}})}}},
             {"mdns", {{"ports", ports({{"5353", "udp"}})}}},
             {"quillory", {{"ports", ports({{"4242", "tcp"}, {"4242", "udp"}})}}},
         }},
    };
}

class Firewalld : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // wl0 and en0 stand for Wi-Fi and a wired network, hs0 for a hotspot
        // NetworkManager shares a connection through; each is one end of a
        // veth pair whose other end stays down.
        fresh = test::in_fresh_network_namespace();
        ready = fresh && sh("mount -t sysfs sysfs /sys && ip link set lo up && "
                            "ip link add wl0 type veth peer name wl0-peer && ip addr add 192.168.1.20/24 dev wl0 && "
                            "ip link add en0 type veth peer name en0-peer && ip addr add 10.0.0.5/8 dev en0 && "
                            "ip link add hs0 type veth peer name hs0-peer && ip addr add 10.42.0.1/24 dev hs0");
    }
    void SetUp() override {
        if (!fresh) GTEST_SKIP() << "needs fresh network and mount namespaces of its own (run under unshare -n -m, as root)";
        ASSERT_TRUE(ready) << "can't set up the test's interfaces";
        ASSERT_TRUE(sh("ip link set wl0 up && ip link set en0 up && ip link set hs0 up"));
        ASSERT_TRUE(bus.started()) << bus.error();
        ASSERT_TRUE(fake.ready);
    }

    Result<Verdict> verdict(Profile profile, std::optional<std::uint16_t> port = 4242) {
        return probes.firewall_verdict(FirewallQuery{.exe = "/usr/bin/quillory", .port = port, .profile = profile});
    }
    std::vector<std::string> public_networks() {
        auto names = probes.public_networks();
        EXPECT_TRUE(names) << names.error().joined();
        if (!names) return {};
        std::sort(names->begin(), names->end());
        return *names;
    }

    static inline bool fresh = false;
    static inline bool ready = false;
    test::TempDir dir;
    SessionBus bus;
    FakeFirewalld fake{bus.address(), dir.path()};
    Probes probes = firewalld::probes(bus.address());
};

TEST_F(Firewalld, ZonesDecideTheVerdictsAndThePublicNetworks) {
    using Names = std::vector<std::string>;
    const struct {
        const char* what;
        json interfaces;
        bool panic;
        Verdict wifi;
        Verdict hotspot;
        Names public_networks;
    } cases[] = {
        {"an interface in no zone falls into the default zone", {{"wl0", "home"}, {"en0", ""}, {"hs0", "nm-shared"}},
         false, Verdict::NoRule, Verdict::Allowed, {"en0"}},
        {"opened through a service and a port range", {{"wl0", "home"}, {"en0", "work"}, {"hs0", "nm-shared"}}, false,
         Verdict::Allowed, Verdict::Allowed, {}},
        {"opened as a port; a zone that accepts everything", {{"wl0", "exact"}, {"en0", "trusted"}, {"hs0", "trusted"}},
         false, Verdict::Allowed, Verdict::Allowed, {}},
        {"a zone that drops", {{"wl0", "drop"}, {"en0", "home"}, {"hs0", "trusted"}}, false, Verdict::NoRule,
         Verdict::Allowed, {}},
        {"a zone that rejects", {{"wl0", "home"}, {"en0", "block"}, {"hs0", "trusted"}}, false, Verdict::NoRule,
         Verdict::Allowed, {}},
        {"UDP or a broken entry doesn't open the TCP port", {{"wl0", "udp-only"}, {"en0", "home"}, {"hs0", "trusted"}},
         false, Verdict::NoRule, Verdict::Allowed, {}},
        {"the hotspot's own zone counts for the hotspot only", {{"wl0", "home"}, {"en0", "home"}, {"hs0", "public"}},
         false, Verdict::Allowed, Verdict::NoRule, {"hs0"}},
        {"panic mode drops everything", {{"wl0", "trusted"}, {"en0", "trusted"}, {"hs0", "trusted"}}, true,
         Verdict::BlocksAllInbound, Verdict::BlocksAllInbound, {}},
        {"every network public", {{"wl0", "public"}, {"en0", "public"}, {"hs0", "public"}}, false, Verdict::NoRule,
         Verdict::NoRule, {"en0", "hs0", "wl0"}},
        {"NetworkManager's shared zone makes a hotspot of any address", {{"wl0", "home"}, {"en0", "nm-shared"},
         {"hs0", "block"}}, false, Verdict::Allowed, Verdict::NoRule, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.set(firewall(c.interfaces, c.panic));
        auto wifi = verdict(Profile::Private);
        auto hotspot = verdict(Profile::Public);
        ASSERT_TRUE(wifi) << wifi.error().joined();
        ASSERT_TRUE(hotspot) << hotspot.error().joined();
        EXPECT_EQ(*wifi, c.wifi);
        EXPECT_EQ(*hotspot, c.hotspot);
        EXPECT_EQ(public_networks(), c.public_networks);
    }
}

// An interface in NetworkManager's shared zone is this PC's hotspot whatever
// its address: the hotspot is on, and that interface's zone is checked as the
// hotspot's, not left out of both checks.
TEST_F(Firewalld, TheSharedZoneMakesAHotspotWithoutItsAddress) {
    ASSERT_TRUE(sh("ip link set hs0 down"));  // nothing carries 10.42.0.1
    json shared = firewall({{"wl0", "home"}, {"en0", "nm-shared"}, {"hs0", "trusted"}});
    shared["zones"]["nm-shared"] = {{"target", "default"}, {"services", {"ssh"}}};  // keeps the port closed
    fake.set(shared);
    EXPECT_TRUE(probes.hotspot_active());

    status::SharedStatus status;
    status.update([](status::ServiceStatus& s) {
        s.port = 4242;
        s.listening = true;
    });
    Watcher watcher{fs::path("/usr/bin/quillory")};
    watcher.pass(probes, status);
    EXPECT_EQ(status.snapshot().hotspot_firewall, Verdict::NoRule);
    EXPECT_EQ(status.snapshot().wifi_firewall, Verdict::Allowed);

    // Moved out of the shared zone: no hotspot, and nothing to report for one.
    fake.set(firewall({{"wl0", "home"}, {"en0", "home"}, {"hs0", "trusted"}}));
    EXPECT_FALSE(probes.hotspot_active());
    watcher.pass(probes, status);
    EXPECT_EQ(status.snapshot().hotspot_firewall, Verdict::Allowed);

    // The address alone makes one too, whatever its zone.
    ASSERT_TRUE(sh("ip link set hs0 up"));
    EXPECT_TRUE(probes.hotspot_active());
}

TEST_F(Firewalld, OnlyActiveInterfacesCount) {
    fake.set(firewall({{"wl0", "block"}, {"en0", "home"}, {"hs0", "public"}}));
    ASSERT_TRUE(sh("ip link set wl0 down && ip link set hs0 down"));
    EXPECT_EQ(verdict(Profile::Private), Verdict::Allowed);
    EXPECT_EQ(verdict(Profile::Public), Verdict::Allowed);  // no hotspot interface: nothing to check
    EXPECT_EQ(public_networks(), std::vector<std::string>{});
}

TEST_F(Firewalld, WithoutFirewalldThereIsNothingToReport) {
    SessionBus empty;
    ASSERT_TRUE(empty.started()) << empty.error();
    for (const std::string& address : {empty.address(), "unix:path=" + (dir / "no-bus").string()}) {
        SCOPED_TRACE(address);
        const auto elsewhere = firewalld::probes(address);
        for (Profile profile : {Profile::Private, Profile::Public}) {
            EXPECT_EQ(elsewhere.firewall_verdict({.exe = "/q", .port = 4242, .profile = profile}), Verdict::Allowed);
        }
        auto names = elsewhere.public_networks();
        ASSERT_TRUE(names) << names.error().joined();
        EXPECT_TRUE(names->empty());
        EXPECT_TRUE(elsewhere.hotspot_active()) << "hs0 carries 10.42.0.1";
    }
}

TEST_F(Firewalld, FailuresAreErrors) {
    const struct {
        const char* what;
        json state;
        std::optional<std::uint16_t> port;
        const char* wifi_error;
        const char* networks_error;  // nullptr: the list is read
    } cases[] = {
        {"firewalld fails", {{"fail", "ACCESS_DENIED: not for you"}}, 4242,
         "asking firewalld for the zone of wl0: ACCESS_DENIED: not for you",
         "asking firewalld for the zone of wl0: ACCESS_DENIED: not for you"},
        {"a zone without a target", firewall({{"wl0", "targetless"}, {"en0", "home"}, {"hs0", "trusted"}}), 4242,
         "reading zone targetless: firewalld gave no target", nullptr},
        {"a zone with more services than are walked",
         firewall({{"wl0", "crowded"}, {"en0", "home"}, {"hs0", "trusted"}}), 4242,
         "reading zone crowded: it lists 1001 services, more than the 128 Quillory reads", nullptr},
        {"a zone firewalld doesn't know", firewall({{"wl0", "ghost"}, {"en0", "home"}, {"hs0", "trusted"}}), 4242,
         "reading zone ghost: INVALID_ZONE: ghost", nullptr},
        {"the server doesn't listen yet", firewall({{"wl0", "home"}, {"en0", "home"}, {"hs0", "trusted"}}),
         std::nullopt, "the server doesn't listen yet", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.set(c.state);
        auto wifi = verdict(Profile::Private, c.port);
        ASSERT_FALSE(wifi);
        EXPECT_EQ(wifi.error().joined(), c.wifi_error);
        auto names = probes.public_networks();
        if (c.networks_error) {
            ASSERT_FALSE(names);
            EXPECT_EQ(names.error().joined(), c.networks_error);
        } else {
            EXPECT_TRUE(names) << names.error().joined();
        }
    }
    EXPECT_EQ(fake.calls("getServiceSettings2"), 0) << "a crowded zone's services are not walked";
}

// polkit is asked first, without interaction: what it would grant only
// with a password is not read (nothing to report), and one line says so.
TEST_F(Firewalld, PolkitDecidesWhatIsRead) {
    const std::string password_line =
        " INFO quillory::network: firewalld shows which ports a zone opens only after an administrator's password, so "
        "Quillory doesn't check the firewall; a polkit rule that grants org.fedoraproject.FirewallD1.config.info to "
        "this user lets it check without asking";
    const struct {
        const char* what;
        const char* info;      // polkit's answer for org.fedoraproject.FirewallD1.info
        const char* settings;  // and for org.fedoraproject.FirewallD1.config.info
        Verdict wifi;
        std::vector<std::string> public_networks;
        int zone_reads;      // getZoneOfInterface, in one verdict and one list
        int settings_reads;  // getZoneSettings2, in one verdict
        std::string line;
    } cases[] = {
        {"everything granted", "yes", "yes", Verdict::NoRule, {"wl0"}, 6, 1, ""},
        {"settings need a password", "yes", "auth_admin", Verdict::Allowed, {"wl0"}, 6, 0, password_line},
        {"settings refused", "yes", "no", Verdict::Allowed, {"wl0"}, 6, 0,
         " INFO quillory::network: firewalld doesn't show this user which ports a zone opens, so Quillory doesn't "
         "check the firewall"},
        {"zones need a password", "auth_admin", "yes", Verdict::Allowed, {}, 0, 0,
         " INFO quillory::network: firewalld shows which zone a network is in only after an administrator's password, "
         "so Quillory doesn't check the firewall and public networks; a polkit rule that grants "
         "org.fedoraproject.FirewallD1.info to this user lets it check without asking"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log("warn,quillory::network=info");
        json state = firewall({{"wl0", "public"}, {"en0", "home"}, {"hs0", "trusted"}});
        state["polkit"] = {{"org.fedoraproject.FirewallD1.info", c.info},
                           {"org.fedoraproject.FirewallD1.config.info", c.settings}};
        fake.set(state);
        fake.forget_calls();
        const auto asking = firewalld::probes(bus.address());  // a new run: told again
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(asking.firewall_verdict({.exe = "/q", .port = 4242, .profile = Profile::Private}), c.wifi);
            auto names = asking.public_networks();
            ASSERT_TRUE(names) << names.error().joined();
            EXPECT_EQ(*names, c.public_networks);
        }
        EXPECT_EQ(fake.calls("getZoneOfInterface"), 2 * c.zone_reads);
        EXPECT_EQ(fake.calls("getZoneSettings2"), 2 * c.settings_reads);
        if (c.line.empty()) {
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_EQ(log.count(c.line), 1u) << log.text();
            EXPECT_EQ(log.count("\n"), 1u) << "one line in the run: " << log.text();
        }
    }
}

// firewalld itself refusing (no polkit, and not root) leaves its zones
// unknown for the rest of the run: nothing more is asked.
TEST_F(Firewalld, AFlatRefusalEndsTheReadingForTheRun) {
    test::LogCapture log("warn,quillory::network=info");
    json state = firewall({{"wl0", "public"}, {"en0", "home"}, {"hs0", "public"}});
    state["refuse"] = true;
    fake.set(state);
    EXPECT_EQ(verdict(Profile::Private), Verdict::Allowed);
    EXPECT_EQ(public_networks(), std::vector<std::string>{});
    state.erase("refuse");
    fake.set(state);
    fake.forget_calls();
    EXPECT_EQ(verdict(Profile::Private), Verdict::Allowed);
    EXPECT_EQ(verdict(Profile::Public), Verdict::Allowed);
    EXPECT_EQ(public_networks(), std::vector<std::string>{});
    EXPECT_EQ(fake.calls("getZoneOfInterface"), 0);
    EXPECT_EQ(log.count(" INFO quillory::network: firewalld refused to show its zones to this user, so Quillory "
                        "doesn't check the firewall or public networks until it starts again"),
              1u)
        << log.text();

    // The next run asks again.
    const auto next = firewalld::probes(bus.address());
    EXPECT_EQ(next.firewall_verdict({.exe = "/q", .port = 4242, .profile = Profile::Private}), Verdict::NoRule);
}

// The watcher with these probes writes the status, and the console prints
// its lines.
TEST_F(Firewalld, WarningsReachTheConsole) {
    fake.set(firewall({{"wl0", "public"}, {"en0", "home"}, {"hs0", "public"}}));
    ASSERT_TRUE(sh("ip link set hs0 down"));
    status::SharedStatus status;
    Watcher watcher{fs::path("/usr/bin/quillory")};
    watcher.pass(probes, status);  // the server doesn't listen yet: the Wi-Fi check waits
    status.update([](status::ServiceStatus& s) {
        s.port = 4242;
        s.listening = true;
    });
    watcher.pass(probes, status);  // and is asked again at once
    ASSERT_TRUE(sh("ip link set hs0 up"));
    watcher.pass(probes, status);  // the hotspot is switched on

    const auto s = status.snapshot();
    EXPECT_EQ(s.wifi_firewall, Verdict::NoRule);
    EXPECT_EQ(s.hotspot_firewall, Verdict::NoRule);
    EXPECT_EQ(s.public_networks, (std::vector<std::string>{"hs0", "wl0"}));
    console::Printer printer;
    EXPECT_EQ(printer.on_change(s, console::Clock::now()).text,
              "firewalld treats the network on wl0 as public\n"
              "firewalld doesn't let devices in over Wi-Fi (TCP port 4242 is closed)\n"
              "firewalld doesn't let devices in over this PC's hotspot (TCP port 4242 is closed)\n"
              "firewalld treats the networks on hs0, wl0 as public\n");
}

}  // namespace
}  // namespace quillory::network
