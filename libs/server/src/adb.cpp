/*
 * Keeps adb reverse port forwarding set up for USB devices and reports what it sees, reading adb's
 * bytes as lossy UTF-8 throughout. watch finds an adb and runs track_devices until adb's
 * track-devices output ends or fails, then starts over after a pause. track_devices cuts that
 * output into length-prefixed frames through parse_track_devices. For each device list, reconcile
 * runs reverse for ready devices not yet forwarded and keeps the outcome per serial in a
 * ForwardingTable that lasts one track-devices run; failed entries are retried on a timer.
 * candidates, probe and find pick an installed adb by its answer to "adb version".
 */
#include "quillory/server/adb.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "quillory/core/async.hpp"
#include "quillory/core/log.hpp"
#include "quillory/core/native_text.hpp"
#include "quillory/core/search_path.hpp"
#include "quillory/core/utf8.hpp"
#include "child_io.hpp"

namespace quillory::adb {

namespace {

constexpr const char* log_target = "quillory_server::adb";
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// ---- text helpers -----------------------------------------------------------

// Length of the valid UTF-8 sequence at the front of `s`, or 0 with `bad`
// set to the length of the invalid prefix to replace by one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
    // Every invalid case returns 0. bad starts at one byte and grows by one for each continuation
    // byte accepted, so a sequence cut short is replaced as a whole: "\xE2\x82" at the end of
    // input accepts 0x82, sets bad to 2, and returns 0 when the third byte is missing, giving one
    // U+FFFD for both bytes.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    // These bounds apply to the second byte only. E0 needs at least A0 and F0 at least 90,
    // refusing overlong forms; ED stops at 9F, refusing surrogates; F4 stops at 8F, staying at or
    // below U+10FFFF. Later bytes take any continuation byte 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5..FF and a lone continuation byte are each one bad byte, since bad stays 1.
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (i >= s.size()) return 0;
        const unsigned char x = b(i);
        if (x < (i == 1 ? lo : 0x80) || x > (i == 1 ? hi : 0xBF)) return 0;
        bad = i + 1;
    }
    return len;
}

// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t bad = 0;
        if (const auto n = utf8_sequence(bytes, bad)) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            out.append("\xEF\xBF\xBD");
            // After a bad prefix the scan resumes at the next byte, so "\xE0\x80A" gives U+FFFD,
            // U+FFFD, "A": 0x80 is below E0's lower bound A0, which leaves bad at 1, and 0x80
            // alone is then bad too.
            bytes.remove_prefix(std::min(bad, bytes.size()));
        }
    }
    return out;
}

