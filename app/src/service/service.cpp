/*
 * Runs the service after a start: it fills in the first status, starts the server, advertises it
 * over mDNS when configured, and starts the USB watcher. Commands, engine events, USB reports,
 * watcher restart requests and periodic ticks then all reach one queue, and Service serves its
 * items one at a time on this coroutine's executor. A Forwarder moves each source channel's items
 * into that queue, and tick_loop pushes the ticks. When the queue ends or an item says stop, run
 * takes everything down in a fixed order. If the server can't listen, the status shows why and
 * commands are read until Quit.
 */
#include "service/service.hpp"

#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>

#include <asio.hpp>
#include <fmt/format.h>

#include "integration/platform_tools.hpp"
#include "quillory/core/base64.hpp"
#include "quillory/core/log.hpp"
#include "quillory/server/local_addresses.hpp"
#include "quillory/server/mdns.hpp"
#include "service/listen_text.hpp"

namespace quillory::service {

namespace {

constexpr const char* log_target = "quillory::service";

// Merges several lambdas into one callable so std::visit picks the lambda whose parameter matches
// the held alternative; on_usb relies on it.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// Pushed by tick_loop; serving it runs on_tick.
struct Tick {};
// Queued once, by the command forwarder only, when the command channel closes; serve returns false
// for it, which ends the service loop.
struct CommandsClosed {};

// One item of the service's queue.
using Item = std::variant<ServiceCommand, engine::EngineEvent, adb::UsbStatus, UsbRestart, Tick, CommandsClosed>;

// Moves everything a source channel receives into the service's queue, in
// order, on whichever thread sent it. When the source closes, `on_close`
// (if any) is queued once.
template <class T>
class Forwarder : public std::enable_shared_from_this<Forwarder<T>> {
public:
    // The forwarder is shared so the waker can hold only a weak_ptr: the source it is installed in
    // belongs to the forwarder, so a strong pointer would keep it alive for ever. Once the
    // forwarder is gone, the waker's lock fails and it does nothing.
    static std::shared_ptr<Forwarder> start(Receiver<T> source, Sender<Item> queue, std::optional<Item> on_close) {
        auto self = std::shared_ptr<Forwarder>(new Forwarder(std::move(source), std::move(queue), std::move(on_close)));
        std::weak_ptr<Forwarder> weak = self;
        self->source_.set_waker([weak] {
            if (auto f = weak.lock()) f->drain();
        });
        self->drain();  // anything sent before the waker was in place
        return self;
    }

    // Stops forwarding; what the source still holds is dropped.
    void stop() {
        std::lock_guard lock(mutex_);
        // A second call does nothing, so an explicit stop followed by the destructor's stop is
        // harmless.
        if (stopped_) return;
        stopped_ = true;
        source_.close();
        // Releases this forwarder's hold on the queue, so the queue no longer counts it as a
        // sender.
        queue_ = Sender<Item>(nullptr);
    }

    ~Forwarder() { stop(); }

private:
    Forwarder(Receiver<T> source, Sender<Item> queue, std::optional<Item> on_close)
        : source_(std::move(source)), queue_(std::move(queue)), on_close_(std::move(on_close)) {}

    // Wraps each received value as the T alternative of Item and sends it, until try_recv returns
    // nothing. What send returns is ignored, so a value sent into a closed queue is lost.
    void drain() {
        // The lock keeps the source's order when several senders wake us at once.
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        for (;;) {
            bool closed = false;
            auto value = source_.try_recv(&closed);
            if (value) {
                queue_.send(Item(std::in_place_type<T>, std::move(*value)));
                continue;
            }
            // on_close_ is reset after sending, so a later wake of an already closed source never
            // queues the close item a second time.
            if (closed && on_close_) {
                queue_.send(std::move(*on_close_));
                on_close_.reset();
            }
            return;
        }
    }

