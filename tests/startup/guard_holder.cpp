// Holds the single-instance guard of a folder until its standard input ends:
//   startup_guard_holder <config_dir> window|console
// Prints "ready", "already-running" or "console-conflict", then in window
// mode one line "show" or "pair" per second-start signal. The guard's
// warnings go to standard error.

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "quillory/core/log.hpp"
#include "startup/instance.hpp"

int main(int argc, char** argv) {
    using namespace quillory;
    if (argc != 3) return 2;
    const auto mode = std::string(argv[2]) == "window" ? instance::Mode::Window : instance::Mode::Console;
    auto outcome = instance::acquire(argv[1], mode, instance::Signal::Show);
    if (const auto* running = std::get_if<instance::AlreadyRunning>(&outcome)) {
        for (const auto& warning : running->warnings) std::fprintf(stderr, "%s\n", warning.c_str());
        std::puts("already-running");
        return 0;
    }
    if (std::holds_alternative<instance::ConsoleConflict>(outcome)) {
        std::puts("console-conflict");
        return 0;
    }
    auto& guard = std::get<instance::InstanceGuard>(outcome);
    logging::init_console_only();
    guard.report_warnings();
    std::thread listener;
    if (auto events = guard.take_events()) {
        listener = std::thread(instance::listener_thread, std::move(*events), [](bool pair) {
            std::puts(pair ? "pair" : "show");
            std::fflush(stdout);
        });
    }
    std::puts("ready");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    guard.release();  // also ends the listener
    if (listener.joinable()) listener.join();
    return 0;
}
