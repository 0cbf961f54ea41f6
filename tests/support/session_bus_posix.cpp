/*
 * Backs the test bus helpers on POSIX. SessionBus spawns dbus-daemon with its socket in its own
 * temporary folder and points DBUS_SESSION_BUS_ADDRESS at the address the daemon prints. BusScript
 * launches a python3 script and waits for its "ready" line, and FakePortal and FakeWatcher only
 * choose the script and its arguments. FakeWatcher reads event lines through the same LineReader
 * that saw "ready", while query runs the script again as a one-shot client.
 */
#include "session_bus.hpp"

namespace quillory::test {

namespace {
constexpr const char* python = "/usr/bin/python3";  // Debian's, with python3-dbus
}

SessionBus::SessionBus() {
    // Its socket in a folder of its own, which goes with the bus (a killed
    // daemon leaves its socket behind).
    auto child = process::Child::spawn({.program = "/usr/bin/dbus-daemon",
                                        .args = {"--session", "--nofork", "--nopidfile", "--print-address=1",
                                                 "--address=unix:dir=" + socket_dir_.path().string()},
                                        .out = process::Stdio::Pipe});
    // On a spawn failure, error_ holds the reason and env_ stays empty, so started() is false.
    if (!child) {
        error_ = child.error().joined();
        return;
    }
    LineReader lines(child->take_stdout());
    auto address = lines.next(std::chrono::seconds(10));
    // The child is kept even when no address came, so stop() can still end it.
    daemon_ = std::move(*child);
    if (!address || address->empty()) {
        error_ = "dbus-daemon printed no address";
        return;
    }
    address_ = *address;
    // This is set last, so the variable changes only once a usable address is known; ScopedEnv
    // restores the old value when the bus is destroyed.
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}

void SessionBus::stop() {
    if (!daemon_) return;
    daemon_->kill();
    (void)daemon_->wait();
    daemon_.reset();
}

std::filesystem::path FakeWatcher::script() {
    return QUILLORY_TEST_SUPPORT_DIR "/sni_watcher.py";
}

Result<BusScript> BusScript::start(const std::filesystem::path& script, const std::vector<std::string>& args) {
    // A relative name such as "sni_watcher.py" resolves against QUILLORY_TEST_SUPPORT_DIR;
    // standard error is inherited, so the script's errors appear in the test's output.
    const std::filesystem::path path = script.is_absolute() ? script : QUILLORY_TEST_SUPPORT_DIR / script;
    process::Command command{.program = python, .args = {path.string()}, .out = process::Stdio::Pipe,
                             .err = process::Stdio::Inherit};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto child = process::Child::spawn(command);
    if (!child) return std::unexpected(child.error());
    LineReader lines(child->take_stdout());
    // Any first line other than "ready", or none within 20 s, fails the start. The reader moves
    // into the BusScript, so lines buffered after "ready" are kept.
    if (lines.next(std::chrono::seconds(20)) != "ready") return fail(path.filename().string() + " didn't start");
    return BusScript(std::move(*child), std::move(lines));
}

void BusScript::stop() {
    if (!child_) return;
    child_->kill();
    (void)child_->wait();
    child_.reset();
}

Result<BusScript> FakePortal::start(Options options) {
    std::vector<std::string> args{std::to_string(options.color_scheme)};
    if (options.only_read) args.push_back("--old");
    return BusScript::start("fake_settings_portal.py", args);
}

Result<FakeWatcher> FakeWatcher::start(Options options) {
    std::vector<std::string> args{"serve"};
    if (!options.host) args.push_back("--no-host");
    auto script = BusScript::start("sni_watcher.py", args);
    if (!script) return std::unexpected(script.error());
    return FakeWatcher(std::move(*script));
}

std::optional<std::string> FakeWatcher::next(std::string_view prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // One deadline covers all skipped lines, so a steady stream of other events can't stretch
        // the wait past `limit`.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = script_.lines().next(left);
        if (!line) return std::nullopt;
        if (line->starts_with(prefix)) return line;
    }
}

// Each wait gets the full limit afresh, so draining ends only once `limit` passes with no new line
// or the output ends.
std::vector<std::string> FakeWatcher::drain(std::chrono::milliseconds limit) {
    std::vector<std::string> lines;
    while (auto line = script_.lines().next(limit)) lines.push_back(*line);
    return lines;
}

Result<nlohmann::json> FakeWatcher::query(const std::vector<std::string>& args) {
    process::Command command{.program = python, .args = {script().string()}, .out = process::Stdio::Pipe,
                             .err = process::Stdio::Pipe};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto output = process::run(command, std::chrono::seconds(30));
    if (!output) return std::unexpected(output.error());
    // On failure, the client's standard error, minus trailing newlines, becomes the error text,
    // such as a D-Bus error name and message.
    if (!output->status.success()) {
        std::string text = output->err;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return fail(text);
    }
    try {
        return nlohmann::json::parse(output->out);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("unreadable answer: ") + e.what() + ": " + output->out);
    }
}

void FakeWatcher::stop() {
    script_.stop();
}

}  // namespace quillory::test