    std::mutex mutex_;
    bool stopped_ = false;
    Receiver<T> source_;
    Sender<Item> queue_;
    std::optional<Item> on_close_;
};

// Maps a foreground finding to the status form: None means no elevated window. The final return
// covers a kind outside the listed enumerators.
std::optional<status::ElevatedForeground> to_status(const foreground::Finding& finding) {
    switch (finding.kind) {
        case foreground::Finding::Kind::None:
            return std::nullopt;
        case foreground::Finding::Kind::Unnamed:
            return status::ElevatedForeground{status::ElevatedForeground::Unnamed{}};
        case foreground::Finding::Kind::App:
            return status::ElevatedForeground{status::ElevatedForeground::Program{finding.name}};
    }
    return std::nullopt;
}

// Used both at start and on every watcher restart, so the shown state always begins at Searching
// or Off.
status::UsbState usb_start_state(bool use_usb) {
    if (use_usb) return status::UsbState{status::UsbState::Searching{}};
    return status::UsbState{status::UsbState::Off{}};
}

// The running service after a successful start.
class Service {
public:
    // Every reference points into run's frame, and the Service lives in an inner scope there, so
    // they outlive it.
    Service(ServiceInputs& inputs, Environment& env, server::ServerHandle& server, UsbWatcher& usb,
            Sender<UsbRestart> usb_restart)
        : inputs_(inputs),
          env_(env),
          server_(server),
          usb_(usb),
          usb_restart_(std::move(usb_restart)) {}

    // Serves one item; false when the service must stop.
    asio::awaitable<bool> serve(Item item) {
        // An item holds exactly one alternative, so at most one branch acts. Only a command can
        // return false (Quit), and so can CommandsClosed; every other item keeps the service
        // running.
        if (auto* command = std::get_if<ServiceCommand>(&item)) co_return co_await on_command(std::move(*command));
        if (std::holds_alternative<CommandsClosed>(item)) co_return false;
        if (auto* event = std::get_if<engine::EngineEvent>(&item)) co_await on_event(std::move(*event));
        if (auto* report = std::get_if<adb::UsbStatus>(&item)) on_usb(std::move(*report));
        if (std::holds_alternative<UsbRestart>(item)) restart_usb_watcher(usb_, status());
        if (std::holds_alternative<Tick>(item)) co_await on_tick();
        co_return true;
    }

private:
    status::SharedStatus& status() { return inputs_.status; }

    asio::awaitable<bool> on_command(ServiceCommand command) {
        using C = ServiceCommand;
        if (std::holds_alternative<C::Quit>(command.value)) co_return false;
        if (std::holds_alternative<C::OpenPairing>(command.value)) {
            // just_paired is cleared so that an earlier "paired with" result doesn't show beside
            // the new window.
            auto info = co_await server_.open_pairing_window();
            status().update([&](status::ServiceStatus& s) {
                s.pairing = std::move(info);
                s.just_paired.reset();
                s.push_event_str("Pairing window open");
            });
        } else if (std::holds_alternative<C::ClosePairing>(command.value)) {
            server_.send({server::ServerCommand::ClosePairingWindow{}});
        } else if (auto* forget = std::get_if<C::Forget>(&command.value)) {
            // The save comes after the command is sent, so the phone list is asked for only after
            // the change has been requested.
            server_.send({server::ServerCommand::ForgetPhone{forget->phone_id}});
            co_await save_devices(server_, inputs_.store, status());
        } else if (auto* rename = std::get_if<C::Rename>(&command.value)) {
            server_.send({server::ServerCommand::RenamePhone{rename->phone_id, std::move(rename->name)}});
            co_await save_devices(server_, inputs_.store, status());
        } else if (std::holds_alternative<C::SetUpUsb>(command.value)) {
            set_up_usb();
        } else if (auto* settings = std::get_if<C::UsbSettings>(&command.value)) {
            // The new settings take effect only through the restart that follows, which replaces
            // the running watcher.
            usb_.use_usb = settings->use_usb;
            usb_.adb_path = std::move(settings->adb_path);
            restart_usb_watcher(usb_, status());
        }
        co_return true;
    }

