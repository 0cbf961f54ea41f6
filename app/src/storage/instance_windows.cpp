// The guard as kernel objects of the session: the named mutex
// "Local\quillory-{key}-instance" and, for the window, the auto-reset
// events "...-show" and "...-pair" that a second start sets.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillory/core/error.hpp"
#include "quillory/core/process.hpp"
#include "quillory/core/win32.hpp"
#include "storage/instance.hpp"

namespace quillory::instance {

namespace {


using process::Handle;
using win32::narrow;
using win32::native;
using win32::own;
using win32::wide;

std::string_view suffix_of(Signal signal) { return signal == Signal::Pair ? "pair" : "show"; }

std::wstring wide_name(std::string_view key, std::string_view suffix) { return wide(object_name(key, suffix)); }

// A running window makes its events a moment after it takes the mutex (and
// may fail to make them), so their absence alone says nothing: a second
// start gives them this long to appear, looking again at every step.
constexpr ULONGLONG events_grace_ms = 3000;
constexpr DWORD events_step_ms = 50;

// Whether the running instance says it is a console: its marker exists,
// also when it refuses us (a console running as administrator).
bool console_is_running(std::string_view key) {
    const Handle marker = own(OpenEventW(SYNCHRONIZE, FALSE, wide_name(key, "console").c_str()));
    return marker || GetLastError() == ERROR_ACCESS_DENIED;
}

// Signals the running instance: false only when it is a console.
bool reach_running(std::string_view key, Signal signal, std::vector<std::string>& warnings) {
    const ULONGLONG deadline = GetTickCount64() + events_grace_ms;
    for (;;) {
        if (signal_running(key, signal, warnings)) return true;
        if (console_is_running(key)) return false;
        if (GetTickCount64() >= deadline) break;
        Sleep(events_step_ms);
    }
    // A window that could not make its events: it can't be shown from here.
    warnings.push_back("can't reach the running Quillory: it takes no signals from a second start");
    return true;
}

}  // namespace

namespace detail {

// Windows compares folder names without regard to case: the key folds case
// with the system's own mapping, so one folder spelt in two cases is one
// instance.
std::string to_lower(std::string_view utf8) {
    std::wstring text = wide(utf8);
    if (text.empty()) return {};
    const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr, 0);
    std::wstring lower(static_cast<std::size_t>(size), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()), lower.data(), size,
                  nullptr, nullptr, 0);
    return narrow(lower);
}

// Wakes the listener thread so that it ends; shared by the guard and the thread.
struct Stopper {
    Handle event = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    void request() const {
        if (event) SetEvent(native(event));
    }
};

}  // namespace detail

FolderCase native_folder_case() { return FolderCase::Fold; }

struct InstanceEvents::Native {
    Handle show;
    Handle pair;
    std::shared_ptr<detail::Stopper> stopper;
};

struct InstanceGuard::Native {
    Handle mutex;
    Handle console_marker;
    std::shared_ptr<detail::Stopper> stopper;
};

InstanceEvents::InstanceEvents(std::unique_ptr<Native> native) : native_(std::move(native)) {}
InstanceEvents::InstanceEvents(InstanceEvents&&) noexcept = default;
InstanceEvents& InstanceEvents::operator=(InstanceEvents&&) noexcept = default;
InstanceEvents::~InstanceEvents() = default;

InstanceGuard::InstanceGuard() = default;
InstanceGuard::InstanceGuard(std::unique_ptr<Native> native, std::vector<std::string> warnings,
                             std::optional<InstanceEvents> events)
    : native_(std::move(native)), warnings_(std::move(warnings)), events_(std::move(events)) {}
// A guard moved from holds nothing, events included.
InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : native_(std::move(other.native_)),
      warnings_(std::exchange(other.warnings_, {})),
      events_(std::exchange(other.events_, std::nullopt)) {}
InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
    if (this != &other) {
        release();
        native_ = std::move(other.native_);
        warnings_ = std::exchange(other.warnings_, {});
        events_ = std::exchange(other.events_, std::nullopt);
    }
    return *this;
}
InstanceGuard::~InstanceGuard() { release(); }

bool InstanceGuard::holds_mutex() const { return native_ && native_->mutex; }

void InstanceGuard::release() {
    events_.reset();
    if (!native_) return;
    if (native_->stopper) native_->stopper->request();
    // The marker goes first: while it exists, the mutex's holder counts as a console.
    native_->console_marker.reset();
    native_->mutex.reset();
    native_.reset();
}

