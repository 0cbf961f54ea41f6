/*
 * Turns typed lines into replies and service commands, turns status snapshots into printed text,
 * and drives both from one coroutine. handle_line splits a trimmed line into at most three parts
 * and returns an outcome: output text, an optional command and a quit flag. Device numbers in a
 * line are checked against the snapshot's paired list. Printer remembers what it already printed
 * (the next event id, the pairing code shown and the USB picture), so on_change prints only what
 * is new. run sleeps on one notifier that the status subscription, the line reader and the Ctrl+C
 * handler all wake, and on each pass it picks one ready source at random.
 */
#include "console/console.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <memory>
#include <random>

#include <asio.hpp>
#include <fmt/format.h>

#include "console/line_reader.hpp"
#include "console/qr.hpp"
#include "quillory/core/async.hpp"
#include "quillory/core/channel.hpp"
#include "quillory/core/console_output.hpp"
#include "quillory/core/log.hpp"
#include "quillory/core/utf8.hpp"

namespace quillory::console {

const std::string_view help_text =
    "commands:\n"
    "  pair            open the pairing window (QR code + typed code, 2 minutes)\n"
    "  cancel          close the pairing window\n"
    "  devices         list paired devices\n"
    "  forget <n>      remove paired device n (it must pair again)\n"
    "  rename <n> <name>\n"
    "  latency         round-trip and pen latency of the active session\n"
    "  quit\n";

namespace {

constexpr std::string_view unknown_command = "unknown command; type `help`\n";
constexpr std::string_view no_such_device = "no such device; see `devices`\n";

// Splits at single spaces into at most three parts; the last keeps its spaces.
std::vector<std::string_view> split3(std::string_view line) {
    std::vector<std::string_view> parts;
    // Example: "rename 0 My  tablet" gives "rename", "0" and "My  tablet". "a  b" gives "a", ""
    // and "b", because an empty part is kept between two spaces.
    while (parts.size() < 2) {
        const auto space = line.find(' ');
        if (space == std::string_view::npos) break;
        parts.push_back(line.substr(0, space));
        line.remove_prefix(space + 1);
    }
    // The remainder is always pushed, so the result has one to three parts and part 0 exists even
    // for a line without spaces.
    parts.push_back(line);
    return parts;
}

// Converts microseconds to milliseconds with one decimal: 1234 gives "1.2".
std::string ms(std::int64_t micros) { return fmt::format("{:.1f}", static_cast<double>(micros) / 1000.0); }

// Gives one line per adb device. A connected device reports its reverse-forward state, and an
// unauthorized one asks the user to accept the prompt. Offline and other states leave the switch
// and use the generic line at the end.
std::string usb_device_line(const adb::AdbDevice& device) {
    const auto serial = printable(device.serial);
    using State = adb::DeviceState::Kind;
    using Reverse = adb::ReverseStatus::Kind;
    switch (device.state.kind) {
        case State::Device:
            if (device.reverse.kind == Reverse::Active) return fmt::format("USB: {} ready\n", serial);
            if (device.reverse.kind == Reverse::Failed)
                return fmt::format("USB: {}: adb reverse failed: {}\n", serial, printable(device.reverse.reason));
            // Used when the reverse forward is neither active nor failed: the device state's own
            // text is shown.
            return fmt::format("USB: {}: {}\n", serial, device.state.fmt());
        case State::Unauthorized:
            return fmt::format("USB: {}: accept the \"Allow USB debugging\" prompt on the mobile device\n", serial);
        case State::Offline:
        case State::Other:
            break;
    }
    return fmt::format("USB: {}: {}\n", serial, printable(device.state.fmt()));
}

}  // namespace

// The digit check runs before from_chars, so signs other than a leading "+", spaces and letters
// are refused. from_chars then rejects a value too large for 64 bits. Example: "+2" with count 3
// gives 2, while "3" with count 3, "-1" and "" give nullopt. With count 0 every argument gives
// nullopt.
std::optional<std::size_t> device_index(std::string_view argument, std::size_t count) {
    if (!argument.empty() && argument.front() == '+') argument.remove_prefix(1);
    if (argument.empty() || !std::all_of(argument.begin(), argument.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(argument.data(), argument.data() + argument.size(), value);
    if (ec != std::errc() || end != argument.data() + argument.size()) return std::nullopt;
    if (value >= count) return std::nullopt;
    return static_cast<std::size_t>(value);
}

// Reads only the snapshot. A command names a device by that snapshot's phone_id, and the typed
// index follows the same order that `devices` prints.
LineOutcome handle_line(std::string_view line, const status::ServiceStatus& snapshot) {
    using C = service::ServiceCommand;
    const auto trimmed = utf8::trim(line);
    if (trimmed.empty()) return {};
    const auto parts = split3(trimmed);
    const auto command = parts[0];
    const std::optional<std::string_view> argument = parts.size() > 1 ? std::optional(parts[1]) : std::nullopt;
    const std::optional<std::string_view> rest = parts.size() > 2 ? std::optional(parts[2]) : std::nullopt;
    // Only forget and rename evaluate this. A missing argument gives nullopt, and so the
    // no-such-device reply.
    const auto index = [&]() -> std::optional<std::size_t> {
        return argument ? device_index(*argument, snapshot.paired.size()) : std::nullopt;
    };

    // help_text already ends in a line feed, so the extra one leaves a blank line after it.
    if (command == "help" || command == "?") return {std::string(help_text) + "\n", {}, false};
    if (command == "pair") return {{}, C{C::OpenPairing{}}, false};
    if (command == "cancel") return {{}, C{C::ClosePairing{}}, false};
    // Indices start at 0, matching what device_index accepts. An empty list prints only the hint.
    if (command == "devices" || command == "phones") {
        std::string out;
        if (snapshot.paired.empty()) out = "no paired devices; type `pair`\n";
        for (std::size_t i = 0; i < snapshot.paired.size(); ++i)
            out += fmt::format("{}: {}\n", i, printable(snapshot.paired[i].name));
        return {out, {}, false};
    }
    if (command == "forget") {
        const auto n = index();
        if (!n) return {std::string(no_such_device), {}, false};
        return {{}, C{C::Forget{snapshot.paired[*n].phone_id}}, false};
    }
    if (command == "rename") {
        // The name is checked before the index, so `rename 9` with no name answers "unknown
        // command" even when 9 is no device. The name is trimmed at both ends but keeps its inner
        // spaces.
        const auto name = rest ? utf8::trim(*rest) : std::string_view{};
        if (name.empty()) return {std::string(unknown_command), {}, false};
        const auto n = index();
        if (!n) return {std::string(no_such_device), {}, false};
        return {{}, C{C::Rename{snapshot.paired[*n].phone_id, std::string(name)}}, false};
    }
    if (command == "latency") return {latency_text(snapshot), {}, false};
    // Quit carries no output and no command; run stops after this line.
    if (command == "q" || command == "quit" || command == "exit") return {{}, {}, true};
    return {std::string(unknown_command), {}, false};
}

std::string latency_text(const status::ServiceStatus& snapshot) {
    // Needs both a session and latency data. The round-trip line is optional, but a pen line
    // always appears, with data or with a hint.
    if (!snapshot.session || !snapshot.latency) return "no active session\n";
    std::string out;
    if (const auto& rtt = snapshot.latency->rtt)
        out += fmt::format("round trip: median {} ms, p99 {} ms\n", ms(rtt->median), ms(rtt->p99));
    if (const auto& pen = snapshot.latency->pen) {
        out += fmt::format("pen → PC: median {} ms, p99 {} ms ({} samples)\n", ms(pen->median), ms(pen->p99), pen->count);
    } else {
        out += "pen → PC: no data yet (draw something)\n";
    }
    return out;
}

// Built in a SecretString because it holds the code and a QR of the URI. If the QR fails, the
// typed code is still printed.
SecretString pairing_block(const server::PairingInfo& pairing, Clock::time_point now) {
    SecretString out;
    if (auto matrix = qr::encode(pairing.uri.view())) {
        out.append(qr::draw_text(*matrix));
    } else {
        out.append(fmt::format("(QR code unavailable: {})\n", matrix.error().joined()));
    }
    out.append("On the mobile device: Quillory → Scan QR code, or Enter code: ");
    out.append(pairing.code.view());
    out.append("\n");
    if (pairing.addresses.empty()) {
        out.append("Warning: no private network address found; the mobile device can only pair over USB.\n");
    } else {
        std::vector<std::string> texts;
        for (const auto& address : pairing.addresses) texts.push_back(address.to_string());
        out.append(fmt::format("PC address: {} port {}\n", fmt::join(texts, ", "), pairing.port));
    }
    // duration_cast truncates toward zero, so 90.7 s left gives 90. The max below turns an expired
    // window into "0 s" instead of a negative count.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(pairing.expires_at - now).count();
    out.append(fmt::format("Valid for {} s and one device.\n", std::max<std::int64_t>(left, 0)));
    return out;
}

std::string usb_text(const status::UsbState& usb, const std::vector<adb::AdbDevice>& devices) {
    std::string out;
    // The adb-missing notice comes first, then one line for each device in the given list.
    if (std::holds_alternative<status::UsbState::AdbMissing>(usb.value)) {
        out += "USB: adb not found (download it on the window's USB page, install Android platform-tools, or set "
               "adb-path)\n";
    }
    for (const auto& device : devices) out += usb_device_line(device);
    return out;
}

Printer::Output Printer::on_change(const status::ServiceStatus& snapshot, Clock::time_point now) {
    Output out;
    for (const auto& event : snapshot.events) {
        // Events with ids below next_event were already printed, and a snapshot may hold them
        // again. Example: ids 4, 5 and 6 with next_event 5 print 5 and 6 and leave next_event at
        // 7.
        if (event.id < next_event) continue;
        out.text.append(printable(event.text));
        out.text.append("\n");
        next_event = event.id + 1;
    }

    std::optional<SecretString> code;
    if (snapshot.pairing) code = snapshot.pairing->code;
    // Prints only when a pairing exists and its code differs from the one last shown. With no
    // pairing, shown_code becomes nullopt, so a later pairing is printed even if it reuses the
    // same code.
    if (code && code != shown_code) out.text.append(pairing_block(*snapshot.pairing, now).view());
    shown_code = std::move(code);

    auto picture = std::pair(snapshot.usb, snapshot.usb_devices);
    // shown_usb starts empty, so the first change always prints the USB picture, even an empty
    // one. Later changes print it only when the adb state or the device list differs.
    if (!shown_usb || *shown_usb != picture) {
        out.text.append(usb_text(picture.first, picture.second));
        shown_usb = std::move(picture);
    }

    // Copied on every change; run ends with it once the text has been written.
    out.listen_error = snapshot.listen_error;
    return out;
}

namespace {

// False once the output can't take it (a closed pipe, a full disk).
bool write_out(std::FILE* output, std::string_view text) {
    // Empty text counts as written and nothing is sent to the output.
    return text.empty() || console_output::write(output, text);
}

// Nobody reads the console any more: it stops as after `quit`, and main then
// shuts everything down in order.
void output_closed() {
    QLOG_INFO("quillory::console", "standard output is closed; stopping");
}

}  // namespace

// Each source only wakes the shared notifier; the loop below then checks every source itself.
asio::awaitable<Result<void>> run(service::ServiceHandle handle, Io io) {
    const auto executor = co_await asio::this_coro::executor;
    auto notifier = std::make_shared<async::Notifier>(executor);

    auto changes = handle.status.subscribe();
    changes.set_waker(async::Notifier::waker(notifier));
    // Changes made before the console started (the service may already have
    // failed to listen, and then nothing changes again) count as one.
    bool earlier_changes = changes.seen() != 0;
    // The reader's destructor runs when the coroutine ends and stops its thread.
    LineReader reader(io.input_fd, notifier);

    if (!write_out(io.output, "Type `help` for commands.\n")) {
        output_closed();
        co_return Result<void>{};
    }

    // Set by the signal handler and read by the loop; the handler holds its own reference.
    auto ctrl_c = std::make_shared<std::atomic<bool>>(false);
    std::optional<asio::signal_set> signals;
    if (io.watch_ctrl_c) {
        asio::error_code ec;
        signals.emplace(executor);
        signals->add(SIGINT, ec);
        // Without Ctrl+C the console could not be ended safely: end at once.
        if (ec) co_return Result<void>{};
        // Waits once only: the first Ctrl+C ends the loop, so no new wait is armed. A cancelled
        // wait reports an error and changes nothing.
        signals->async_wait([ctrl_c, notifier](const asio::error_code& error, int) {
            if (error) return;
            ctrl_c->store(true);
            notifier->notify();
        });
    }

    Printer printer;
    bool input_open = true;
    std::optional<std::string> pending_line;
    // Seeded once, for the random choice among ready sources below.
    std::minstd_rand rng(std::random_device{}());
    Result<void> result;

    for (bool running = true; running;) {
        // At most one line is held at a time. The next line is taken only after this one is
        // handled; until then the channel keeps the rest.
        if (input_open && !pending_line) {
            if (auto next = reader.try_next()) {
                if (*next) {
                    pending_line = std::move(**next);
                } else {
                    input_open = false;  // no more input; status and Ctrl+C go on
                }
            }
        }
        enum Source { Line, Change, CtrlC };
        std::vector<Source> ready;
        if (pending_line) ready.push_back(Line);
        // earlier_changes makes changes from before the subscription count as one pending change,
        // handled on the first pass.
        if (earlier_changes || changes.has_changed()) ready.push_back(Change);
        if (ctrl_c->load()) ready.push_back(CtrlC);
        // Nothing is ready: sleep until any source notifies, then check them all again.
        if (ready.empty()) {
            co_await notifier->wait();
            continue;
        }
        // Chosen at random among the ready ones, so none is starved.
        switch (ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng)]) {
            case Line: {
                // A fresh snapshot for each line, so device numbers refer to the current paired
                // list.
                const auto snapshot = handle.status.snapshot();
                auto outcome = handle_line(*pending_line, snapshot);
                pending_line.reset();
                // The reply is written first; if it can't be written, no command is sent.
                if (!write_out(io.output, outcome.output)) {
                    output_closed();
                    running = false;
                    break;
                }
                if (outcome.command) handle.send(std::move(*outcome.command));
                if (outcome.quit) running = false;
                break;
            }
            case Change: {
                earlier_changes = false;
                // Called with now as the deadline; a Closed result ends the console.
                if (changes.wait_until(Clock::now()) == status::WaitResult::Closed) {
                    running = false;
                    break;
                }
                auto out = printer.on_change(handle.status.snapshot(), Clock::now());
                const bool written = write_out(io.output, out.text.view());
                // A listen error wins over a failed write: the console fails with it even when the
                // text was not printed.
                if (out.listen_error) {
                    result = fail(*out.listen_error);
                    running = false;
                } else if (!written) {
                    output_closed();
                    running = false;
                }
                break;
            }
            case CtrlC:
                running = false;
                break;
        }
    }
    // Cancels the pending wait, so its handler gets an error and returns without touching ctrl_c.
    if (signals) {
        asio::error_code ignored;
        signals->cancel(ignored);
    }
    co_return result;
}

}  // namespace quillory::console
