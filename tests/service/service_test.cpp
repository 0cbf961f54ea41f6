// The service task against the real server on loopback (port 0), with the
// machine's addresses, the foreground check and the USB set-up replaced.

#include "service/service.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "device_link.hpp"
#include "service_settings.hpp"
#include "support.hpp"
#include "test_env.hpp"
#include "test_files.hpp"

namespace quillory::service {
namespace {

using namespace std::chrono_literals;
using test::Link;
using Predicate = std::function<bool(const status::ServiceStatus&)>;

std::vector<std::string> texts(const status::ServiceStatus& s) {
    std::vector<std::string> out;
    for (const auto& e : s.events) out.push_back(e.text);
    return out;
}

bool has_line(const status::ServiceStatus& s, const std::string& line) {
    const auto t = texts(s);
    return std::find(t.begin(), t.end(), line) != t.end();
}

std::size_t count_line(const status::ServiceStatus& s, const std::string& line) {
    const auto t = texts(s);
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), line));
}

// What the fake machine answers; changed by the tests while the service runs.
struct Machine {
    std::mutex mutex;
    std::vector<net::IpAddr> addresses{net::IpAddr::v4({192, 168, 1, 5})};
    foreground::ElevationState self = foreground::ElevationState::NotElevated;
    std::optional<std::string> foreground_app;  // elevated program in front, by path
    int usb_setups = 0;
    std::optional<UsbRestartSender> usb_restart;
    // The set-up's thread only waits to be stopped, then says it has ended.
    std::atomic<bool> usb_setup_ended = false;
    std::chrono::milliseconds scan_time{0};  // how long one address scan takes
    std::atomic<bool> scanning = false;
    std::atomic<int> scans = 0;
    // Announcements of changed addresses, when the test asks for them.
    bool announces = false;
    std::atomic<bool> announced = false;
};

class ServiceTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (spawned_) {
            spawned_->handle.send({ServiceCommand::Quit{}});
            EXPECT_TRUE(spawned_->task.wait_for(5s));
        }
        spawned_.reset();
    }

    config::AppConfig settings() { return test::service_settings("Test PC"); }

    store::DeviceStore make_store() {
        return store::DeviceStore(dir_ / "phones.dpapi", std::make_unique<store::DpapiProtector>(dir_));
    }

    Environment environment() {
        Environment env;
        auto m = machine_;
        env.pairing_addresses = [m] {
            std::chrono::milliseconds scan_time;
            {
                std::lock_guard lock(m->mutex);
                scan_time = m->scan_time;
            }
            ++m->scans;
            if (scan_time.count() > 0) {
                m->scanning = true;
                std::this_thread::sleep_for(scan_time);
                m->scanning = false;
            }
            std::lock_guard lock(m->mutex);
            return m->addresses;
        };
        if (m->announces) env.addresses_changed = [m] { return m->announced.exchange(false); };
        env.foreground = foreground::System{
            .own_pid = [] { return foreground::ProcessId{1}; },
            .own_elevation =
                [m] {
                    std::lock_guard lock(m->mutex);
                    return m->self;
                },
            .foreground_process = [] { return std::optional<foreground::ProcessId>(2); },
            .open_process = [](foreground::ProcessId) { return foreground::OpenResult::Opened; },
            .elevation =
                [m](foreground::ProcessId) {
                    std::lock_guard lock(m->mutex);
                    return m->foreground_app ? foreground::ElevationState::Elevated
                                             : foreground::ElevationState::NotElevated;
                },
            .image_path =
                [m](foreground::ProcessId) {
                    std::lock_guard lock(m->mutex);
                    return m->foreground_app;
                },
        };
        env.start_usb_setup = [m](std::filesystem::path, status::SharedStatus,
                                  UsbRestartSender restart) -> Result<std::jthread> {
            std::lock_guard lock(m->mutex);
            ++m->usb_setups;
            m->usb_restart = std::move(restart);
            return std::jthread([m](std::stop_token stop) {
                std::mutex mutex;
                std::condition_variable_any stopped;
                std::unique_lock lock(mutex);
                stopped.wait(lock, stop, [] { return false; });
                m->usb_setup_ended = true;
            });
        };
        env.adb_timings = {.missing_pause = 100ms, .restart_pause = 100ms, .retry_interval = 100ms};
        env.tick_interval = 50ms;
        return env;
    }

    void start(config::AppConfig c, std::vector<engine::PairedPhone> paired = {}) {
        auto [tx, rx] = make_channel<injector::InjectorCommand>();
        injector_rx_.emplace(std::move(rx));
        spawned_.emplace(spawn(runtime_.executor(),
                               ServiceInputs{
                                   .injector = std::move(tx),
                                   .config = std::move(c),
                                   .store = make_store(),
                                   .paired = std::move(paired),
                                   .status = status_,
                                   .platform_tools_dir = dir_ / "platform-tools",
                               },
                               environment()));
    }

    // Starts and waits for the server to listen; returns its port.
    std::uint16_t start_listening(config::AppConfig c, std::vector<engine::PairedPhone> paired = {}) {
        start(std::move(c), std::move(paired));
        EXPECT_TRUE(wait([](auto& s) { return s.listening; }));
        return status_.snapshot().port;
    }

    bool wait(const Predicate& pred, std::chrono::milliseconds timeout = 4000ms) {
        auto changes = status_.subscribe();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (pred(status_.snapshot())) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            changes.wait_for(50ms);
        }
    }
    bool wait_line(const std::string& line) {
        return wait([&](auto& s) { return has_line(s, line); });
    }

    void send(ServiceCommand command) { spawned_->handle.send(std::move(command)); }

    // Opens a pairing window and pairs `options`' device with its code.
    std::unique_ptr<Link> pair(simdevice::DeviceOptions options, std::uint16_t port) {
        send({ServiceCommand::OpenPairing{}});
        EXPECT_TRUE(wait([](auto& s) { return s.pairing.has_value(); }));
        const auto code = status_.snapshot().pairing->code;
        auto link = std::make_unique<Link>(std::move(options), "127.0.0.1", port);
        auto ack = link->establish(link->device.pair_with_code(code.view()));
        EXPECT_TRUE(ack && ack->accepted);
        return link;
    }

    test::TempDir tmp_;
    const std::filesystem::path dir_ = tmp_.path();
    test::Runtime runtime_;
    status::SharedStatus status_;
    std::shared_ptr<Machine> machine_ = std::make_shared<Machine>();
    std::optional<Receiver<injector::InjectorCommand>> injector_rx_;
    std::optional<Spawned> spawned_;
};