std::string object_name(std::string_view key, std::string_view suffix) {
    return fmt::format("Local\\quillory-{}-{}", key, suffix);
}

bool signal_running(std::string_view key, Signal signal, std::vector<std::string>& warnings) {
    const Handle event = own(OpenEventW(EVENT_MODIFY_STATE, FALSE, wide_name(key, suffix_of(signal)).c_str()));
    if (!event) {
        // No such event (yet): a console, or a window still starting.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return false;
        warnings.push_back(fmt::format("can't reach the running Quillory: {}", last_os_error().message()));
        return true;
    }
    // Only the foreground process may bring a window to the front, and the
    // user just started this one: the running window may take that over.
    // Fails harmlessly when we aren't in the foreground ourselves.
    AllowSetForegroundWindow(ASFW_ANY);
    SetEvent(native(event));
    return true;
}

void console_conflict_box() {
    MessageBoxW(nullptr, wide(console_conflict_text).c_str(), L"Quillory", MB_OK | MB_ICONINFORMATION);
}

AcquireOutcome acquire(const std::filesystem::path& config_dir, Mode mode, std::optional<Signal> signal) {
    const std::string key = instance_key(config_dir);
    // Only the right to wait is asked for: CreateMutexW would ask an existing
    // mutex for full access, which one made by an elevated instance refuses
    // to an ordinary start.
    Handle mutex = own(CreateMutexExW(nullptr, wide_name(key, "instance").c_str(), 0, SYNCHRONIZE));
    const DWORD error = GetLastError();
    auto native = std::make_unique<InstanceGuard::Native>();
    std::vector<std::string> warnings;
    std::optional<InstanceEvents> held_events;
    if (!mutex && error != ERROR_ACCESS_DENIED) {
        const Error why = Error::from_code(std::error_code(static_cast<int>(error), std::system_category()));
        warnings.push_back(fmt::format("single-instance check failed: {}", why.message()));
        return InstanceGuard(std::move(native), std::move(warnings), std::move(held_events));
    }
    // Refused access means a mutex of that name exists, so another instance
    // runs, as when it is found.
    if (!mutex || error == ERROR_ALREADY_EXISTS) {
        mutex.reset();
        AlreadyRunning running;
        if (!signal) return running;
        if (reach_running(key, *signal, running.warnings)) return running;
        return ConsoleConflict{};
    }
    native->mutex = std::move(mutex);
    if (mode == Mode::Window) {
        Handle show = own(CreateEventW(nullptr, FALSE, FALSE, wide_name(key, "show").c_str()));
        Handle pair = own(CreateEventW(nullptr, FALSE, FALSE, wide_name(key, "pair").c_str()));
        auto stopper = std::make_shared<detail::Stopper>();
        if (show && pair && stopper->event) {
            auto events = std::make_unique<InstanceEvents::Native>();
            events->show = std::move(show);
            events->pair = std::move(pair);
            events->stopper = stopper;
            held_events.emplace(std::move(events));
            native->stopper = std::move(stopper);
        } else {
            warnings.push_back(fmt::format("can't create the instance events: {}", last_os_error().message()));
        }
    } else {
        // A console has no events to signal; this says so to a second start.
        native->console_marker = own(CreateEventW(nullptr, TRUE, FALSE, wide_name(key, "console").c_str()));
        if (!native->console_marker) {
            warnings.push_back(fmt::format("can't mark the instance as a console: {}", last_os_error().message()));
        }
    }
    return InstanceGuard(std::move(native), std::move(warnings), std::move(held_events));
}

bool held_elsewhere(const std::filesystem::path& config_dir) {
    // The mutex exists exactly while some instance holds it; one that
    // refuses us exists too (an elevated instance's).
    const Handle mutex = own(OpenMutexW(SYNCHRONIZE, FALSE, wide_name(instance_key(config_dir), "instance").c_str()));
    return mutex || GetLastError() == ERROR_ACCESS_DENIED;
}

std::function<void()> InstanceEvents::stop_request() const {
    return [stopper = native_->stopper] { stopper->request(); };
}

void listener_thread(InstanceEvents events, std::function<void(bool)> forward) {
    auto& held = events.native();
    const HANDLE waits[] = {native(held.show), native(held.pair), native(held.stopper->event)};
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0) {
            forward(false);
        } else if (woken == WAIT_OBJECT_0 + 1) {
            forward(true);
        } else {
            return;  // stopped by the guard's release, or the wait failed
        }
    }
}

}  // namespace quillory::instance
