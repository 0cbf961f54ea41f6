// The program's entry: parse the command line, bring the program up in a
// fixed order, hand the main thread to the console or the window, and take
// everything down again in order.

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>

#include "console/console.hpp"
#include "gui/app.hpp"
#include "integration/display.hpp"
#include "integration/network.hpp"
#include "quillory/core/async.hpp"
#include "quillory/core/console_output.hpp"
#include "quillory/core/log.hpp"
#include "quillory/core/native_text.hpp"
#include "service/service.hpp"
#include "startup/adb_commands.hpp"
#include "startup/cli.hpp"
#include "startup/monitors.hpp"
#include "startup/platform.hpp"
#include "startup/subcommands.hpp"
#include "status/status.hpp"
#include "storage/config.hpp"
#include "storage/dirs.hpp"
#include "storage/files.hpp"
#include "storage/instance.hpp"
#include "storage/protector.hpp"
#include "storage/store.hpp"

namespace quillory::main {

namespace {

// Everything main owns once the start-up has reached the injector, in the
// order it came into existence. Members are destroyed in reverse order, so
// the folders go last, after the guard.
struct Started {
    cli::Cli cli;
    bool minimized = false;
    bool console = false;  // `console`, else the window
    dirs::AppDirs dirs;
    instance::InstanceGuard guard;
    config::AppConfig running;        // with --port applied; the service gets a clone
    store::DeviceStore store;         // moves into the service
    config::AppConfig window_config;  // as in the file; moves into the window
    std::vector<engine::PairedPhone> paired;  // moves into the service
    display::DisplayHandle display;
    injector::Injector injector;
};

// The main-thread phase and the shutdown: the service and the watchers come
// up here, then the console or the window runs, then everything goes down in
// order (Quit to the service, bounded wait, injector stop, watchers, runtime,
// settings, guard, folders). Every thread started here is joined before this
// returns. Returns the exit status.
Result<int> run_started(Started started) {
    // The console's runtime, made before the status and gone after it: the
    // console's wake-up for status changes is bound to it, and a thread that
    // writes the status (the service, a watcher) may hold that wake-up until
    // it has ended, after the console itself has.
    std::optional<asio::io_context> console_runtime;
    status::SharedStatus status;
    // The service's runtime: one thread for the service task, its tick and
    // the adb watcher. The server runs on a thread of its own (it starts and
    // stops with the service), so nothing here can hold up pen input.
    std::optional<async::LoopThread> runtime;
    try {
        runtime.emplace("quillory-tasks");
    } catch (const std::system_error& e) {
        std::move(started.injector).stop();
        return std::unexpected(Error::from_code(e.code()));
    }
    std::optional<service::Spawned> service = service::spawn(runtime->executor(), service::ServiceInputs{
        .injector = started.injector.sender(),
        .config = started.running.clone(),
        .store = std::move(started.store),
        .paired = std::move(started.paired),
        .status = status,
        .platform_tools_dir = started.dirs.platform_tools_dir(),
    });
    const service::ServiceHandle& handle = service->handle;
    StoppableThread network_watcher = network::spawn_watcher(status);
    StoppableThread display_watcher = display::spawn_watcher(started.display, started.injector.sender(), status);

    Result<void> outcome;
    if (started.console) {
        // The console runs on this thread, on a runtime of its own.
        console_runtime.emplace();
        auto done = asio::co_spawn(*console_runtime, console::run(handle), asio::use_future);
        console_runtime->run();
        try {
            outcome = done.get();
        } catch (const std::exception& e) {
            outcome = fail(e.what());
        }
    } else {
        outcome = gui::run(gui::AppInputs{
            .service_handle = handle,
            .injector_sender = started.injector.sender(),
            .config = std::move(started.window_config),
            .config_path = started.dirs.config_file(),
            .display_state = started.display,
            .start = {.pair = started.cli.pair, .minimized = started.minimized, .page = started.cli.page},
            .guard = &started.guard,
            .autostart = {.launch = {.dry_run = started.cli.dry_run, .config_dir = started.cli.config_dir}},
        });
    }

    handle.send({service::ServiceCommand::Quit{}});
    service::shutdown_wait(service->task);
    std::move(started.injector).stop();
    // The watchers read the status and the log: they end before anything they use.
    display_watcher = {};
    network_watcher = {};
    // The task's handle refers to the runtime, so it goes first.
    service.reset();
    runtime.reset();
    if (!outcome) return std::unexpected(outcome.error());
    return 0;
}

// Parses the command line. Help, the version and parse errors are written
// only once the console is attached, so that they reach it too.
cli::ParseOutcome parse_command_line(int argc, char** argv) {
    const std::vector<std::string> args = native_text::arguments(argc, argv);
    std::ostringstream out, err;
    std::streambuf* const cout_buffer = std::cout.rdbuf(out.rdbuf());
    std::streambuf* const cerr_buffer = std::cerr.rdbuf(err.rdbuf());
    auto parsed = cli::parse(std::span(args).subspan(args.empty() ? 0 : 1));
    std::cout.rdbuf(cout_buffer);
    std::cerr.rdbuf(cerr_buffer);
    if (std::holds_alternative<cli::CliExit>(parsed)) {
        platform::attach_parent_console();
        std::cout << out.str() << std::flush;
        std::cerr << err.str() << std::flush;
    }
    return parsed;
}

Result<int> run(cli::Cli cli) {
    // A start by the packaged app's startup task counts as minimised.
    const bool minimized = cli.minimized || (app::is_packaged() && platform::started_by_startup_task());
    const cli::CliCommand command = cli.effective_command();

    // The console twin leaves the window to the window program, so the shell
    // that started it gets its prompt back at once.
    if (std::holds_alternative<cli::Run>(command) && platform::is_console_twin()) {
        if (auto started = platform::start_window_program(); !started) return std::unexpected(started.error());
        return 0;
    }
    if (!std::holds_alternative<cli::Run>(command)) platform::attach_parent_console();
    if (std::holds_alternative<cli::Licenses>(command)) {
        print_licenses(std::cout);
        return 0;
    }
    if (const auto* install = std::get_if<cli::InstallAdb>(&command)) return install_adb(install->dir);
    if (const auto* stop = std::get_if<cli::StopAdb>(&command)) return stop_adb(stop->dir);

    auto dirs = dirs::AppDirs::resolve(cli.config_dir);
    if (!dirs) return std::unexpected(dirs.error());

    const bool information = std::holds_alternative<cli::Devices>(command) || std::holds_alternative<cli::Paths>(command);
    const bool console = std::holds_alternative<cli::Console>(command);
    instance::InstanceGuard guard;
    if (!information) {
        std::optional<instance::Signal> signal;
        if (cli.pair) {
            signal = instance::Signal::Pair;
        } else if (!minimized) {
            signal = instance::Signal::Show;
        }
        const auto mode = console ? instance::Mode::Console : instance::Mode::Window;
        auto outcome = instance::acquire(dirs->config_dir, mode, signal);
        if (!std::holds_alternative<instance::InstanceGuard>(outcome)) {
            instance::report_outcome(outcome, mode);
            return 0;
        }
        guard = std::move(std::get<instance::InstanceGuard>(outcome));
        logging::init(dirs->config_dir, log_filter(cli.dry_run));
        guard.report_warnings();
        // Only the guard's holder replaces these files, so what a killed run left is its own to remove.
        for (const auto& file : {dirs->config_file(), dirs->store_file()}) {
            if (auto removed = files::remove_leftover(file); !removed) QLOG_WARN("quillory::config", removed.error().joined());
        }
    } else if (instance::held_elsewhere(dirs->config_dir)) {
        // The running instance writes quillory.log; moving it away would lose its lines.
        logging::init_console_only(log_filter(cli.dry_run));
    } else {
        logging::init(dirs->config_dir, log_filter(cli.dry_run));
    }

    auto running = config::AppConfig::load(dirs->config_dir);
    if (!running) return std::unexpected(running.error());

    store::DeviceStore store(dirs->store_file(), std::make_unique<store::DpapiProtector>(dirs->data_dir));
    if (std::holds_alternative<cli::Devices>(command)) {
        if (auto printed = print_devices(store, std::cout); !printed) return std::unexpected(printed.error());
        return 0;
    }
    if (std::holds_alternative<cli::Paths>(command)) {
        print_paths(*dirs, store, *running, std::cout);
        return 0;
    }

    config::AppConfig window_config = running->clone();
    if (cli.port) running->port = *cli.port;

    auto paired = store.load();
    if (!paired) return std::unexpected(paired.error());

    auto monitors = list_monitors();
    auto display = display::share(display::DisplayState::create(std::move(monitors), running->monitor, running->aspect));

    auto injector = start_injector(display::current_target(display), cli.dry_run);
    if (!injector) return std::unexpected(injector.error());

    return run_started(Started{
        .cli = std::move(cli),
        .minimized = minimized,
        .console = console,
        .dirs = std::move(*dirs),
        .guard = std::move(guard),
        .running = std::move(*running),
        .store = std::move(store),
        .window_config = std::move(window_config),
        .paired = std::move(*paired),
        .display = std::move(display),
        .injector = std::move(*injector),
    });
}

}  // namespace

}  // namespace quillory::main

int main(int argc, char** argv) {
#ifdef SIGPIPE
    // A closed standard output (`quillory console | head -1`) must be a
    // failed write that the console handles, not the end of the process.
    // Children start with default signal handling again.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Both standard streams through the one console writer (on Windows
    // also the only way text beyond ASCII reaches a console intact).
    quillory::console_output::route_iostreams();
    auto parsed = quillory::main::parse_command_line(argc, argv);
    if (const auto* exit = std::get_if<quillory::cli::CliExit>(&parsed)) return exit->status;
    auto result = quillory::main::run(std::move(std::get<quillory::cli::Cli>(parsed)));
    if (!result) {
        std::cout << std::flush;
        quillory::console_output::write(stderr, fmt::format("Error: {}\n", result.error().report()));
        return 1;
    }
    return *result;
}
