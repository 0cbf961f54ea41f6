// firewalld's words: the zone an interface is in, the ports a zone opens,
// panic mode, and the commands that change them (firewall-cmd, and nmcli for
// the zone NetworkManager gives a connection).

#include "integration/network_text.hpp"

#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quillory::network {

namespace {

// The probes report panic mode as blocking everything; every other verdict
// is a zone that doesn't open the port. An unknown verdict reads as the
// strictest.
bool panic_mode(FirewallVerdict verdict) {
    return verdict != FirewallVerdict::NoRule && verdict != FirewallVerdict::Blocked;
}

std::string_view where(Profile profile) {
    return profile == Profile::Public ? "this PC's hotspot" : "Wi-Fi";
}

std::string closed_port_advice(Profile profile, std::uint16_t port) {
    return fmt::format("The zone of {} doesn't open TCP port **{}**. As root: **firewall-cmd --zone=<zone> "
                       "--add-port={}/tcp --permanent**, then **firewall-cmd --reload** (**firewall-cmd "
                       "--get-active-zones** shows the zone). USB works without it.",
                       profile == Profile::Public ? "the hotspot" : "this PC's network", port, port);
}

constexpr std::string_view panic_advice =
    "Panic mode cuts this PC off every network. Turn it off, as root: **firewall-cmd --panic-off**. USB works "
    "without it.";

std::string_view networks_on(const std::vector<std::string>& names) {
    return names.size() == 1 ? "network on" : "networks on";
}

}  // namespace

std::string firewall_event(Profile profile, FirewallVerdict verdict, std::uint16_t port) {
    if (panic_mode(verdict)) return fmt::format("firewalld doesn't let devices in over {} (panic mode is on)", where(profile));
    return fmt::format("firewalld doesn't let devices in over {} (TCP port {} is closed)", where(profile), port);
}

std::string public_networks_event(const std::vector<std::string>& names) {
    return fmt::format("firewalld treats the {} {} as public", networks_on(names), fmt::join(names, ", "));
}

WarningText firewall_warning(Profile profile, FirewallVerdict verdict, std::uint16_t port) {
    const bool panic = panic_mode(verdict);
    std::string advice = panic ? std::string(panic_advice) : closed_port_advice(profile, port);
    if (profile == Profile::Public) return {"firewalld blocks devices on this PC's hotspot", std::move(advice)};
    return {panic ? "firewalld's panic mode drops all traffic, so devices can't connect over Wi-Fi"
                  : "firewalld keeps Quillory's port closed, so devices can't connect over Wi-Fi",
            std::move(advice)};
}

WarningText public_network_warning(const std::vector<std::string>& names) {
    return {fmt::format("firewalld treats the {} {} as public", networks_on(names), quoted_names(names)),
            "If it's your home or office network, move its connection to the **home** zone, where devices can find "
            "this PC: **nmcli connection modify <name> connection.zone home** (**nmcli device** shows its name). Or "
            "connect the mobile device by USB."};
}

}  // namespace quillory::network