TEST_F(ServiceTest, StartShowsTheSettingsAndListens) {
    auto c = settings();
    c.advertised_hosts = {net::IpAddr::v4({10, 0, 0, 7}), net::IpAddr::v4({192, 168, 1, 50})};
    const auto port = start_listening(c);
    const auto s = status_.snapshot();
    EXPECT_NE(port, 0);
    EXPECT_EQ(s.pc_name, "Test PC");
    EXPECT_EQ(s.addresses, c.advertised_hosts) << "configured hosts, in their order";
    EXPECT_TRUE(std::holds_alternative<status::UsbState::Off>(s.usb.value));
    EXPECT_EQ(texts(s), std::vector<std::string>{fmt::format("Listening on port {}", port)});
    EXPECT_FALSE(s.listen_error);
    EXPECT_FALSE(s.mdns_error);
}

TEST_F(ServiceTest, RefusedAdvertisementShowsOnlyTheRespondersText) {
#ifdef _WIN32
    GTEST_SKIP() << "the refusal of a long name is Avahi's; Windows' responder is missing under Wine";
#endif
    auto c = settings();
    c.mdns = true;
    c.pc_name = std::string(64, 'x');  // too long for a DNS label: the responder refuses it
    const auto port = start_listening(c);
    const auto s = status_.snapshot();
    EXPECT_EQ(s.mdns_error, "Invalid service name");
    EXPECT_EQ(texts(s), std::vector<std::string>{fmt::format("Listening on port {}", port)}) << "no line of its own";
}

