// Windows' words: its firewall's rules for quillory.exe and the Private and
// Public network profiles, and where to change them in its settings.

#include "integration/network_text.hpp"

#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "integration/links.hpp"

namespace quillory::network {

namespace {

// Several advice texts name this settings path; with_settings inserts it, and the hotspot NoRule
// advice passes it to fmt::format alongside the website host.
constexpr std::string_view firewall_settings = "Windows Security > Firewall & network protection";

// The place in the settings goes where the advice says "{}".
std::string with_settings(std::string_view advice) {
    // The advice is a runtime string, hence fmt::runtime. Each text passed here holds exactly one
    // "{}" and no other braces, because any further placeholder would make fmt throw for want of a
    // second argument.
    return fmt::format(fmt::runtime(advice), firewall_settings);
}

// Builds the card for the Private profile. NoRule and Blocked get their own texts, and every other
// verdict, BlocksAllInbound or one this build doesn't know, falls to the block-all card. Allowed
// is not expected here.
WarningText wifi_warning(FirewallVerdict verdict) {
    switch (verdict) {
        case FirewallVerdict::NoRule:
            return {"Windows Firewall has no rule for Quillory, so devices can't connect over Wi-Fi",
                    with_settings("The installer adds one. For this copy, allow **quillory.exe** on **Private** "
                                  "networks: {} > Allow an app through firewall. USB works without it.")};
        case FirewallVerdict::Blocked:
            return {"Windows Firewall blocks Quillory, so devices can't connect over Wi-Fi",
                    with_settings("A rule blocks **quillory.exe**, maybe from cancelling Windows' question. Allow it "
                                  "on **Private** networks: {} > Allow an app through firewall. USB works without "
                                  "it.")};
        default:  // blocks all incoming connections
            return {"Windows Firewall blocks all incoming connections, so devices can't connect over Wi-Fi",
                    with_settings("Turn off **Blocks all incoming connections** under {} > Private network. USB "
                                  "works without it.")};
    }
}

// Gives the Public-profile (hotspot) counterpart of wifi_warning's advice, with the same three
// cases and the same strictest default.
std::string hotspot_advice(FirewallVerdict verdict) {
    switch (verdict) {
        case FirewallVerdict::NoRule:
            // This text needs two values, the website host and the settings path, so it calls
            // fmt::format directly instead of with_settings.
            return fmt::format("Windows treats the hotspot as a **Public** network, and Quillory is only allowed on "
                               "**Private** ones. The installer from {} adds a rule for the hotspot alone. Otherwise "
                               "allow **quillory.exe** on **Public** networks ({} > Allow an app through firewall); "
                               "that also lets devices on other Public networks reach it. USB works without it.",
                               links::website_host, firewall_settings);
        case FirewallVerdict::Blocked:
            return with_settings("Windows treats the hotspot as a **Public** network, and a rule blocks "
                                 "**quillory.exe** there. Allow it on **Public** networks: {} > Allow an app through "
                                 "firewall. USB works without it.");
        default:
            return with_settings("Windows treats the hotspot as a **Public** network. Turn off **Blocks all incoming "
                                 "connections** under {} > Public network. USB works without it.");
    }
}

}  // namespace

// One line whatever the verdict: the card says what to do.
std::string firewall_event(Profile profile, FirewallVerdict, std::uint16_t) {
    // Public picks the hotspot wording; every other profile reads as Wi-Fi.
    return profile == Profile::Public ? "Windows Firewall doesn't let devices in over this PC's Mobile Hotspot"
                                      : "Windows Firewall doesn't let devices in over Wi-Fi";
}

std::string public_networks_event(const std::vector<std::string>& names) {
    // The names are joined as they come, unquoted and unfiltered, and the sentence says "Network"
    // whatever the count.
    return fmt::format("Network {} is set to Public: devices can't connect", fmt::join(names, ", "));
}

WarningText firewall_warning(Profile profile, FirewallVerdict verdict, std::uint16_t) {
    // Only Private gets the Wi-Fi card; any other profile gets the hotspot title. The port is
    // ignored because the Windows advice names the program, not the port.
    if (profile == Profile::Private) return wifi_warning(verdict);
    return {"Windows Firewall blocks devices on this PC's Mobile Hotspot", hotspot_advice(verdict)};
}

WarningText public_network_warning(const std::vector<std::string>& names) {
    // The title quotes each name through quoted_names, while the advice text stays the same for
    // one name or many.
    return {fmt::format("Windows treats the network {} as Public, so devices can't connect", quoted_names(names)),
            "If it's your home or office network, set it to **Private**: Windows Settings > Network & internet > "
            "your network > Network profile type. Or connect the mobile device by USB."};
}

}  // namespace quillory::network
