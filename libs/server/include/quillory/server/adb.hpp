#pragma once
// The Android Debug Bridge (adb): the watcher task that keeps
// `adb reverse tcp:<port> tcp:<port>` in place for every authorised USB
// device and reports what it sees, and the search and version check behind
// the window's "find an installed adb".
//
// The watcher runs on the server's Asio runtime:
//
//   auto [tx, rx] = quillory::make_channel<adb::UsbStatus>();
//   auto task = async::Task::spawn(executor, adb::watch(adb_path, platform_tools, tx, port));
//   ...
//   task.abort();   // kills the `adb track-devices` child with the task
//
// It ends by itself only when the receiving end of the channel is gone.
// Cancellation (async::Task::abort, or a cancellation slot bound to
// co_spawn) is honoured at every wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "quillory/core/channel.hpp"
#include "quillory/core/error.hpp"
#include "quillory/core/process.hpp"

namespace quillory::adb {

// The file name of the adb executable on this platform.
#ifdef _WIN32
inline constexpr const char* executable_name = "adb.exe";
// adb comes with Quillory's own download or a path the user chose.
inline constexpr bool search_installed_adb = false;
// The folder under which Android Studio puts its SDK by default:
// %LOCALAPPDATA%\Android\Sdk (HOME is normally unset on Windows).
inline constexpr const char* sdk_home_variable = "LOCALAPPDATA";
#else
inline constexpr const char* executable_name = "adb";
// Android Studio's default SDK folder is ~/Android/Sdk.
inline constexpr const char* sdk_home_variable = "HOME";
// Systems like Debian install adb as a package: the watcher takes one found
// in the usual places when Quillory has none of its own.
inline constexpr bool search_installed_adb = true;
#endif

// A device's adb state word.
struct DeviceState {
    enum class Kind : std::uint8_t { Device, Unauthorized, Offline, Other };
    Kind kind = Kind::Other;
    std::string word;  // the word itself, for Other only

    static DeviceState device() { return {Kind::Device, {}}; }
    static DeviceState unauthorized() { return {Kind::Unauthorized, {}}; }
    static DeviceState offline() { return {Kind::Offline, {}}; }
    static DeviceState other(std::string w) { return {Kind::Other, std::move(w)}; }
    // Exact, case-sensitive: "device", "unauthorized", "offline", else Other.
    static DeviceState from_word(std::string_view word);

    // The debugging form the console prints: Device, Unauthorized, Offline or
    // Other("word") with quotes, backslashes and control characters escaped.
    std::string fmt() const;

    bool operator==(const DeviceState&) const = default;
};

// What became of the reverse forwarding of one device.
struct ReverseStatus {
    enum class Kind : std::uint8_t { Pending, Active, Failed };
    Kind kind = Kind::Pending;
    std::string reason;  // for Failed only; may be empty

    static ReverseStatus pending() { return {Kind::Pending, {}}; }
    static ReverseStatus active() { return {Kind::Active, {}}; }
    static ReverseStatus failed(std::string why) { return {Kind::Failed, std::move(why)}; }

    bool operator==(const ReverseStatus&) const = default;
};

// One device as adb lists it, with the forwarding state reached for it.
// A device in state Device carries Active or Failed, every other Pending.
struct AdbDevice {
    std::string serial;
    ReverseStatus reverse;
    DeviceState state;

    bool operator==(const AdbDevice&) const = default;
};

// One report of the watcher to the service; see `watch`.
struct UsbStatus {
    struct AdbMissing {
        bool operator==(const AdbMissing&) const = default;
    };
    struct AdbFound {
        std::filesystem::path path;
        bool operator==(const AdbFound&) const = default;
    };
    struct Devices {
        std::vector<AdbDevice> devices;
        bool operator==(const Devices&) const = default;
    };
    std::variant<AdbMissing, AdbFound, Devices> value;

