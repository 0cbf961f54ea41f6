// Holds the single-instance guard of a folder until its standard input ends:
//   startup_guard_holder <config_dir> window|console [<control folder>]
// Prints "ready", "already-running" or "console-conflict", then in window
// mode one line "show" or "pair" per second-start signal. With a control
// folder (where standard input can't be driven, as on Windows), the lines
// are also appended to its file "lines", and the guard is held until its
// file "stop" appears. The guard's warnings go to standard error.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quillory/core/log.hpp"
#include "storage/instance.hpp"

namespace {

std::optional<std::filesystem::path> control;
std::mutex output;

void say(const char* line) {
    std::lock_guard lock(output);
    std::puts(line);
    std::fflush(stdout);
    if (control) std::ofstream(*control / "lines", std::ios::app | std::ios::binary) << line << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillory;
    if (argc != 3 && argc != 4) return 2;
    if (argc == 4) control = argv[3];
    const auto mode = std::string(argv[2]) == "window" ? instance::Mode::Window : instance::Mode::Console;
    auto outcome = instance::acquire(argv[1], mode, instance::Signal::Show);
    if (const auto* running = std::get_if<instance::AlreadyRunning>(&outcome)) {
        for (const auto& warning : running->warnings) std::fprintf(stderr, "%s\n", warning.c_str());
        say("already-running");
        return 0;
    }
    if (std::holds_alternative<instance::ConsoleConflict>(outcome)) {
        say("console-conflict");
        return 0;
    }
    auto& guard = std::get<instance::InstanceGuard>(outcome);
    logging::init_console_only();
    guard.report_warnings();
    std::jthread listener;
    if (auto events = guard.take_events()) {
        listener = std::jthread(instance::listener_thread, std::move(*events), [](bool pair) { say(pair ? "pair" : "show"); });
    }
    say("ready");
    if (control) {
        while (!std::filesystem::exists(*control / "stop")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
    }
    guard.release();  // also ends the listener
    if (listener.joinable()) listener.join();
    return 0;
}