TEST_F(ServiceTest, PortInUseListenFailureIgnoresCommandsUntilQuit) {
    // Hold a port on every address, as another program would (without
    // address reuse, which on Windows would let the port be shared).
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io);
    const asio::ip::tcp::endpoint every_address(asio::ip::address_v4::any(), 0);
    holder.open(every_address.protocol());
    holder.bind(every_address);
    holder.listen(1);
    const auto port = holder.local_endpoint().port();

    auto c = settings();
    c.port = port;
    start(c);
    ASSERT_TRUE(wait([](auto& s) { return s.listen_error.has_value(); }));
    auto s = status_.snapshot();
    EXPECT_TRUE(s.listen_error->starts_with(fmt::format("Can't listen on port {}: ", port))) << *s.listen_error;
    EXPECT_TRUE(s.listen_error->ends_with(". Is Quillory already running?"));
    EXPECT_EQ(texts(s).back(), *s.listen_error);
    EXPECT_FALSE(s.listening);

    const auto changes = status_.changes();
    send({ServiceCommand::OpenPairing{}});
    send({ServiceCommand::Rename{{}, "x"}});
    send({ServiceCommand::UsbSettings{true, std::nullopt}});
    send({ServiceCommand::Quit{}});
    EXPECT_TRUE(spawned_->task.wait_for(3s));
    EXPECT_EQ(status_.changes(), changes) << "no command changed anything";
    spawned_.reset();
}

TEST_F(ServiceTest, ListenTextForAReservedPort) {
    const Error denied = Error::from_errno(EACCES);
#ifdef _WIN32
    EXPECT_EQ(listen_error_text(80, denied),
              "Windows doesn't allow port 80 (reserved, often by Hyper-V, WSL or Docker). Choose another port under "
              "Settings and restart Quillory.");
#else
    // Each system's own reason: here ports below 1024 need privileges.
    EXPECT_EQ(listen_error_text(80, denied),
              "Port 80 is below 1024, which only privileged programs may use on this system. Choose a port from 1024 "
              "up (the port setting, or --port) and restart Quillory.");
    EXPECT_EQ(listen_error_text(47100, denied),
              "Can't listen on port 47100: Permission denied (os error 13). Is Quillory already running?");
#endif
    EXPECT_EQ(listen_error_text(80, Error("boom")), "Can't listen on port 80: boom. Is Quillory already running?");
}

TEST_F(ServiceTest, PairingSavesBeforeTheLineAndSessionsAreShown) {
    const auto port = start_listening(settings());
    // Record, at every change, whether the "Paired with" line came with the
    // device already in `paired` and in the store.
    std::mutex m;
    std::vector<std::pair<bool, std::size_t>> seen;  // (line present, paired count)
    auto probe = status_.subscribe();
    probe.set_waker([&, st = status_] {
        const auto s = st.snapshot();
        std::lock_guard lock(m);
        seen.emplace_back(has_line(s, "Paired with Sim 1"), s.paired.size());
    });

    auto link = pair(test::device_options(1, 1), port);
    ASSERT_TRUE(wait_line("Paired with Sim 1"));
    ASSERT_TRUE(wait_line("Sim 1 connected over USB"));
    probe.set_waker(nullptr);
    {
        std::lock_guard lock(m);
        auto first = std::find_if(seen.begin(), seen.end(), [](auto& p) { return p.first; });
        ASSERT_NE(first, seen.end());
        EXPECT_EQ(first->second, 1u) << "the save shows the device before the line";
    }
    auto s = status_.snapshot();
    EXPECT_EQ(s.just_paired, "Sim 1");
    EXPECT_FALSE(has_line(s, "Pairing window closed"));
    ASSERT_TRUE(wait([](auto& s) { return !s.pairing; })) << "the window closes after a pairing";
    ASSERT_TRUE(s.session);
    EXPECT_EQ(s.session->name, "Sim 1");
    EXPECT_EQ(s.session->transport, engine::Transport::Usb);
    EXPECT_FALSE(s.session->pen);

    // The store holds the device with the key the device agreed on.
    auto stored = make_store().load();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].name, "Sim 1");
    EXPECT_EQ((*stored)[0].id, link->device.phone_id());
    const auto key = (*stored)[0].key.span();
    EXPECT_TRUE(std::equal(key.begin(), key.end(), link->device.pairing_key()->begin()));

    // A new window clears just_paired.
    send({ServiceCommand::OpenPairing{}});
    ASSERT_TRUE(wait([](auto& s) { return s.pairing && !s.just_paired; }));
    send({ServiceCommand::ClosePairing{}});
    ASSERT_TRUE(wait_line("Pairing window closed"));
    EXPECT_FALSE(status_.snapshot().pairing);
}

