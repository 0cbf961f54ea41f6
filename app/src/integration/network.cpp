/*
 * Runs the network watcher's schedule. watch_loop drives one Watcher pass per interval. Each pass
 * probes the hotspot, runs the firewall checks when due or retried, and always reads the Public
 * networks. The status is written only when a result differs from what it holds, with an event
 * line for problems. The Watcher keeps the pass count, the previous hotspot state and two retry
 * flags between passes.
 */
#include "integration/network.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "integration/network_text.hpp"
#include "quillory/core/log.hpp"
#include "quillory/core/process.hpp"
#include "quillory/core/thread_name.hpp"

namespace quillory::network {

namespace {

constexpr const char* log_target = "quillory::network";

// Passes 1, 7, 13, ...: the first, then every 30 seconds.
bool is_check_pass(std::uint32_t pass) { return pass % 6 == 1; }

// Stores a changed verdict (Public is the hotspot's, Private Wi-Fi's) with
// its event-log line unless it is Allowed.
void store_verdict(status::SharedStatus& status, Profile profile, FirewallVerdict verdict) {
    // The event and the field change in one update. s.port is the port at that moment.
    status.update([&](status::ServiceStatus& s) {
        if (verdict != FirewallVerdict::Allowed) s.push_event(firewall_event(profile, verdict, s.port));
        (profile == Profile::Public ? s.hotspot_firewall : s.wifi_firewall) = verdict;
    });
}

}  // namespace

FirewallQuery Watcher::query(const status::SharedStatus& status, Profile profile) const {
    // Both fields come from one snapshot, so a port is given only while the server listens.
    const auto snapshot = status.snapshot();
    return FirewallQuery{
        .exe = *exe_,
        .port = snapshot.listening ? std::optional<std::uint16_t>(snapshot.port) : std::nullopt,
        .profile = profile,
    };
}

void Watcher::check_hotspot(const Probes& probes, status::SharedStatus& status, bool hotspot) {
    // Switched off: nothing to report, and nothing to ask.
    const auto asked = query(status, Profile::Public);
    // With the hotspot off the Public verdict becomes Allowed without a probe, which clears a
    // problem shown earlier.
    auto verdict = hotspot ? probes.firewall_verdict(asked) : Result<FirewallVerdict>(FirewallVerdict::Allowed);
    // A retry is armed only for a failure without a port. For example, pass 1 runs before the
    // server listens; pass 2, five seconds later, asks again instead of waiting for pass 7.
    hotspot_retry_ = !verdict && !asked.port;
    if (!verdict) {
        QLOG_DEBUG(log_target, fmt::format("firewall (hotspot): {}", verdict.error().joined()));
        return;
    }
    // The comparison keeps a standing problem from adding its event line on every check pass.
    if (status.snapshot().hotspot_firewall != *verdict) store_verdict(status, Profile::Public, *verdict);
}

void Watcher::check_wifi(const Probes& probes, status::SharedStatus& status) {
    const auto asked = query(status, Profile::Private);
    auto verdict = probes.firewall_verdict(asked);
    wifi_retry_ = !verdict && !asked.port;
    if (!verdict) {
        QLOG_DEBUG(log_target, fmt::format("firewall: {}", verdict.error().joined()));
        return;
    }
    if (status.snapshot().wifi_firewall != *verdict) store_verdict(status, Profile::Private, *verdict);
}

void Watcher::check_public_networks(const Probes& probes, status::SharedStatus& status) {
    auto names = probes.public_networks();
    if (!names) {
        QLOG_DEBUG(log_target, fmt::format("network profile: {}", names.error().joined()));
        return;
    }
    // Sorting makes the comparison ignore the probe's order: [wlan0, eth0] equals [eth0, wlan0].
    std::stable_sort(names->begin(), names->end());  // by bytes; duplicates stay
    if (status.snapshot().public_networks == *names) return;
    status.update([&](status::ServiceStatus& s) {
        // A list that becomes empty is stored without a line.
        if (!names->empty()) s.push_event(public_networks_event(*names));
        s.public_networks = std::move(*names);
    });
}

void Watcher::pass(const Probes& probes, status::SharedStatus& status) {
    // The hotspot is probed on every pass, even without exe_, so a switch can trigger the hotspot
    // check at once.
    const bool hotspot = probes.hotspot_active();
    // Incremented before the test, so the first pass is 1, a check pass.
    ++pass_;
    const bool check_pass = is_check_pass(pass_);
    if (exe_) {
        // A failed query waits for the next check pass, unless it failed
        // before the server listened: then it is asked as soon as it does.
        if (check_pass || hotspot != hotspot_before_ || hotspot_retry_) check_hotspot(probes, status, hotspot);
        if (check_pass || wifi_retry_) check_wifi(probes, status);
    }
    check_public_networks(probes, status);
    // Stored after the checks, so the comparison above sees the previous pass's state.
    hotspot_before_ = hotspot;
}

void watch_loop(const Probes& probes, status::SharedStatus& status, std::optional<std::filesystem::path> exe,
                std::chrono::steady_clock::duration interval, StopSignal& stop) {
    Watcher watcher(std::move(exe));
    while (!stop.requested()) {
        watcher.pass(probes, status);
        if (!stop.sleep(interval)) return;
    }
}

void watcher_thread(status::SharedStatus status, StopSignal& stop) {
    thread_name::set_current("quillory-network");
    // The probes are made here, on the thread that uses them, as open_probes requires.
    auto probes = open_probes();
    if (!probes) {
        QLOG_WARN(log_target, fmt::format("can't check the network profile: {}", probes.error().joined()));
        return;
    }
    watch_loop(*probes, status, process::current_exe(), pass_interval, stop);
}

StoppableThread spawn_watcher(status::SharedStatus status) {
    try {
        // The status is moved into the thread's function, so the thread holds its own handle to
        // it.
        return StoppableThread([status = std::move(status)](StopSignal& stop) mutable {
            watcher_thread(std::move(status), stop);
        });
    } catch (const std::system_error& e) {
        QLOG_WARN(log_target, fmt::format("can't watch the network profile: {}", e.code().message()));
        return {};
    }
}

}  // namespace quillory::network
