#pragma once
// A private D-Bus session bus for a test, never the user's, and a stand-in
// notification area on it (tests/support/sni_watcher.py, python3-dbus).
//
//   test::SessionBus bus;                  // DBUS_SESSION_BUS_ADDRESS points at it while it lives
//   auto watcher = test::FakeWatcher::start();
//   auto icon = tray::create(...);
//   auto line = watcher->next("registered");  // "registered NAME PATH ID"
//   auto props = watcher->query({"item"});     // the item's properties as JSON

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillory/core/error.hpp"
#include "line_reader.hpp"
#include "quillory/core/process.hpp"
#include "test_env.hpp"
#include "test_files.hpp"

namespace quillory::test {

// A dbus-daemon of its own, with the session bus's configuration; while it
// lives, DBUS_SESSION_BUS_ADDRESS points at it.
class SessionBus {
public:
    SessionBus();
    bool started() const { return env_.has_value(); }
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }
    // Ends the daemon, and with it every connection to it.
    void stop();

private:
    TempDir socket_dir_;  // outlives the daemon
    std::optional<process::Child> daemon_;
    std::string address_;
    std::string error_;
    std::optional<ScopedEnv> env_;
};

// A python3-dbus script that stands in for a service on a bus (the current
// session bus unless its arguments name another), running from its "ready"
// line until dropped. A relative `script` is one of tests/support.
class BusScript {
public:
    static Result<BusScript> start(const std::filesystem::path& script, const std::vector<std::string>& args);
    LineReader& lines() { return lines_; }
    void stop();

private:
    BusScript(process::Child child, LineReader lines) : child_(std::move(child)), lines_(std::move(lines)) {}
    std::optional<process::Child> child_;
    LineReader lines_;
};

// A stand-in XDG desktop portal answering the appearance's color-scheme.
struct FakePortal {
    struct Options {
        std::uint32_t color_scheme = 0;  // 0 no preference, 1 dark, 2 light
        bool only_read = false;          // an older portal without ReadOne
    };
    static Result<BusScript> start(Options options);
};

class FakeWatcher {
public:
    struct Options {
        bool host = true;  // false: no notification area shows icons
    };
    // Starts it on the current session bus and waits until it holds the name.
    static Result<FakeWatcher> start(Options options);
    static Result<FakeWatcher> start() { return start(Options{}); }

    // The next event line that starts with `prefix`, skipping others;
    // nullopt after `limit`.
    std::optional<std::string> next(std::string_view prefix,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Every event line that came within `limit`.
    std::vector<std::string> drain(std::chrono::milliseconds limit = std::chrono::milliseconds(300));

    // Runs a client command of the script; its JSON answer, or the item's
    // D-Bus error ("org.freedesktop.DBus.Error.InvalidArgs: …").
    static Result<nlohmann::json> query(const std::vector<std::string>& args);

    // Ends it (its name leaves the bus).
    void stop();

    static std::filesystem::path script();

private:
    explicit FakeWatcher(BusScript script) : script_(std::move(script)) {}
    BusScript script_;
};

}  // namespace quillory::test