    void set_up_usb() {
        // A request made while a download is already shown is ignored, so two set-ups never run at
        // once from here.
        if (std::holds_alternative<status::UsbSetupState::Downloading>(status().snapshot().usb_setup.value)) return;
        status().update([&](status::ServiceStatus& s) {
            s.usb_setup.value = status::UsbSetupState::Downloading{0, platform_tools::archive_size};
            s.push_event(fmt::format("Downloading Google's platform-tools {}", platform_tools::version));
        });
        // The set-up gets the shared status and the restart sender, so it can report progress
        // itself and ask, through the queue, for the watcher to restart.
        auto started = env_.start_usb_setup(inputs_.platform_tools_dir, inputs_.status, usb_restart_);
        if (started) {
            // The last set-up has shown its result, so its thread is ending, if not gone.
            usb_setup_ = std::move(*started);
        } else {
            // Without its thread the set-up can't run; show it as failed, not as a download for ever.
            const auto text = started.error().joined();
            QLOG_WARN(log_target, fmt::format("platform-tools download failed: {}", text));
            status().update([&](status::ServiceStatus& s) {
                s.usb_setup.value = status::UsbSetupState::Failed{text};
                s.push_event_str("Setting up USB connectivity failed");
            });
        }
    }

    asio::awaitable<void> on_event(engine::EngineEvent event) {
        if (auto* started = std::get_if<engine::SessionStarted>(&event)) {
            // Remembers the latest started session, so pen settings from any other session can be
            // told apart.
            shown_session_ = started->session_id;
            status().update([&](status::ServiceStatus& s) {
                s.push_event(fmt::format("{} connected over {}", started->device_name, transport_name(started->transport)));
                s.session = status::SessionStatus{started->device_name, std::nullopt, started->phone_id, started->transport};
            });
        } else if (auto* ended = std::get_if<engine::SessionEnded>(&event)) {
            status().update([&](status::ServiceStatus& s) {
                // An end for a phone other than the shown one is ignored, e.g. an older session
                // closing after a newer one has taken over.
                if (!s.session || s.session->phone_id != ended->phone_id) return;
                s.push_event(fmt::format("{} disconnected", s.session->name));
                s.session.reset();
                s.latency.reset();
                s.elevated_foreground.reset();
                shown_session_.reset();
            });
        } else if (auto* paired = std::get_if<engine::PhonePaired>(&event)) {
            // Saved first, so the stored list already holds the new phone before "Paired with" is
            // shown.
            co_await save_devices(server_, inputs_.store, status());
            status().update([&](status::ServiceStatus& s) {
                s.push_event(fmt::format("Paired with {}", paired->phone.name));
                s.just_paired = paired->phone.name;
            });
        } else if (std::holds_alternative<engine::PairingSecretRotated>(event)) {
            auto info = co_await server_.pairing_info();
            status().update([&](status::ServiceStatus& s) {
                s.pairing = std::move(info);
                s.push_event_str("5 wrong pairing attempts: new code");
            });
        } else if (auto* closed = std::get_if<engine::PairingWindowClosed>(&event)) {
            using Kind = engine::PairingWindowCloseReason::Kind;
            status().update([&](status::ServiceStatus& s) {
                // The pairing info is cleared whatever the reason; only Expired and Cancelled add
                // an event line.
                s.pairing.reset();
                if (closed->reason.kind == Kind::Expired) s.push_event_str("Pairing window expired");
                if (closed->reason.kind == Kind::Cancelled) s.push_event_str("Pairing window closed");
            });
        } else if (auto* pen = std::get_if<engine::PenSettingsReceived>(&event)) {
            // Only the shown session's settings: an older session that lost the
            // active role stays connected and may still send its own, which must
            // not be shown under the new device's name.
            const bool shown = shown_session_ == pen->session_id;
            status().update([&](status::ServiceStatus& s) {
                if (shown && s.session) s.session->pen = pen->pen;
            });
        }
        // RoundTrip: nothing to show.
    }

    void on_usb(adb::UsbStatus report) {
        status().update([&](status::ServiceStatus& s) {
            std::visit(Overloaded{
                           [&](adb::UsbStatus::AdbMissing&) {
                               s.usb.value = status::UsbState::AdbMissing{};
                               s.usb_devices.clear();
                           },
                           [&](adb::UsbStatus::AdbFound& found) {
                               s.usb.value = status::UsbState::AdbFound{std::move(found.path)};
                           },
                           [&](adb::UsbStatus::Devices& devices) { s.usb_devices = std::move(devices.devices); },
                       },
                       report.value);
        });
    }

