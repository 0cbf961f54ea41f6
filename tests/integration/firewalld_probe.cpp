// The firewalld probes in a process of their own, so that the system
// firewalld test can run them as another user and register a polkit agent
// for exactly this process before they ask anything.
//
//     firewalld_probe BUS_ADDRESS probe|read
//
// Prints "ready", waits for SIGUSR1, then
// - probe: runs the probes once, as the watcher does, and prints
//   "wifi VERDICT", "hotspot VERDICT" (or "... error TEXT"), "public NAMES"
//   (comma-separated) and "log LINE" for each line the probes logged;
// - read: asks firewalld for the settings of the zone "public" directly, as
//   a reader that doesn't ask polkit first would, and prints "read ok" or
//   "read failed ERROR-NAME".

#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <systemd/sd-bus.h>

#include "integration/firewalld.hpp"
#include "integration/sd_bus.hpp"
#include "log_capture.hpp"

namespace {

using namespace quillory;

std::string_view name_of(network::FirewallVerdict verdict) {
    switch (verdict) {
        case network::FirewallVerdict::NoRule: return "NoRule";
        case network::FirewallVerdict::Blocked: return "Blocked";
        case network::FirewallVerdict::BlocksAllInbound: return "BlocksAllInbound";
        case network::FirewallVerdict::Allowed: return "Allowed";
    }
    return "?";
}

void print_verdict(std::string_view profile, const Result<network::FirewallVerdict>& verdict) {
    if (verdict) {
        std::printf("%.*s %.*s\n", static_cast<int>(profile.size()), profile.data(),
                    static_cast<int>(name_of(*verdict).size()), name_of(*verdict).data());
    } else {
        std::printf("%.*s error %s\n", static_cast<int>(profile.size()), profile.data(),
                    verdict.error().joined().c_str());
    }
}

int probe(const std::string& address) {
    test::LogCapture log("warn,quillory::network=info");
    const auto probes = network::firewalld::probes(address);
    for (const auto profile : {network::Profile::Private, network::Profile::Public}) {
        print_verdict(profile == network::Profile::Private ? "wifi" : "hotspot",
                      probes.firewall_verdict({.exe = "/usr/bin/quillory", .port = 4242, .profile = profile}));
    }
    const auto names = probes.public_networks();
    if (names) {
        std::printf("public %s\n", fmt::format("{}", fmt::join(*names, ",")).c_str());
    } else {
        std::printf("public error %s\n", names.error().joined().c_str());
    }
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) std::printf("log %s\n", line.c_str());
    return 0;
}

int read_zone(const std::string& address) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return 1;
    dbus::Bus bus(raw);
    sd_bus_set_bus_client(raw, 1);
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_start(raw) < 0) return 1;
    dbus::BusError error;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(raw, "org.fedoraproject.FirewallD1", "/org/fedoraproject/FirewallD1",
                                     "org.fedoraproject.FirewallD1.zone", "getZoneSettings2", &error.error, &reply,
                                     "s", "public");
    dbus::Message owned(reply);
    if (r < 0) {
        std::printf("read failed %s\n", error.error.name ? error.error.name : "?");
    } else {
        std::printf("read ok\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    sigprocmask(SIG_BLOCK, &go, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&go, &signal);

    const std::string mode = argv[2];
    const int status = mode == "probe" ? probe(argv[1]) : mode == "read" ? read_zone(argv[1]) : 2;
    std::fflush(stdout);
    return status;
}
