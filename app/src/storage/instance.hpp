#pragma once
// One running instance per configuration folder.
//
// Windows: a named mutex "Local\quillory-{key}-instance" and two auto-reset
// events "...-show" and "...-pair"; a console holds the event "...-console"
// instead, so that a second start knows it for one. POSIX: an exclusive
// open-file-description lock on "instance.lock" in the configuration folder (the kernel drops it
// when the process dies; the file itself is never deleted; in a folder this
// user can't write, "quillory-{key}.lock" in the runtime folder stands in)
// and a UNIX-domain socket "quillory-{key}.sock" in the runtime folder on
// which a second start writes "show" or "pair". The runtime folder is
// $XDG_RUNTIME_DIR, else /tmp/quillory-{uid}, used only while this user owns
// it and nobody else may enter it. The listener takes connections from its
// own user only.
//
// The guard is taken before logging starts, so what goes wrong is kept and
// logged once logging is up (`report_warnings`), or, for a second start that
// ends at once, written to standard error with the outcome.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// Whether the system's folder names ignore letter case: Windows' do, so the
// text is lower-cased before hashing there; POSIX names do not, and two
// folders that differ in case are two folders.
enum class FolderCase { Fold, Keep };
FolderCase native_folder_case();

// 16 lowercase hex digits: SipHash-1-3 (keys 0) over the UTF-8 text of the
// folder's canonical absolute path (lower-cased where names ignore case)
// followed by the byte 0xFF.
std::string instance_key(const std::filesystem::path& config_dir);
// The same hash over a text as given (the folder name step left out).
std::string key_of_text(std::string_view text, FolderCase folder_case);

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
    // Ends `listener_thread` for these events, from any thread, also once
    // they have moved into it.
    std::function<void()> stop_request() const;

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
    // Logs, once logging is up, what went wrong while the guard was taken
    // (warnings with the target "quillory::instance::windows").
    void report_warnings();
    // Hands the events to the listener thread; the guard keeps its mutex.
    std::optional<InstanceEvents> take_events();
    // Closes the events if still held (and stops a listener that took them),
    // then the mutex. Failures are ignored.
    void release();

    // What the system holds (the lock and the listener's stop signal), the
    // warnings met while taking it, and the window's events.
    struct Native;
    InstanceGuard(std::unique_ptr<Native> native, std::vector<std::string> warnings,
                  std::optional<InstanceEvents> events);

private:
    std::unique_ptr<Native> native_;
    std::vector<std::string> warnings_;  // logged once logging is up
    std::optional<InstanceEvents> events_;
};

struct AlreadyRunning {
    std::vector<std::string> warnings;  // why the running instance could not be reached
};
struct ConsoleConflict {};
using AcquireOutcome = std::variant<InstanceGuard, AlreadyRunning, ConsoleConflict>;

// Takes the guard for `run` (with events) or `console` (mutex only), or
// signals the running instance. `config_dir` must exist.
AcquireOutcome acquire(const std::filesystem::path& config_dir, Mode mode, std::optional<Signal> signal);

// Delivers `signal` to the running instance of `key`: true when it counts as
// reached (also when it could not be reached for a reason other than its
// absence, adding a warning), false when it has no events (a console, or a
// window that has not made them yet; `acquire` tells the two apart).
bool signal_running(std::string_view key, Signal signal, std::vector<std::string>& warnings);

// The conflict message for a window start (POSIX: standard error).
void console_conflict_box();

// Writes what an outcome that ends the start has to say, per mode, after
// its warnings ("Warning: {}").
void report_outcome(const AcquireOutcome& outcome, Mode mode);

// Whether another process holds the guard of `config_dir` right now. Only
// asks: it never takes the lock, so a start at the same moment is not refused.
bool held_elsewhere(const std::filesystem::path& config_dir);

// Body of the thread "quillory-instance": forwards each show (false) and
// pair (true) signal until its stop is requested (`stop_request`, at the
// window's end) or the guard is released.
void listener_thread(InstanceEvents events, std::function<void(bool)> forward);

}  // namespace quillory::instance