    asio::awaitable<void> on_tick() {
        const auto snapshot = status().snapshot();
        // Latency means something only while a session is shown; without one
        // the idle server is not woken every second to say it has none.
        std::optional<latency::LatencyStats> latency;
        if (snapshot.session) {
            // A failed latency reply leaves latency empty, which still counts as a change when a
            // value was shown before.
            if (auto reply = co_await server_.latency()) latency = std::move(reply->second);
        }
        auto addresses = current_addresses(snapshot.addresses);

        std::optional<status::ElevatedForeground> elevated;
        if (snapshot.session) elevated = to_status(foreground::check(env_.foreground));

        std::optional<std::optional<server::PairingInfo>> refreshed;
        // The pairing info is asked for again only while a window is open and the addresses
        // changed. The outer optional says whether it was asked for at all.
        if (snapshot.pairing && addresses != snapshot.addresses) refreshed = co_await server_.pairing_info();

        // When nothing changed, no update is made. A refresh happens only when the addresses
        // changed, so it never gets skipped here.
        if (latency == snapshot.latency && addresses == snapshot.addresses && elevated == snapshot.elevated_foreground) {
            co_return;
        }
        status().update([&](status::ServiceStatus& s) {
            if (refreshed) s.pairing = std::move(*refreshed);
            // An event is written only for a new or different elevated program; losing the finding
            // clears it silently.
            if (elevated && elevated != s.elevated_foreground) {
                s.push_event(fmt::format("Can't draw into {}: it runs as administrator", elevated->display()));
            }
            s.latency = std::move(latency);
            s.addresses = std::move(addresses);
            s.elevated_foreground = std::move(elevated);
        });
    }

    // The configured hosts, else the detected addresses; those are listed
    // again only when the system reported a change.
    std::vector<net::IpAddr> current_addresses(const std::vector<net::IpAddr>& shown) const {
        // With no change hook in the environment, the addresses are listed again on every tick.
        if (!inputs_.config.advertised_hosts.empty()) return inputs_.config.advertised_hosts;
        if (env_.addresses_changed && !env_.addresses_changed()) return shown;
        return env_.pairing_addresses();
    }

    ServiceInputs& inputs_;
    Environment& env_;
    server::ServerHandle& server_;
    UsbWatcher& usb_;
    Sender<UsbRestart> usb_restart_;
    std::optional<SessionId> shown_session_;  // the session `session` shows
    // The running (or last) USB set-up. Going with the service, it is asked
    // to stop and waited for: it writes the status and the log, which main
    // takes down after the service.
    std::jthread usb_setup_;
};

// Pushes a tick every interval, the first at once; late ticks follow back to back.
asio::awaitable<void> tick_loop(Sender<Item> queue, std::chrono::steady_clock::duration interval) {
    // due starts at now, so the first tick is immediate. Each next due adds the interval to the
    // last one, not to the wake time. With a 1 s interval and a 3 s stall, the missed ticks go out
    // without waiting until due catches up.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        // Ends when the sleep is cancelled or the send fails, for example once the queue has
        // closed.
        if (!co_await async::sleep_until(due)) co_return;
        if (!queue.send(Item(std::in_place_type<Tick>))) co_return;
        due += interval;
    }
}

// After a failed start: no server, no tick; commands are read and dropped until Quit.
asio::awaitable<void> listen_failed(Receiver<ServiceCommand> commands) {
    async::AsyncReceiver<ServiceCommand> receiver(std::move(commands), co_await asio::this_coro::executor);
    for (;;) {
        auto command = co_await receiver.recv();
        // A closed command channel ends the wait just as Quit does.
        if (!command || std::holds_alternative<ServiceCommand::Quit>(command->value)) co_return;
    }
}

}  // namespace

Environment Environment::real() {
    Environment env;
    env.pairing_addresses = [] { return server::pairing_addresses(); };
    // Shared by the lambda, so every copy of this Environment asks the same change monitor.
    auto changes = std::make_shared<server::AddressChanges>();
    env.addresses_changed = [changes] { return changes->changed(); };
    env.start_usb_setup = [](std::filesystem::path folder, status::SharedStatus status, UsbRestartSender restart) {
        return spawn_usb_setup(std::move(folder), std::move(status), std::move(restart));
    };
    return env;
}