TEST_F(ServiceTest, PenSettingsOnlyFromTheShownSession) {
    const auto port = start_listening(settings());
    auto a = pair(test::device_options(1, 1), port);
    ASSERT_TRUE(wait_line("Sim 1 connected over USB"));
    auto b = pair(test::device_options(2, 2), port);
    ASSERT_TRUE(wait_line("Sim 2 connected over USB"));
    ASSERT_TRUE(wait([](auto& s) { return s.session && s.session->name == "Sim 2"; }));

    // A is connected but replaced as the shown session: its settings stay out.
    protocol::PenConfig pen_a;
    pen_a.rotation = 90;
    a->send(a->device.seal(protocol::Config{pen_a, std::nullopt}));
    protocol::PenConfig pen_b;
    pen_b.rotation = 180;
    b->send(b->device.seal(protocol::Config{pen_b, std::nullopt}));
    ASSERT_TRUE(wait([](auto& s) { return s.session && s.session->pen; }));
    EXPECT_EQ(status_.snapshot().session->pen->rotation, 180);
    a->send(a->device.seal(protocol::Config{pen_a, std::nullopt}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(status_.snapshot().session->pen->rotation, 180);

    // A leaves: B stays shown and no line names A.
    a.reset();
    std::this_thread::sleep_for(300ms);
    auto s = status_.snapshot();
    EXPECT_EQ(s.session->name, "Sim 2");
    EXPECT_FALSE(has_line(s, "Sim 1 disconnected"));

    // B leaves: the session, latency and warning go.
    b->send(b->device.seal(protocol::Bye{"bye"}));
    ASSERT_TRUE(wait_line("Sim 2 disconnected"));
    s = status_.snapshot();
    EXPECT_FALSE(s.session);
    EXPECT_FALSE(s.latency);
}

TEST_F(ServiceTest, ForgetAndRenameReachTheServerBeforeTheSave) {
    const auto port = start_listening(settings());
    auto a = pair(test::device_options(1, 1), port);
    ASSERT_TRUE(wait_line("Sim 1 connected over USB"));
    auto b = pair(test::device_options(2, 2), port);
    ASSERT_TRUE(wait([](auto& s) { return s.paired.size() == 2; }));
    EXPECT_EQ(status_.snapshot().paired[0].name, "Sim 1") << "pairing order";

    send({ServiceCommand::Rename{a->device.phone_id(), "Studio  Tab"}});
    ASSERT_TRUE(wait([](auto& s) { return s.paired.size() == 2 && s.paired[0].name == "Studio  Tab"; }));
    send({ServiceCommand::Forget{b->device.phone_id()}});
    ASSERT_TRUE(wait([](auto& s) { return s.paired.size() == 1; }));
    // B was told and its session ended.
    std::optional<protocol::Message> bye;
    while (auto m = b->next_message()) {
        if (std::holds_alternative<protocol::Bye>(*m)) {
            bye = m;
            break;
        }
    }
    ASSERT_TRUE(bye);
    EXPECT_EQ(std::get<protocol::Bye>(*bye).reason, "this phone was removed on the PC");
    ASSERT_TRUE(wait_line("Sim 2 disconnected"));

    auto stored = make_store().load();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].name, "Studio  Tab");
}