    bool operator==(const UsbStatus&) const = default;
};

// A device list as adb sends it: serial and state, in adb's order.
using DeviceList = std::vector<std::pair<std::string, DeviceState>>;
// The forwarding state of one tracking run, by serial; only Active and Failed.
using ForwardingTable = std::map<std::string, ReverseStatus>;

// The pauses of the watcher; tests shorten them.
struct WatchTimings {
    std::chrono::milliseconds missing_pause{10'000};  // between searches while adb is missing
    std::chrono::milliseconds restart_pause{2'000};   // after a tracking run has ended
    std::chrono::milliseconds retry_interval{2'000};  // between passes over failed `adb reverse`
    std::chrono::milliseconds call_limit{10'000};     // for one `adb reverse`, then it is killed
};

// The watcher task. Searches adb (`locate`); while it is missing, sends
// AdbMissing once per outage and searches again after `missing_pause`. When
// found, sends AdbFound and runs `track_devices`; when that ends, logs the
// WARN "adb track-devices: {}", sends an empty Devices list, pauses
// `restart_pause` and starts over. Ends when the status channel's receiver is
// gone or the task is cancelled.
asio::awaitable<void> watch(std::optional<std::filesystem::path> adb_path,
                            std::optional<std::filesystem::path> platform_tools, Sender<UsbStatus> status,
                            std::uint16_t port, WatchTimings timings = {});

// The first existing regular file (links followed) among: `adb_path`; the
// program's own folder + "platform-tools" + adb; the program's own folder +
// adb; `platform_tools` + adb; then, where `search_installed_adb`, the first
// of `candidates()`. Reads the environment and the file system only.
std::optional<std::filesystem::path> locate(const std::optional<std::filesystem::path>& adb_path,
                                            const std::optional<std::filesystem::path>& platform_tools);

// The command every adb run of the watcher starts from: the executable with
// ADB_MDNS=0 on top of the inherited environment, no arguments yet.
process::Command command(const std::filesystem::path& adb);

// One run of `adb track-devices`: reports a Devices list after every device
// list adb sends (setting up forwarding first) and after every retry pass that
// changed the forwarding table. Returns nothing when it found the status
// channel closed, otherwise the reason it ended ("exited", a read error, a
// malformed header, or why adb couldn't be started). The child is killed when
// the run ends or is cancelled.
asio::awaitable<std::optional<std::string>> track_devices(const std::filesystem::path& adb, const Sender<UsbStatus>& status,
                                                          std::uint16_t port,
                                                          std::chrono::milliseconds retry_interval = std::chrono::seconds(2),
                                                          std::chrono::milliseconds call_limit = std::chrono::seconds(10));

// Consumes every complete message at the front of `pending` (four hex digits
// of length, then that many bytes of "serial<ws>state" lines) and returns one
// device list per message, in stream order. An incomplete message stays. A
// header that isn't four hex digits gives "unexpected track-devices output: {}".
std::expected<std::vector<DeviceList>, std::string> parse_track_devices(std::string& pending);

// Serial and state of one payload line; nullopt for fewer than two words.
std::optional<std::pair<std::string, DeviceState>> parse_device_line(std::string_view line);

// Builds the report for `devices`: runs `reverse` (one at a time) for every
// device in state Device whose table entry isn't Active, storing the result.
asio::awaitable<std::vector<AdbDevice>> reconcile(const std::filesystem::path& adb, const DeviceList& devices,
                                                  ForwardingTable& table, std::uint16_t port,
                                                  std::chrono::milliseconds call_limit = std::chrono::seconds(10));

// `adb -s <serial> reverse tcp:<port> tcp:<port>`: Active on exit code 0
// (logged), otherwise Failed with the trimmed standard error, or standard
// output when that is empty, or the system's error when adb can't be run,
// or "didn't finish within 10 s" when it was killed at `limit`.
asio::awaitable<ReverseStatus> reverse(const std::filesystem::path& adb, const std::string& serial, std::uint16_t port,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// Where an installed adb may be: $ANDROID_HOME/platform-tools/adb,
// $ANDROID_SDK_ROOT/platform-tools/adb, Android Studio's default SDK
// (`sdk_home_variable`)/Android/Sdk/platform-tools/adb, then adb in each
// absolute folder of PATH; only existing regular files, each path once.
// Reads the environment and file information only.
std::vector<std::filesystem::path> candidates();

// Runs `file version` (at most `limit`, then it is killed) and describes the
// adb it answers as, e.g. "adb 1.0.41 29.0.6-debian"; or an error text: "can't
// run it: {}", "it doesn't answer like adb", "it's too old (adb 1.0.40;
// Quillory needs 1.0.41 or newer)". Blocks; call it from a worker thread.
std::expected<std::string, std::string> probe(const std::filesystem::path& file,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10));

// The first candidate whose probe succeeds, with its description. Blocks.
std::optional<std::pair<std::filesystem::path, std::string>> find();

// The probe's reading of `adb version` output (exposed for tests).
std::expected<std::string, std::string> describe_version_output(std::string_view output);

}  // namespace quillory::adb