std::string_view transport_name(engine::Transport transport) {
    return transport == engine::Transport::Usb ? "USB" : "Wi-Fi";
}

std::string listen_error_text(std::uint16_t port, const Error& error) {
    // Only a refused port gets the platform's own text, and only when the platform gives one. On
    // POSIX, port 80 gets the below-1024 text, while port 8080 falls back to the general message.
    if (error.code() == std::errc::permission_denied) {
        if (auto text = refused_port_text(port)) return *text;
    }
    return fmt::format("Can't listen on port {}: {}. Is Quillory already running?", port, error.joined());
}

void restart_usb_watcher(UsbWatcher& watcher, status::SharedStatus status) {
    // The old watcher is aborted before the status resets, so a report from it can't be mixed into
    // the fresh state. When USB is off, no new watcher starts.
    watcher.task.abort();
    watcher.task = async::Task();
    status.update([&](status::ServiceStatus& s) {
        s.usb = usb_start_state(watcher.use_usb);
        s.usb_devices.clear();
    });
    if (!watcher.use_usb) return;
    std::optional<std::filesystem::path> tools = watcher.platform_tools_dir;
    watcher.task = async::Task::spawn(
        watcher.executor, adb::watch(watcher.adb_path, std::move(tools), watcher.status_tx, watcher.port, watcher.timings));
}

asio::awaitable<void> save_devices(const server::ServerHandle& server, store::DeviceStore& store,
                                   status::SharedStatus status) {
    // A failed listing means the server has stopped.
    auto phones = co_await server.list_phones();
    if (!phones) {
        // Writing an empty list here would erase every pairing.
        status.update([](status::ServiceStatus& s) {
            s.push_event_str("Couldn't save the paired devices: the server has stopped");
        });
        co_return;
    }
    // The summaries shown are updated from the server's list even when writing the store failed.
    auto saved = store.save(*phones, store::unix_now());
    status.update([&](status::ServiceStatus& s) {
        s.paired = paired_summaries(*phones);
        if (!saved) s.push_event(fmt::format("Couldn't save the paired devices: {}", saved.error().joined()));
    });
}

