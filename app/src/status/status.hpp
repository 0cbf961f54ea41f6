#pragma once
// The shared service status: everything the user sees of the running
// service, behind one mutex, with a change counter that readers wait on and
// the window's repaint hook. Every change goes through SharedStatus::update:
// lock, change, unlock; count the change and wake the waiters; call the hook.
// The three locks are never held together, and the status lock is never held
// across a wait, a channel send, file or network work.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillory/engine/engine.hpp"
#include "quillory/engine/latency.hpp"
#include "quillory/engine/socket_addr.hpp"
#include "quillory/protocol/message.hpp"
#include "quillory/server/adb.hpp"
#include "quillory/server/server.hpp"

namespace quillory::status {

// The firewall's verdict on this program's inbound connections for one
// network profile: no rule while inbound connections are blocked by default,
// a rule that blocks it, every inbound connection blocked, or allowed (also
// "nothing to report").
enum class FirewallVerdict : std::uint8_t {
    NoRule = 0,
    Blocked = 1,
    BlocksAllInbound = 2,
    Allowed = 0xFF,
};

// One event-log line; ids run from 0 and are never reused.
struct StatusEvent {
    std::string text;
    std::uint64_t id = 0;
    bool operator==(const StatusEvent&) const = default;
};

inline constexpr std::size_t event_log_capacity = 100;

struct SessionStatus {
    std::string name;
    std::optional<protocol::PenConfig> pen;  // none until the device sends its settings
    PhoneId phone_id{};
    engine::Transport transport = engine::Transport::Wifi;
};

// The foreground window belongs to a program that runs as administrator.
struct ElevatedForeground {
    struct Unnamed {  // shown as "the active window"
        bool operator==(const Unnamed&) const = default;
    };
    struct Program {
        std::string file_name;
        bool operator==(const Program&) const = default;
    };
    std::variant<Unnamed, Program> value;
    bool operator==(const ElevatedForeground&) const = default;
    // The file name, or "the active window".
    std::string display() const;
};

struct UsbState {
    struct Off {
        bool operator==(const Off&) const = default;
    };
    struct Searching {
        bool operator==(const Searching&) const = default;
    };
    struct AdbMissing {
        bool operator==(const AdbMissing&) const = default;
    };
    struct AdbFound {
        std::filesystem::path path;
        bool operator==(const AdbFound&) const = default;
    };
    std::variant<Off, Searching, AdbMissing, AdbFound> value = Searching{};
    bool operator==(const UsbState&) const = default;
};

struct UsbSetupState {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Downloading {
        std::uint64_t received = 0;
        std::uint64_t total = 0;
        bool operator==(const Downloading&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Idle, Downloading, Ready, Failed> value = Idle{};
    bool operator==(const UsbSetupState&) const = default;
};

// A paired device without its key.
struct PairedDeviceSummary {
    std::string name;
    PhoneId phone_id{};
    bool operator==(const PairedDeviceSummary&) const = default;
};

// Name and id of each device, in the same order; the keys stay behind.
std::vector<PairedDeviceSummary> paired_summaries(const std::vector<engine::PairedPhone>& phones);

struct ServiceStatus {
    std::optional<latency::LatencyStats> latency;
    std::string pc_name;
    std::vector<net::IpAddr> addresses;
    std::vector<PairedDeviceSummary> paired;
    std::vector<adb::AdbDevice> usb_devices;
    std::vector<std::string> public_networks;  // sorted
    std::deque<StatusEvent> events;            // oldest first, at most 100
    std::optional<std::string> listen_error;
    std::optional<SessionStatus> session;
    std::optional<server::PairingInfo> pairing;
    std::optional<std::string> just_paired;
    std::optional<std::string> mdns_error;
    std::optional<ElevatedForeground> elevated_foreground;
    UsbState usb;
    UsbSetupState usb_setup;
    std::uint64_t next_event_id = 0;
    std::uint16_t port = 0;
    bool listening = false;
    FirewallVerdict wifi_firewall = FirewallVerdict::Allowed;
    FirewallVerdict hotspot_firewall = FirewallVerdict::Allowed;

    // Appends a line to the event log (the caller holds the status lock):
    // the oldest line goes first when 100 are held; the line gets
    // next_event_id, which then grows by 1.
    void push_event(std::string text);
    void push_event_str(std::string_view text) { push_event(std::string(text)); }
};

// The window's callback; may be called from any thread, must not touch the status.
using RepaintHook = std::function<void()>;

namespace detail {
struct CounterState;
struct Shared;
}  // namespace detail

enum class WaitResult { Changed, Timeout, Closed };

// A receiver of the change counter. It remembers the value it last saw; a
// wait returns at the first change after that (several changes count as one)
// and reports Closed once every SharedStatus is gone and no change is pending.
class ChangeReceiver {
public:
    explicit ChangeReceiver(std::shared_ptr<detail::CounterState> state);
    ChangeReceiver(ChangeReceiver&&) noexcept;
    ChangeReceiver& operator=(ChangeReceiver&&) noexcept;
    ~ChangeReceiver();

    std::uint64_t seen() const { return seen_; }
    // The counter differs from the value last seen (does not mark it seen).
    bool has_changed() const;
    // Blocks until a change, then marks it seen.
    WaitResult wait();
    WaitResult wait_until(std::chrono::steady_clock::time_point deadline);
    WaitResult wait_for(std::chrono::steady_clock::duration timeout) {
        return wait_until(std::chrono::steady_clock::now() + timeout);
    }
    // Marks the current value seen; returns true when it had moved on.
    bool mark_seen();
    // For asynchronous waiters: called after every change and once when the
    // counter closes, on the writer's thread and outside every lock. It must
    // not block, and should own what it uses: a call already under way may
    // still run once after the waker was replaced or removed.
    void set_waker(std::function<void()> waker);

private:
    std::shared_ptr<detail::CounterState> state_;
    std::uint64_t seen_ = 0;
    std::uint64_t waker_id_ = 0;
};

class SharedStatus {
public:
    // The initial status, no hook, the counter at 0.
    SharedStatus();

    // The only way to change the status; `change` runs under the status lock
    // and must not wait, send on a channel or do I/O.
    template <class F>
    void update(F&& change) {
        {
            std::lock_guard lock(status_mutex());
            change(status_ref());
        }
        count_change();
        call_repaint_hook();
    }

    // A complete, independent copy.
    ServiceStatus snapshot() const;
    // A receiver that has seen the counter's current value.
    ChangeReceiver subscribe() const;
    std::uint64_t changes() const;
    // Installs the hook, releasing any earlier one.
    void set_repaint_hook(RepaintHook hook);

    // Stores the advertisement's error; no event-log line.
    void set_mdns_error(std::string error);

private:
    std::mutex& status_mutex() const;
    ServiceStatus& status_ref() const;
    void count_change() const;
    void call_repaint_hook() const;

    std::shared_ptr<detail::Shared> shared_;
};

}  // namespace quillory::status
