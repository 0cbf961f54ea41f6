#pragma once
// One running instance per configuration folder.
//
// Windows: a named mutex "Local\quillory-{key}-instance" and two auto-reset
// events "...-show" and "...-pair". POSIX: an exclusive flock on
// "instance.lock" in the configuration folder (the kernel drops it when the
// process dies; the file itself is never deleted) and a UNIX-domain socket
// "quillory-{key}.sock" in $XDG_RUNTIME_DIR (else a 0700 per-user folder in
// /tmp) on which a second start writes "show" or "pair". The listener takes
// connections from its own user only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillory::instance {

// What a second start asks of the running window.
enum class Signal { Show, Pair };
// Which start takes the guard: the window (`run`) or the text console.
enum class Mode { Window, Console };

inline constexpr std::string_view already_running_text =
    "Quillory is already running (see its icon in the taskbar's notification area).";
inline constexpr std::string_view console_conflict_text =
    "Quillory is already running in a console window (`quillory console`). Stop it there with Ctrl+C, then open "
    "Quillory again.";

// 16 lowercase hex digits: SipHash-1-3 (keys 0) over the lower-cased UTF-8
// text of the folder's canonical absolute path followed by the byte 0xFF.
std::string instance_key(const std::filesystem::path& config_dir);
// The same hash over a text as given (the folder name step left out).
std::string key_of_text(std::string_view text);

// "quillory-{key}-{suffix}"; Windows prefixes the session namespace "Local\".
std::string object_name(std::string_view key, std::string_view suffix);

namespace detail {
struct Stopper;
}

// The show and pair events of the running window, which the window's
// listener thread takes out of the guard.
class InstanceEvents {
public:
    InstanceEvents(InstanceEvents&&) noexcept;
    InstanceEvents& operator=(InstanceEvents&&) noexcept;
    ~InstanceEvents();

    struct Native;
    explicit InstanceEvents(std::unique_ptr<Native> native);
    Native& native() { return *native_; }

private:
    std::unique_ptr<Native> native_;
};

class InstanceGuard {
public:
    InstanceGuard();  // holds nothing (the guard could not be created)
    InstanceGuard(InstanceGuard&&) noexcept;
    InstanceGuard& operator=(InstanceGuard&&) noexcept;
    ~InstanceGuard();  // release()

    bool holds_events() const;
    bool holds_mutex() const;
    // Hands the events to the listener thread; the guard keeps its mutex.
    std::optional<InstanceEvents> take_events();
    // Closes the events if still held (and stops a listener that took them),
    // then the mutex. Failures are ignored.
    void release();

    struct Native;
    explicit InstanceGuard(std::unique_ptr<Native> native);

private:
    std::unique_ptr<Native> native_;
};

struct AlreadyRunning {};
struct ConsoleConflict {};
using AcquireOutcome = std::variant<InstanceGuard, AlreadyRunning, ConsoleConflict>;

// Takes the guard for `run` (with events) or `console` (mutex only), or
// signals the running instance. `config_dir` must exist.
AcquireOutcome acquire(const std::filesystem::path& config_dir, Mode mode, std::optional<Signal> signal);

// Delivers `signal` to the running instance of `key`: true when it counts as
// reached (also when it could not be reached for a reason other than its
// absence, after a warning), false when it has no events (a console).
bool signal_running(std::string_view key, Signal signal);

// The conflict message for a window start (POSIX: standard error).
void console_conflict_box();

// Writes what an outcome that ends the start has to say, per mode.
void report_outcome(const AcquireOutcome& outcome, Mode mode);

// Whether another process holds the guard of `config_dir` right now. Takes
// the lock for a moment and lets go at once.
bool held_elsewhere(const std::filesystem::path& config_dir);

// Body of the thread "quillory-instance": forwards each show (false) and
// pair (true) signal until the events end (the guard's release stops it).
void listener_thread(InstanceEvents events, std::function<void(bool)> forward);

}  // namespace quillory::instance