asio::awaitable<void> run(asio::any_io_executor runtime, ServiceInputs inputs, Receiver<ServiceCommand> commands,
                          Environment env) {
    const auto& config = inputs.config;
    // Asked before the first listing, so the first tick need not list again.
    if (env.addresses_changed) (void)env.addresses_changed();
    // Configured hosts win; the detected addresses are used only when none are configured.
    auto addresses = config.advertised_hosts.empty() ? env.pairing_addresses() : config.advertised_hosts;
    inputs.status.update([&](status::ServiceStatus& s) {
        s.pc_name = config.pc_name;
        s.port = config.port;
        s.paired = paired_summaries(inputs.paired);
        s.addresses = std::move(addresses);
        s.usb = usb_start_state(config.adb);
    });

    const PcId pc_id = config.pc_id_bytes();  // validated on load
    server::ServerConfig server_config{
        .pc_name = config.pc_name,
        .os = "windows",
        .advertised_hosts = config.advertised_hosts,
        .pc_id = pc_id,
        .max_connections = 16,
        .port = config.port,
        .udp = config.udp,
        .ipv6 = true,
        .loopback_is_wifi = false,
        .local_only = false,
        .paired_phones = std::move(inputs.paired),
        .inject_sink = input_callback(inputs.injector),
        .detect_addresses = env.pairing_addresses,
        .write_limits = {},
    };
    // On a thread of its own: the pen path never waits for a service step.
    auto started = server::start(std::move(server_config));
    // On a failed start, the text goes to the log, the listen error and the event list, and there
    // is no server, watcher or tick.
    if (!started) {
        const auto text = listen_error_text(config.port, started.error());
        QLOG_ERROR(log_target, text);
        inputs.status.update([&](status::ServiceStatus& s) {
            s.listen_error = text;
            s.push_event_str(text);
        });
        co_await listen_failed(std::move(commands));
        co_return;
    }
    server::ServerHandle server = std::move(*started);
    const auto executor = co_await asio::this_coro::executor;  // this task's strand

    std::optional<mdns::MdnsAdvertiser> advertiser;
    // A failed advertisement doesn't stop the service; only its error is kept in the status.
    if (config.mdns) {
        auto advertised = mdns::advertise(pc_id, config.pc_name, server.port);
        if (advertised) {
            advertiser = std::move(*advertised);
        } else {
            // The responder's own text, without our context.
            inputs.status.set_mdns_error(advertised.error().root_cause());
        }
    }

    // The watcher sends its reports into usb_tx; a forwarder moves them into the queue below.
    auto [usb_tx, usb_rx] = make_channel<adb::UsbStatus>();
    auto usb = std::make_unique<UsbWatcher>(std::move(usb_tx));
    usb->platform_tools_dir = inputs.platform_tools_dir;
    usb->adb_path = config.adb_path;
    usb->port = server.port;
    usb->use_usb = config.adb;
    usb->executor = runtime;
    usb->timings = env.adb_timings;
    restart_usb_watcher(*usb, inputs.status);

    // The Service holds the restart sender and hands it to each USB set-up, which uses it to ask
    // for a watcher restart.
    auto [restart_tx, restart_rx] = make_channel<UsbRestart>();

    inputs.status.update([&](status::ServiceStatus& s) {
        s.listening = true;
        s.port = server.port;
        s.push_event(fmt::format("Listening on port {}", server.port));
    });

    // The one queue every source feeds.
    auto [queue_tx, queue_rx] = make_channel<Item>();
    async::AsyncReceiver<Item> queue(std::move(queue_rx), executor);
    // Only the command source queues a close item, so closing any other source never ends the
    // service.
    auto commands_in = Forwarder<ServiceCommand>::start(std::move(commands), queue_tx, Item(CommandsClosed{}));
    auto events_in = Forwarder<engine::EngineEvent>::start(std::move(server.events), queue_tx, std::nullopt);
    auto usb_in = Forwarder<adb::UsbStatus>::start(std::move(usb_rx), queue_tx, std::nullopt);
    auto restart_in = Forwarder<UsbRestart>::start(std::move(restart_rx), queue_tx, std::nullopt);
    auto ticks = async::Task::spawn(runtime, tick_loop(queue_tx, env.tick_interval));
    // Drops run's own queue sender, so only the forwarders and the tick loop send into the queue.
    queue_tx = Sender<Item>(nullptr);

    {
        Service service(inputs, env, server, *usb, restart_tx);
        for (;;) {
            auto item = co_await queue.recv();
            // Only an empty receive ends the loop here; ending by item comes through serve.
            if (!item) break;  // cancelled
            if (!co_await service.serve(std::move(*item))) break;
        }
    }  // a USB set-up still under way stops here, and its thread is joined

    // Stop, in order: watcher, server (Bye to every device), status, the
    // remaining sources, advertisement.
    usb.reset();
    co_await server.shutdown();
    co_await server.main_task.join();
    // The server's command sender is dropped only after its main task has been joined.
    server.commands = Sender<server::ServerCommand>(nullptr);
    inputs.status.update([](status::ServiceStatus& s) { s.listening = false; });
    ticks.abort();
    restart_in->stop();
    // Dropped after its forwarder stops; the Service that also held a copy is already gone.
    restart_tx = Sender<UsbRestart>(nullptr);
    usb_in->stop();
    if (advertiser) advertiser->stop();
    events_in->stop();
    commands_in->stop();
}

// The handle shares the status and holds the command sender, and the task runs the whole service
// on the executor.
Spawned spawn(const asio::any_io_executor& executor, ServiceInputs inputs, Environment env) {
    auto [tx, rx] = make_channel<ServiceCommand>();
    ServiceHandle handle{inputs.status, std::move(tx)};
    auto task = async::Task::spawn(executor, run(executor, std::move(inputs), std::move(rx), std::move(env)));
    return {std::move(handle), std::move(task)};
}

// Waits at most `limit`; the result is ignored, so this returns the same way whether or not the
// task has ended.
void shutdown_wait(const async::Task& task, std::chrono::steady_clock::duration limit) { (void)task.wait_for(limit); }

}  // namespace quillory::service