// Words separated by runs of Unicode whitespace.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, word_start = std::string_view::npos;
    while (i < s.size()) {
        const std::size_t start = i;
        // decode moves i past the character; a byte that does not decode counts as part of a word,
        // not as a separator.
        const auto cp = utf8::decode(s, i);
        const bool space = cp && utf8::is_white_space(*cp);
        if (space && word_start != std::string_view::npos) {
            out.push_back(s.substr(word_start, start - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = start;
        }
    }
    // A word running to the end of s has no whitespace after it to close it.
    if (word_start != std::string_view::npos) out.push_back(s.substr(word_start));
    return out;
}

// Lines split at line feeds, a carriage return before one dropped; no empty
// last line after a final line feed.
std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const auto nl = s.find('\n');
        auto line = s.substr(0, nl);
        // Only a carriage return right before a line feed goes: "a\r\nb\r" gives "a" and "b\r".
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

// An unsigned number as the standard parsers read it: an optional "+", then
// digits only, nothing else, no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, int base) {
    // Only one leading plus is allowed: "+12" gives 12, while "++12" and "-1" give nothing. "12x"
    // fails because from_chars stops before the x. With base 16, hex digits of either case parse,
    // but a "0x" prefix stops the parse and fails.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.starts_with('+') || s.starts_with('-')) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

// ---- types ------------------------------------------------------------------------

DeviceState DeviceState::from_word(std::string_view word) {
    // Any word other than the three known ones is kept as it is in Other, so an unrecognised state
    // still shows by name.
    if (word == "device") return device();
    if (word == "unauthorized") return unauthorized();
    if (word == "offline") return offline();
    return other(std::string(word));
}

std::string DeviceState::fmt() const {
    switch (kind) {
        case Kind::Device: return "Device";
        case Kind::Unauthorized: return "Unauthorized";
        case Kind::Offline: return "Offline";
        case Kind::Other: break;
    }
    std::string out = "Other(\"";
    for (const char ch : word) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += "\")";
    return out;
}

// ---- the watcher ------------------------------------------------------------------

process::Command command(const fs::path& adb) {
    process::Command cmd;
    cmd.program = adb;
    // adb's own mDNS discovery is not wanted: devices come over USB.
    cmd.env.emplace_back("ADB_MDNS", "0");
    return cmd;
}

// The first path that is a regular file wins, in this order: adb_path, platform-tools beside the
// running program, the program's own folder, then platform_tools. A path whose status cannot be
// read is skipped. Only when search_installed_adb is set does the first of candidates() come next,
// taken without probing it.
std::optional<fs::path> locate(const std::optional<fs::path>& adb_path, const std::optional<fs::path>& platform_tools) {
    std::vector<fs::path> tries;
    if (adb_path) tries.push_back(*adb_path);
    if (auto exe = process::current_exe(); exe && exe->has_parent_path()) {
        tries.push_back(exe->parent_path() / "platform-tools" / executable_name);
        tries.push_back(exe->parent_path() / executable_name);
    }
    if (platform_tools) tries.push_back(*platform_tools / executable_name);
    for (auto& p : tries) {
        std::error_code ec;
        if (fs::is_regular_file(fs::status(p, ec)) && !ec) return p;
    }
    if constexpr (search_installed_adb) {
        if (auto installed = candidates(); !installed.empty()) return installed.front();
    }
    return std::nullopt;
}

// The first word is the serial and the second its state; later words are ignored, and a line with
// fewer than two words gives nothing. So "emulator-5554\tdevice" gives that serial in the Device
// state.
std::optional<std::pair<std::string, DeviceState>> parse_device_line(std::string_view line) {
    const auto text = utf8_lossy(line);
    const auto w = words(text);
    if (w.size() < 2) return std::nullopt;
    return std::pair{std::string(w[0]), DeviceState::from_word(w[1])};
}

// Each frame is four hex digits giving the payload's byte length, then the payload, one line per
// device. Whole frames are taken off the front of pending and a partial frame stays for the next
// call: "000Babc\tdevice\n00" gives one list holding abc as a Device and leaves "00".
std::expected<std::vector<DeviceList>, std::string> parse_track_devices(std::string& pending) {
    std::vector<DeviceList> lists;
    std::size_t used = 0;
    for (;;) {
        const std::string_view rest = std::string_view(pending).substr(used);
        if (rest.size() < 4) break;
        const auto header = rest.substr(0, 4);
        std::size_t bad = 0, valid = 0;
        // The header counts only when its four bytes are whole UTF-8 characters and parse as hex
        // with nothing left over, so a length is at most FFFF.
        while (valid < 4) {
            const auto n = utf8_sequence(header.substr(valid), bad);
            if (n == 0) break;
            valid += n;
        }
        const auto length = valid == 4 ? parse_unsigned<std::uint16_t>(header, 16) : std::nullopt;
        if (!length) {
            auto error = fmt::format("unexpected track-devices output: {}", utf8_lossy(header));
            // Frames already used are dropped, so pending starts at the header that could not be
            // read; lists parsed before it in this call are not returned.
            pending.erase(0, used);
            return std::unexpected(std::move(error));
        }
        // A payload that has not fully arrived ends this call without consuming its header.
        if (rest.size() < 4 + std::size_t{*length}) break;
        const auto payload = utf8_lossy(rest.substr(4, *length));
        used += 4 + *length;
        DeviceList list;
        for (const auto line : lines(payload)) {
            if (auto device = parse_device_line(line)) list.push_back(std::move(*device));
        }
        lists.push_back(std::move(list));
    }
    pending.erase(0, used);
    return lists;
}

asio::awaitable<ReverseStatus> reverse(const fs::path& adb, const std::string& serial, std::uint16_t port,
                                       std::chrono::milliseconds limit) {
    // With port 5000, adb runs as "-s serial reverse tcp:5000 tcp:5000", the same port on the
    // device and here.
    const auto spec = fmt::format("tcp:{}", port);
    auto cmd = command(adb);
    cmd.args = {"-s", serial, "reverse", spec, spec};
    // A hung adb must not hold the watcher: past the limit it is killed and
    // the reverse counts as failed, to be tried again.
    auto result = co_await detail::run_to_end(std::move(cmd), limit);
    // Spawn errors and the time limit both end up here as Failed, carrying the error's text.
    if (!result) co_return ReverseStatus::failed(result.error().joined());
    if (result->status.success()) {
        QLOG_INFO(log_target, fmt::format("adb reverse {} active on a USB device", spec));
        co_return ReverseStatus::active();
    }
    // The reason is adb's trimmed standard error, or its standard output when that is empty; both
    // may be empty.
    auto why = std::string(utf8::trim(utf8_lossy(result->err)));
    if (why.empty()) why = std::string(utf8::trim(utf8_lossy(result->out)));
    co_return ReverseStatus::failed(std::move(why));
}

// Devices not in the Device state are reported pending and leave the table alone. A serial already
// Active is reported from the table without running adb. Every other device gets a reverse call,
// and its outcome, Active or Failed, is stored under its serial, so a serial runs adb again only
// while it has not succeeded.
asio::awaitable<std::vector<AdbDevice>> reconcile(const fs::path& adb, const DeviceList& devices, ForwardingTable& table,
                                                  std::uint16_t port, std::chrono::milliseconds call_limit) {
    std::vector<AdbDevice> out;
    for (const auto& [serial, state] : devices) {
        if (state.kind != DeviceState::Kind::Device) {
            out.push_back({serial, ReverseStatus::pending(), state});
            continue;
        }
        if (auto it = table.find(serial); it != table.end() && it->second.kind == ReverseStatus::Kind::Active) {
            out.push_back({serial, ReverseStatus::active(), state});
            continue;
        }
        auto result = co_await reverse(adb, serial, port, call_limit);
        // A stop during the call returns the devices so far and leaves that call's result out of
        // the table.
        if (co_await async::stop_requested()) co_return out;
        table[serial] = result;
        out.push_back({serial, std::move(result), state});
    }
    co_return out;
}

asio::awaitable<std::optional<std::string>> track_devices(const fs::path& adb, const Sender<UsbStatus>& status,
                                                          std::uint16_t port, std::chrono::milliseconds retry_interval,
                                                          std::chrono::milliseconds call_limit) {
    auto cmd = command(adb);
    cmd.args = {"track-devices"};
    cmd.out = process::Stdio::Pipe;
    auto spawned = process::Child::spawn(cmd);
    if (!spawned) co_return spawned.error().joined();
    // Dropping the child (when this run ends or is cancelled) kills it.
    process::Child child = std::move(*spawned);

    const auto exec = co_await asio::this_coro::executor;
    auto wake = std::make_shared<async::Notifier>(exec);
    detail::OutputPipe out(exec, child.take_stdout(), wake);
    std::string pending;
    ForwardingTable table;
    DeviceList last;

    for (;;) {
        // A wake time is set only while some serial's reverse has failed; with nothing to retry,
        // the wait has no deadline and only output or the pipe's end wakes it.
        const bool armed = std::ranges::any_of(table, [](const auto& e) { return e.second.kind == ReverseStatus::Kind::Failed; });
        const auto retry_at = armed ? std::optional(async::Clock::now() + retry_interval) : std::nullopt;
        const bool woken = co_await wake->wait(retry_at);
        if (co_await async::stop_requested()) co_return std::nullopt;

        // Output is taken whether or not the retry time came: nothing waits
        // in a lost read.
        auto taken = out.take();
        // A retry pass is one where the wait gave false with a retry time set and nothing was
        // taken. reconcile then runs again over the last list, and status is sent only if an
        // outcome in the table changed.
        if (!woken && armed && taken.bytes.empty() && !taken.end && !taken.error) {
            const auto before = table;
            auto devices = co_await reconcile(adb, last, table, port, call_limit);
            if (co_await async::stop_requested()) co_return std::nullopt;
            if (table != before && !status.send(UsbStatus{UsbStatus::Devices{std::move(devices)}})) co_return std::nullopt;
            continue;
        }

        // New bytes join what is left of an unfinished frame from earlier reads; a malformed
        // header ends the run with its message.
        pending += taken.bytes;
        auto lists = parse_track_devices(pending);
        if (!lists) co_return lists.error();
        for (auto& list : *lists) {
            // Devices that left or lost their authorisation are forgotten, so
            // forwarding is set up again when they come back.
            std::erase_if(table, [&](const auto& entry) {
                return std::ranges::none_of(list, [&](const auto& d) {
                    return d.first == entry.first && d.second.kind == DeviceState::Kind::Device;
                });
            });
            last = std::move(list);
            auto devices = co_await reconcile(adb, last, table, port, call_limit);
            if (co_await async::stop_requested()) co_return std::nullopt;
            if (!status.send(UsbStatus{UsbStatus::Devices{std::move(devices)}})) co_return std::nullopt;
        }
        // The end and any error are acted on only after the lists in the last bytes have been
        // sent.
        if (taken.error) co_return *taken.error;
        if (taken.end) co_return "exited";
    }
}

asio::awaitable<void> watch(std::optional<fs::path> adb_path, std::optional<fs::path> platform_tools, Sender<UsbStatus> status,
                            std::uint16_t port, WatchTimings timings) {
    // AdbMissing is sent once per stretch of absence, and sent again only after an adb has been
    // found in between.
    bool missing_reported = false;
    for (;;) {
        if (co_await async::stop_requested()) co_return;
        auto adb = locate(adb_path, platform_tools);
        if (!adb) {
            if (!missing_reported && !status.send(UsbStatus{UsbStatus::AdbMissing{}})) co_return;
            missing_reported = true;
            if (!co_await async::sleep_until(async::Clock::now() + timings.missing_pause)) co_return;
            continue;
        }
        missing_reported = false;
        if (!status.send(UsbStatus{UsbStatus::AdbFound{*adb}})) co_return;

        // Gives nothing when stopped or when a status could not be sent; otherwise it gives the
        // reason the run ended, which is logged.
        auto ended = co_await track_devices(*adb, status, port, timings.retry_interval, timings.call_limit);
        if (co_await async::stop_requested()) co_return;
        if (ended) QLOG_WARN(log_target, fmt::format("adb track-devices: {}", *ended));
        if (status.receiver_gone()) co_return;
        // An empty device list follows the end of each run, so devices of the ended run stop
        // showing; the result of this send is not checked.
        status.send(UsbStatus{UsbStatus::Devices{}});
        if (!co_await async::sleep_until(async::Clock::now() + timings.restart_pause)) co_return;
    }
}

// ---- finding an installed adb ------------------------------------------------------

std::vector<fs::path> candidates() {
    // Paths are gathered in this order: ANDROID_HOME, ANDROID_SDK_ROOT, the folder in
    // sdk_home_variable, then each search path folder. Only regular files are kept and a later
    // duplicate is dropped, so the earliest source wins.
    std::vector<fs::path> raw;
    // Like PATH entries: a relative folder would mean wherever we happen to be.
    const auto under = [&raw](const char* variable, const fs::path& rest) {
        const auto value = native_text::env(variable);
        if (!value) return;
        const fs::path folder = native_text::to_path(*value);
        if (folder.is_absolute()) raw.push_back(folder / rest);
    };
    under("ANDROID_HOME", fs::path("platform-tools") / executable_name);
    under("ANDROID_SDK_ROOT", fs::path("platform-tools") / executable_name);
    under(sdk_home_variable, fs::path("Android") / "Sdk" / "platform-tools" / executable_name);
    for (const auto& folder : search_path::folders()) raw.push_back(folder / executable_name);
    std::vector<fs::path> kept;
    for (auto& p : raw) {
        std::error_code ec;
        const auto st = fs::status(p, ec);
        if (ec || !fs::is_regular_file(st)) continue;
        if (std::ranges::find(kept, p) != kept.end()) continue;  // compared component by component
        kept.push_back(std::move(p));
    }
    return kept;
}

// The answer needs a line starting with the prefix, followed by three dot-separated decimal
// numbers, the last running to the end of the line. "1.0.41" passes, while "1.0" and "1.0.41-rc1"
// give not_adb. Lines are trimmed first, so indentation does not matter.
std::expected<std::string, std::string> describe_version_output(std::string_view output) {
    const auto text = utf8_lossy(output);
    std::vector<std::string_view> trimmed;
    for (const auto line : lines(text)) trimmed.push_back(utf8::trim(line));

    constexpr std::string_view prefix = "Android Debug Bridge version ";
    const auto line = std::ranges::find_if(trimmed, [&](auto l) { return l.starts_with(prefix); });
    const std::string not_adb = "it doesn't answer like adb";
    if (line == trimmed.end()) return std::unexpected(not_adb);

    std::array<std::uint32_t, 3> v{};
    std::string_view rest = utf8::trim(line->substr(prefix.size()));
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        const auto piece = parse_unsigned<std::uint32_t>(rest.substr(0, dot), 10);
        if (!piece) return std::unexpected(not_adb);
        v[i] = *piece;
        if (i < 2) {
            if (dot == std::string_view::npos) return std::unexpected(not_adb);
            rest.remove_prefix(dot + 1);
        }
    }
    constexpr std::array<std::uint32_t, 3> minimum{1, 0, 41};
    // Arrays compare element by element, so 1.0.40 is too old while 1.1.0 passes.
    if (v < minimum) {
        return std::unexpected(fmt::format("it's too old (adb {}.{}.{}; Quillory needs {}.{}.{} or newer)", v[0], v[1], v[2],
                                           minimum[0], minimum[1], minimum[2]));
    }
    constexpr std::string_view build_prefix = "Version ";
    const auto build = std::ranges::find_if(trimmed, [&](auto l) { return l.starts_with(build_prefix); });
    // The build comes from a line starting with "Version ", if there is one. Without it the
    // trailing space is trimmed, so "Android Debug Bridge version 1.0.41" alone gives "adb
    // 1.0.41".
    const auto b = build == trimmed.end() ? std::string_view{} : build->substr(build_prefix.size());
    return std::string(utf8::trim(fmt::format("adb {}.{}.{} {}", v[0], v[1], v[2], b)));
}

std::expected<std::string, std::string> probe(const fs::path& file, std::chrono::milliseconds limit) {
    process::Command cmd;
    cmd.program = file;
    cmd.args = {"version"};
    cmd.out = process::Stdio::Pipe;
    // A file that never ends must not hold up the search.
    auto output = process::run(cmd, limit);
    if (!output) return std::unexpected(fmt::format("can't run it: {}", output.error().joined()));
    return describe_version_output(output->out);
}

std::optional<std::pair<fs::path, std::string>> find() {
    // The first candidate, in candidates() order, whose version answer is accepted wins;
    // candidates that fail are passed over without a report.
    for (auto& candidate : candidates()) {
        if (auto description = probe(candidate)) return std::pair{std::move(candidate), std::move(*description)};
    }
    return std::nullopt;
}

}  // namespace quillory::adb
