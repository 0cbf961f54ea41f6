#pragma once
// The network-profile and firewall watcher. The thread "quillory-network"
// checks every 5 seconds whether the PC's mobile hotspot is on and which
// connected networks the system treats as Public, and every sixth pass (the
// first, then every 30 seconds), or at once when the hotspot is switched on
// or off, whether the firewall lets devices reach this program over Wi-Fi
// and over the hotspot. What it finds goes into the shared status, with an
// event-log line when a problem appears; the Home page and the console show
// them.
//
// The schedule, the change detection and the texts are here and portable;
// the per-OS part is `Probes`. Windows asks its firewall policy and network
// list over COM. POSIX asks firewalld over D-Bus when it runs on the system
// bus (see firewalld.hpp) and otherwise has nothing to report.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillory/core/error.hpp"
#include "quillory/core/stop_signal.hpp"
#include "status/status.hpp"

namespace quillory::network {

using status::FirewallVerdict;

// The network profile a firewall check is about: Private is Wi-Fi at home or
// at work, Public the network of the PC's own mobile hotspot.
enum class Profile : std::uint8_t { Private, Public };

struct FirewallQuery {
    std::filesystem::path exe;          // this program's executable
    std::optional<std::uint16_t> port;  // the server's TCP port, once it listens
    Profile profile = Profile::Private;
};

// What the watcher asks the system. Each may block for a while; none is
// called with a lock held.
struct Probes {
    // Whether the PC's own mobile hotspot is on.
    std::function<bool()> hotspot_active;
    // The firewall's verdict on this program's inbound connections.
    std::function<Result<FirewallVerdict>(const FirewallQuery&)> firewall_verdict;
    // The names of the connected networks treated as Public, in any order.
    std::function<Result<std::vector<std::string>>()> public_networks;
};

// This system's probes, made on the thread that uses them (on Windows that
// thread's COM apartment). A failure ends the watcher.
Result<Probes> open_probes();

// What the watcher keeps from pass to pass.
class Watcher {
public:
    // Without the program's own path the firewall checks are left out.
    explicit Watcher(std::optional<std::filesystem::path> exe) : exe_(std::move(exe)) {}

    // One pass: the hotspot check on a check pass or when the hotspot was
    // switched, the Wi-Fi check on a check pass, the Public-network check
    // always. A value is written (with its event, if it is a problem) only
    // when it differs from the status. A firewall query that fails leaves the
    // value as it is until the next check pass; one made before the server
    // listened (no port) is asked again in the next pass.
    void pass(const Probes& probes, status::SharedStatus& status);

    std::uint32_t passes() const { return pass_; }

private:
    void check_hotspot(const Probes& probes, status::SharedStatus& status, bool hotspot);
    void check_wifi(const Probes& probes, status::SharedStatus& status);
    static void check_public_networks(const Probes& probes, status::SharedStatus& status);
    FirewallQuery query(const status::SharedStatus& status, Profile profile) const;

    std::optional<std::filesystem::path> exe_;
    bool hotspot_before_ = false;
    std::uint32_t pass_ = 0;
    bool hotspot_retry_ = false;
    bool wifi_retry_ = false;
};

inline constexpr std::chrono::seconds pass_interval{5};

// A pass at once, then one every `interval` after the previous pass ended,
// until `stop` is requested.
void watch_loop(const Probes& probes, status::SharedStatus& status, std::optional<std::filesystem::path> exe,
                std::chrono::steady_clock::duration interval, StopSignal& stop);

// The thread's body: this system's probes and the program's own path, then
// the loop until `stop`. Probes that can't be made are the warning "can't
// check the network profile: {}", and the thread ends.
void watcher_thread(status::SharedStatus status, StopSignal& stop);

// Starts the thread "quillory-network" and returns it at once: destroying it
// asks the thread to stop and joins it (after the pass under way, if any).
// A thread that can't be created is the warning "can't watch the network
// profile: {}" (and an empty handle), and the program runs on without it.
StoppableThread spawn_watcher(status::SharedStatus status);

}  // namespace quillory::network