TEST_F(ServiceTest, SaveWithTheServerGoneLeavesTheStoreAlone) {
    auto store = make_store();
    std::vector<engine::PairedPhone> phones(1);
    phones[0].name = "Kept";
    phones[0].id[0] = 7;
    ASSERT_TRUE(store.save(phones, 1000));
    const auto before = [&] {
        std::ifstream in(dir_ / "phones.dpapi", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();

    server::ServerConfig sc;
    sc.pc_id = test::test_pc_id;
    auto server = server::start(std::move(sc));
    ASSERT_TRUE(server);
    ASSERT_TRUE(runtime_.run(server->shutdown()));
    runtime_.run(server->main_task.join());

    test::LogRecorder log{"trace"};
    runtime_.run(save_devices(*server, store, status_));
    EXPECT_TRUE(log.lines().empty()) << "the event log says it, the program's log does not";
    const auto after = [&] {
        std::ifstream in(dir_ / "phones.dpapi", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_EQ(after, before);
    auto s = status_.snapshot();
    EXPECT_EQ(texts(s), std::vector<std::string>{"Couldn't save the paired devices: the server has stopped"});
    EXPECT_TRUE(s.paired.empty()) << "the shown list is not emptied either";
}

// A save that fails still shows the server's list; the failure goes to
// the event log only.
TEST_F(ServiceTest, FailedSaveShowsTheListAndTellsTheEventLogOnly) {
    {
        std::ofstream blocker(dir_ / "not-a-folder");
    }
    store::DeviceStore store(dir_ / "not-a-folder" / "phones.dpapi", std::make_unique<store::DpapiProtector>(dir_));
    server::ServerConfig sc;
    sc.pc_id = test::test_pc_id;
    sc.local_only = true;
    sc.paired_phones.push_back(test::paired_phone(3, test::Key{}, "Kept"));
    auto server = server::start(std::move(sc));
    ASSERT_TRUE(server);
    test::LogRecorder log{"trace"};
    runtime_.run(save_devices(*server, store, status_));
    EXPECT_TRUE(log.matching("paired devices").empty()) << ::testing::PrintToString(log.lines());
    const auto s = status_.snapshot();
    ASSERT_EQ(s.paired.size(), 1u);
    EXPECT_EQ(s.paired[0].name, "Kept");
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_TRUE(s.events[0].text.starts_with("Couldn't save the paired devices: ")) << s.events[0].text;
    ASSERT_TRUE(runtime_.run(server->shutdown()));
}

TEST_F(ServiceTest, FifthWrongCodeShowsTheNewCode) {
    const auto port = start_listening(settings());
    send({ServiceCommand::OpenPairing{}});
    ASSERT_TRUE(wait([](auto& s) { return s.pairing.has_value(); }));
    const auto first = status_.snapshot().pairing->code;
    for (int i = 0; i < 5; ++i) {
        // A wrong code: the attempt ends after the PC's reply.
        Link wrong(test::device_options(9, 100 + i), "127.0.0.1", port);
        ASSERT_TRUE(wrong.send(wrong.device.pair_with_code("AAAA-AAAA-AAAA")));
        ASSERT_TRUE(wrong.next_frame());
    }
    ASSERT_TRUE(wait_line("5 wrong pairing attempts: new code"));
    ASSERT_TRUE(wait([&](auto& s) { return s.pairing && s.pairing->code != first; }));
}

TEST_F(ServiceTest, TickWritesOnlyWhatChanged) {
    start_listening(settings());
    // Several ticks with nothing new: the counter stands still.
    std::this_thread::sleep_for(150ms);
    const auto before = status_.changes();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(status_.changes(), before);

    // An address change shows within a tick, and an open window is shown
    // with the new address in its pairing information and URI; the window
    // itself stays open with its code.
    send({ServiceCommand::OpenPairing{}});
    ASSERT_TRUE(wait([](auto& s) { return s.pairing.has_value(); }));
    const auto opened = *status_.snapshot().pairing;
    EXPECT_EQ(opened.addresses, (std::vector{net::IpAddr::v4({192, 168, 1, 5})}));
    const auto changed = net::IpAddr::v4({10, 1, 2, 3});
    {
        std::lock_guard lock(machine_->mutex);
        machine_->addresses = {changed};
    }
    ASSERT_TRUE(wait([&](auto& s) { return s.addresses == std::vector{changed}; }));
    const auto s = status_.snapshot();
    ASSERT_TRUE(s.pairing);
    EXPECT_EQ(s.pairing->code, opened.code);
    EXPECT_EQ(s.pairing->expires_at, opened.expires_at);
    EXPECT_EQ(s.pairing->addresses, std::vector{changed});
    EXPECT_NE(s.pairing->uri.view().find("&h=10.1.2.3"), std::string_view::npos) << s.pairing->uri.view();

    // The refresh came with the address change, in the same update: the
    // counter stands still again afterwards.
    std::this_thread::sleep_for(150ms);
    const auto settled = status_.changes();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(status_.changes(), settled);
}

// With the system's change announcements the tick lists the addresses only
// after one came, not every second.
TEST_F(ServiceTest, AddressesAreListedAgainOnlyAfterAnAnnouncedChange) {
    machine_->announces = true;
    start_listening(settings());
    std::this_thread::sleep_for(300ms);  // several ticks
    EXPECT_EQ(machine_->scans, 1) << "listed once, at the start";

    const auto changed = net::IpAddr::v4({10, 1, 2, 3});
    {
        std::lock_guard lock(machine_->mutex);
        machine_->addresses = {changed};
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(machine_->scans, 1);
    EXPECT_NE(status_.snapshot().addresses, std::vector{changed}) << "unannounced, so not seen";
    machine_->announced = true;
    ASSERT_TRUE(wait([&](auto& s) { return s.addresses == std::vector{changed}; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(machine_->scans, 2);
}

TEST_F(ServiceTest, LatencyAndElevatedForegroundWhileASessionIsShown) {
    const auto port = start_listening(settings());
    auto link = pair(test::device_options(1, 1), port);
    ASSERT_TRUE(wait_line("Sim 1 connected over USB"));

    // Pings are answered while the test reads; latency appears with the first round trip.
    std::atomic<bool> reading = true;
    std::thread reader([&] {
        while (reading) (void)link->next_message(200ms);
    });
    EXPECT_TRUE(wait([](auto& s) { return s.latency && s.latency->rtt; }, 5000ms));

    {
        std::lock_guard lock(machine_->mutex);
        machine_->foreground_app = "/usr/sbin/gparted";
    }
    ASSERT_TRUE(wait_line("Can't draw into gparted: it runs as administrator"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_line(status_.snapshot(), "Can't draw into gparted: it runs as administrator"), 1u)
        << "one line, not one per tick";
    {
        std::lock_guard lock(machine_->mutex);
        machine_->foreground_app = "C:\\Windows\\regedit.exe";
    }
    ASSERT_TRUE(wait_line("Can't draw into regedit.exe: it runs as administrator"));

    // When we run elevated ourselves, nothing warns.
    {
        std::lock_guard lock(machine_->mutex);
        machine_->self = foreground::ElevationState::Elevated;
    }
    ASSERT_TRUE(wait([](auto& s) { return !s.elevated_foreground; }));
    reading = false;
    reader.join();
}

// The stand-in adb is a shell script, and no installed adb is hidden on
// Windows (the adb watcher's Windows half has the discovery tests).
#ifndef _WIN32
TEST_F(ServiceTest, UsbReportsSettingsAndSetUp) {
    // Only the stand-in counts, whatever adb this machine has installed.
    test::NoInstalledAdb no_installed_adb;
    // A stand-in adb: one authorised device; `reverse` succeeds.
    const auto adb = dir_ / "fake-adb";
    {
        std::ofstream out(adb);
        out << "#!/bin/sh\ncase \"$1\" in\n  track-devices) printf '0010SER1\\tdevice\\nX\\tx\\n'; exec sleep 1000 ;;\n"
               "  -s) exit 0 ;;\n  *) exit 1 ;;\nesac\n";
    }
    std::filesystem::permissions(adb, std::filesystem::perms::owner_all);
    auto c = settings();
    c.adb = true;
    c.adb_path = adb;
    start_listening(c);
    ASSERT_TRUE(wait([&](auto& s) {
        const auto* found = std::get_if<status::UsbState::AdbFound>(&s.usb.value);
        return found && found->path == adb && s.usb_devices.size() == 2;
    }));
    EXPECT_EQ(status_.snapshot().usb_devices[0].reverse.kind, adb::ReverseStatus::Kind::Active);

    // USB off: Off, no devices, no watcher.
    send({ServiceCommand::UsbSettings{false, adb}});
    ASSERT_TRUE(wait([](auto& s) {
        return std::holds_alternative<status::UsbState::Off>(s.usb.value) && s.usb_devices.empty();
    }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(std::holds_alternative<status::UsbState::Off>(status_.snapshot().usb.value));

    // No adb anywhere: AdbMissing empties the list.
    send({ServiceCommand::UsbSettings{true, dir_ / "no-such-adb"}});
    ASSERT_TRUE(wait([](auto& s) { return std::holds_alternative<status::UsbState::AdbMissing>(s.usb.value); }));

    // The set-up: once while it downloads, however often it is asked.
    send({ServiceCommand::SetUpUsb{}});
    send({ServiceCommand::SetUpUsb{}});
    const auto line = fmt::format("Downloading Google's platform-tools {}", platform_tools::version);
    ASSERT_TRUE(wait_line(line));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count_line(status_.snapshot(), line), 1u);
    std::optional<UsbRestartSender> restart;
    {
        std::lock_guard lock(machine_->mutex);
        EXPECT_EQ(machine_->usb_setups, 1);
        restart = machine_->usb_restart;
    }
    const auto snapshot = status_.snapshot();
    auto* downloading = std::get_if<status::UsbSetupState::Downloading>(&snapshot.usb_setup.value);
    ASSERT_TRUE(downloading);
    EXPECT_EQ(downloading->total, platform_tools::archive_size);

    // A successful installation restarts the watcher, which now finds adb.
    send({ServiceCommand::UsbSettings{true, adb}});
    ASSERT_TRUE(wait([](auto& s) { return std::holds_alternative<status::UsbState::AdbFound>(s.usb.value); }));
    std::filesystem::remove(adb);
    ASSERT_TRUE(restart);
    restart->send(UsbRestart{});
    ASSERT_TRUE(wait([](auto& s) { return std::holds_alternative<status::UsbState::AdbMissing>(s.usb.value); }));
}
#endif

// The service owns its USB set-up: Quit asks a set-up still under way to
// stop and waits for its thread before the service ends, since the set-up
// writes the status and the log, which main takes down after the service.
TEST_F(ServiceTest, QuitStopsTheUsbSetUpAndJoinsItsThread) {
    start_listening(settings());
    send({ServiceCommand::SetUpUsb{}});
    ASSERT_TRUE(wait_line(fmt::format("Downloading Google's platform-tools {}", platform_tools::version)));
    EXPECT_FALSE(machine_->usb_setup_ended);

    send({ServiceCommand::Quit{}});
    ASSERT_TRUE(spawned_->task.wait_for(5s));
    EXPECT_TRUE(machine_->usb_setup_ended) << "the set-up's thread ended before the service did";
}

// A slow step of the service (here the tick's address scan, as on a machine
// with many adapters) must not hold up pen input: the server runs beside the
// service on the runtime's threads, not behind it.
TEST_F(ServiceTest, BusyServiceDoesNotDelayPenBatches) {
    test::Key key;
    key.fill(0x42);
    std::vector<engine::PairedPhone> paired;
    paired.push_back(test::paired_phone(1, key));
    const auto port = start_listening(settings(), std::move(paired));
    Link link(test::device_options(1, 5), "127.0.0.1", port);
    ASSERT_TRUE(link.establish(link.device.connect(test::test_pc_id, key)));

    const auto next_batch = [&](std::chrono::steady_clock::time_point deadline) -> std::optional<std::uint32_t> {
        for (;;) {
            auto [status, command] = injector_rx_->recv_until(deadline);
            if (!command) return std::nullopt;
            const auto* pen = std::get_if<injector::InjectorCommand::Pen>(&command->value);
            if (!pen) continue;
            if (const auto* b = std::get_if<engine::PenCommand::PenBatch>(&pen->command.value)) return b->seq;
        }
    };
    {
        std::lock_guard lock(machine_->mutex);
        // Far longer than a batch takes on a loaded machine, so a batch that
        // waited for it can't pass for one that didn't.
        machine_->scan_time = 3s;
    }
    for (std::uint32_t seq = 1; seq <= 3; ++seq) {
        // Wait for the next tick to be stuck in its scan, then draw.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!machine_->scanning && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(machine_->scanning);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(link.send(link.device.seal(test::batch(seq))));
        EXPECT_EQ(next_batch(sent + 5s), seq);
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_TRUE(machine_->scanning) << "the batch waited for the service";
        EXPECT_LT(took, 1500ms);
        while (machine_->scanning) std::this_thread::sleep_for(1ms);
    }
    {
        std::lock_guard lock(machine_->mutex);
        machine_->scan_time = 0ms;
    }
}

TEST_F(ServiceTest, EndsWhenEveryHandleIsGone) {
    start_listening(settings());
    auto task = spawned_->task;
    spawned_.reset();  // the only handle
    EXPECT_TRUE(task.wait_for(3s));
    EXPECT_FALSE(status_.snapshot().listening);
}

TEST_F(ServiceTest, ShutdownWaitIsBounded) {
    // A task that never ends: main waits no longer than asked.
    auto task = async::Task::spawn(runtime_.executor(), []() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(async::use_tuple);
    }());
    const auto start = std::chrono::steady_clock::now();
    shutdown_wait(task, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(task.finished());
    task.abort();
    EXPECT_TRUE(task.wait_for(2s));
}

}  // namespace
}  // namespace quillory::service
