#pragma once
// The service task: the one task between the user-facing parts (window, tray
// menu, console, main) and the connection server. It owns the server, the
// mDNS advertisement and the adb watcher, reads the user's commands and the
// server's events, and keeps the shared status current.
//
//   auto [handle, task] = service::spawn(runtime.get_executor(), std::move(inputs));
//   handle.send({service::ServiceCommand::OpenPairing{}});
//   ...
//   handle.send({service::ServiceCommand::Quit{}});
//   service::shutdown_wait(task);   // at most 3 seconds
//
// Every source the task reads (commands, engine events, adb reports, the
// USB-restart signal, the 1-second tick) feeds one queue that is served in
// arrival order, one item at a time; while an item awaits the server or a
// store save, the queue buffers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "integration/foreground.hpp"
#include "quillory/core/async.hpp"
#include "quillory/core/channel.hpp"
#include "quillory/core/error.hpp"
#include "quillory/engine/engine.hpp"
#include "quillory/inject/injector.hpp"
#include "quillory/server/adb.hpp"
#include "quillory/server/server.hpp"
#include "service/usb_setup.hpp"
#include "status/status.hpp"
#include "storage/config.hpp"
#include "storage/store.hpp"

namespace quillory::service {

// One request to the service.
struct ServiceCommand {
    struct OpenPairing {};
    struct ClosePairing {};
    struct Forget {
        PhoneId phone_id{};
    };
    struct Rename {
        PhoneId phone_id{};
        std::string name;
    };
    struct SetUpUsb {};
    struct UsbSettings {
        bool use_usb = true;
        std::optional<std::filesystem::path> adb_path;
    };
    struct Quit {};
    std::variant<OpenPairing, ClosePairing, Forget, Rename, SetUpUsb, UsbSettings, Quit> value;
};

// What main, the window, the tray menu and the console hold of the service.
// Copies reach the same service.
struct ServiceHandle {
    status::SharedStatus status;
    Sender<ServiceCommand> commands;

    // Never blocks; a command for a service that has ended is dropped.
    void send(ServiceCommand command) const { (void)commands.send(std::move(command)); }
};

// Moved into the task by spawn.
struct ServiceInputs {
    injector::InjectorSender injector;
    config::AppConfig config;  // the service's own copy
    store::DeviceStore store;
    std::vector<engine::PairedPhone> paired;  // as loaded; the engine owns them from the start on
    status::SharedStatus status;
    std::filesystem::path platform_tools_dir;
};

// What the service asks of the machine; tests replace parts of it.
struct Environment {
    std::function<std::vector<net::IpAddr>()> pairing_addresses;  // server::pairing_addresses
    // Whether the addresses may have changed since the last ask
    // (server::AddressChanges); without it they are listed at every tick.
    std::function<bool()> addresses_changed;
    foreground::System foreground = foreground::real_system();
    // Starts the USB set-up on a thread that the service then owns: it asks
    // that thread to stop and waits for it before it ends (spawn_usb_setup).
    std::function<Result<std::jthread>(std::filesystem::path, status::SharedStatus, UsbRestartSender)> start_usb_setup;
    adb::WatchTimings adb_timings;
    std::chrono::steady_clock::duration tick_interval = std::chrono::seconds(1);

    static Environment real();
};

// The server's InjectSink: each pen command goes to the injector thread,
// and is dropped without a word once that thread has ended.
inline injector::InjectSink input_callback(injector::InjectorSender sender) {
    return injector::sink_for(std::move(sender));
}

// The record from which the adb watcher task is started and restarted.
// Dropping it aborts the running watcher.
struct UsbWatcher {
    std::filesystem::path platform_tools_dir;
    std::optional<std::filesystem::path> adb_path;
    Sender<adb::UsbStatus> status_tx;
    async::Task task;
    std::uint16_t port = 0;
    bool use_usb = true;
    asio::any_io_executor executor;  // the service's: the watcher gets a strand of its own
    adb::WatchTimings timings;

    explicit UsbWatcher(Sender<adb::UsbStatus> tx) : status_tx(std::move(tx)) {}
    UsbWatcher(const UsbWatcher&) = delete;
    UsbWatcher& operator=(const UsbWatcher&) = delete;
    ~UsbWatcher() { task.abort(); }
};

// Aborts the running watcher (adb reverse children finish by themselves,
// track-devices dies with the task), shows `usb` as Off or Searching with no
// devices in one update, then starts a new watcher when USB is on.
void restart_usb_watcher(UsbWatcher& watcher, status::SharedStatus status);

// Saves the server's paired devices to the store and shows them. When the
// server has gone there is no list: the store and the shown list are left
// as they are and the failure is reported like a failed write, in the event
// log only.
asio::awaitable<void> save_devices(const server::ServerHandle& server, store::DeviceStore& store,
                                   status::SharedStatus status);

using status::paired_summaries;

// The task body; ends after Quit or once every ServiceHandle is gone. The
// adb watcher and the tick run on `runtime` beside this task; the server
// runs on a thread of its own, so no step of the service (a slow save, an
// address scan) ever holds up pen input.
asio::awaitable<void> run(asio::any_io_executor runtime, ServiceInputs inputs, Receiver<ServiceCommand> commands,
                          Environment env);

struct Spawned {
    ServiceHandle handle;
    async::Task task;
};

// Starts the task on a strand of `executor` (the runtime's executor), with a
// new command channel.
Spawned spawn(const asio::any_io_executor& executor, ServiceInputs inputs, Environment env = Environment::real());

// Main's bounded wait for the task after Quit: returns once it has ended or
// `limit` has passed, whichever comes first.
void shutdown_wait(const async::Task& task, std::chrono::steady_clock::duration limit = std::chrono::seconds(3));

// The user-facing texts of the service that other parts compare against.
std::string listen_error_text(std::uint16_t port, const Error& error);
std::string_view transport_name(engine::Transport transport);  // "Wi-Fi", "USB"

}  // namespace quillory::service
