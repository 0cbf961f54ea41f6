#pragma once
// The words for what the network watcher finds: its event-log lines and the
// warning cards of the Home and Pair pages. Each system names its own
// firewall and what to do about it: Windows its firewall's rules and network
// profiles, POSIX firewalld's zones (see firewalld.hpp for what counts there).

#include <cstdint>
#include <string>
#include <vector>

#include "integration/network.hpp"

namespace quillory::network {

// One event-log line for a firewall verdict other than Allowed on a profile;
// `port` is the server's TCP port.
std::string firewall_event(Profile profile, FirewallVerdict verdict, std::uint16_t port);

// One event-log line for a non-empty list of Public networks (their names
// joined by ", ").
std::string public_networks_event(const std::vector<std::string>& names);

// A warning card: its title, then its advice, marked up ("**" around the
// strong words).
struct WarningText {
    std::string title;
    std::string advice;
};

// The card for a firewall verdict other than Allowed on a profile. A verdict
// this build doesn't know reads as the strictest.
WarningText firewall_warning(Profile profile, FirewallVerdict verdict, std::uint16_t port);

// The card for a non-empty list of Public networks.
WarningText public_network_warning(const std::vector<std::string>& names);

// The names as a card shows them: each printable and in straight double
// quotes, joined by ", ".
std::string quoted_names(const std::vector<std::string>& names);

}  // namespace quillory::network
