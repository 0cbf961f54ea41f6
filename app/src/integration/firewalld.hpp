#pragma once
// The network watcher's probes on POSIX: firewalld, asked over D-Bus.
//
// Each active interface (up, with a local IPv4 address) is in one firewalld
// zone: the one firewalld names for it, else the default zone. The hotspot's
// interfaces (NetworkManager's shared connections: the one carrying
// 10.42.0.1, or any in the zone "nm-shared") stand for the Public profile,
// every other active interface for the Private one (Wi-Fi); the hotspot is on
// while one of them is active. For a profile's interfaces:
// - panic mode (every packet dropped) is BlocksAllInbound;
// - a zone whose target rejects or drops what no rule accepts ("default",
//   "%%REJECT%%", "REJECT", "DROP") and that opens the program's TCP port
//   neither as a port (or range) nor through one of its services is NoRule;
// - otherwise, and for a profile without interfaces, Allowed.
// A zone without a target, or listing more services than are walked, is a
// failed query. The Public networks are the active interfaces whose zone is
// "public".
//
// firewalld asks polkit whether the caller may read, with interaction
// allowed, so a read the policy grants only with a password would bring up a
// prompt. Before reading, the probes ask polkit themselves, without
// interaction; what they may not read is unknown (nothing to report), and
// one INFO line says so and how to allow it. When firewalld itself answers
// "not authorized" (no polkit, and not root), its zones stay unknown for the
// rest of the run. Without a bus, or with no firewalld on it, there is
// nothing to report either: Allowed, and no Public networks; the hotspot is
// then told by its address alone.

#include <optional>
#include <string>

#include "integration/network.hpp"

namespace quillory::network::firewalld {

// Probes that ask firewalld on the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else
// the standard socket), or on the bus at `bus_address` (tests). They connect
// afresh for every question, so a bus or firewalld that comes or goes later
// is seen. What they keep for the run belongs to the probes made by one call.
Probes probes(std::optional<std::string> bus_address = std::nullopt);

}  // namespace quillory::network::firewalld
