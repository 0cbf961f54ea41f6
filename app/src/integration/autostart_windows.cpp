// Sign-in autostart on Windows: the per-user Run value, or the package's
// startup task when the program runs with package identity.

#include "integration/autostart.hpp"

#include <exception>
#include <optional>
#include <variant>
#include <thread>

#include "integration/winrt.hpp"

#include <fmt/format.h>

#include "quillory/core/process.hpp"
#include "quillory/core/win32.hpp"
#include "storage/dirs.hpp"

namespace quillory::autostart {

namespace {

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Task Manager's "Startup apps" keeps its switch for each Run value here.
constexpr const wchar_t* approved_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const wchar_t* value_name = L"Quillory";
constexpr const char* turned_off_in_task_manager = "it's turned off in Task Manager > Startup apps; turn Quillory on there";

// Closes the key on every path.
struct Key {
    HKEY handle = nullptr;
    ~Key() {
        if (handle) RegCloseKey(handle);
    }
};

LSTATUS open_run_key(REGSAM access, Key& key) { return RegOpenKeyExW(HKEY_CURRENT_USER, run_key, 0, access, &key.handle); }

std::string code_text(LSTATUS code) { return fmt::format("WIN32_ERROR({})", static_cast<long>(code)); }

// Whether the user switched the Run value off in Task Manager: its entry
// there is binary data whose first byte is odd (3 for off, 2 for on);
// Windows then doesn't start the program, Run value or not. No entry, or
// one that can't be read, leaves the Run value in charge.
bool turned_off_by_user() {
    BYTE data[64] = {};
    DWORD size = sizeof data;
    const LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, approved_key, value_name, RRF_RT_REG_BINARY, nullptr, data, &size);
    return rc == ERROR_SUCCESS && size >= 1 && (data[0] & 1) != 0;
}

constexpr std::wstring_view task_id = L"QuilloryStartup";

Result<winrt::ComPtr<winrt::IStartupTask>> get_task() {
    auto statics = winrt::statics<winrt::IStartupTaskStatics>(L"Windows.ApplicationModel.StartupTask");
    if (!statics) return std::unexpected(std::move(statics.error()));
    HSTRING_HEADER header;
    HSTRING id = nullptr;
    HRESULT hr = WindowsCreateStringReference(task_id.data(), static_cast<UINT32>(task_id.size()), &header, &id);
    if (FAILED(hr)) return std::unexpected(winrt::hresult_error(hr));
    winrt::ComPtr<winrt::IAsyncOperation<winrt::IStartupTask*>> operation;
    hr = (*statics)->GetAsync(id, &operation);
    if (FAILED(hr)) return std::unexpected(winrt::hresult_error(hr));
    if (!operation) return std::unexpected(winrt::hresult_error(E_POINTER));
    auto task = winrt::wait(operation.Get());
    if (!task) return std::unexpected(std::move(task.error()));
    if (!*task) return std::unexpected(winrt::hresult_error(E_POINTER));
    winrt::ComPtr<winrt::IStartupTask> owned;
    owned.Attach(*task);
    return owned;
}

// Runs `call` on a thread of its own, in a multithreaded apartment, and
// waits for it; a thread that can't start or a call that throws is the
// text "the startup task call panicked".
template <typename T, typename Call>
Result<T> on_worker(Call call) {
    std::optional<Result<T>> out;
    try {
        std::thread([&] {
            try {
                winrt::Apartment apartment;
                out = call();
            } catch (...) {
                out.reset();
            }
        }).join();
    } catch (const std::exception&) {
        out.reset();
    }
    if (!out) return fail("the startup task call panicked");
    return std::move(*out);
}

}  // namespace

namespace startup_task {

Result<std::int32_t> state() {
    return on_worker<std::int32_t>([]() -> Result<std::int32_t> {
        auto task = get_task();
        if (!task) return std::unexpected(std::move(task.error()));
        winrt::StartupTaskState value{};
        if (const HRESULT hr = (*task)->get_State(&value); FAILED(hr)) return std::unexpected(winrt::hresult_error(hr));
        return static_cast<std::int32_t>(value);
    });
}

Result<std::int32_t> enable() {
    return on_worker<std::int32_t>([]() -> Result<std::int32_t> {
        auto task = get_task();
        if (!task) return std::unexpected(std::move(task.error()));
        winrt::ComPtr<winrt::IAsyncOperation<winrt::StartupTaskState>> operation;
        if (const HRESULT hr = (*task)->RequestEnableAsync(&operation); FAILED(hr)) {
            return std::unexpected(winrt::hresult_error(hr));
        }
        if (!operation) return std::unexpected(winrt::hresult_error(E_POINTER));
        auto value = winrt::wait(operation.Get());
        if (!value) return std::unexpected(std::move(value.error()));
        return static_cast<std::int32_t>(*value);
    });
}

Result<> disable() {
    auto done = on_worker<std::monostate>([]() -> Result<std::monostate> {
        auto task = get_task();
        if (!task) return std::unexpected(std::move(task.error()));
        if (const HRESULT hr = (*task)->Disable(); FAILED(hr)) return std::unexpected(winrt::hresult_error(hr));
        return std::monostate{};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

bool counts_as_on(std::int32_t state) {
    return state == static_cast<std::int32_t>(winrt::StartupTaskState::Enabled) ||
           state == static_cast<std::int32_t>(winrt::StartupTaskState::EnabledByPolicy);
}

SwitchResult enable_outcome(std::int32_t state) {
    if (counts_as_on(state)) return {};
    switch (static_cast<winrt::StartupTaskState>(state)) {
        case winrt::StartupTaskState::DisabledByUser:
            return std::unexpected(std::string(turned_off_in_task_manager));
        case winrt::StartupTaskState::DisabledByPolicy:
            return std::unexpected(std::string("a policy on this PC turns it off"));
        default:
            return std::unexpected(fmt::format("Windows left it off (StartupTaskState({}))", state));
    }
}

}  // namespace startup_task

bool is_enabled() {
    if (app::is_packaged()) {
        const auto state = startup_task::state();
        return state && startup_task::counts_as_on(*state);
    }
    Key key;
    if (open_run_key(KEY_QUERY_VALUE, key) != ERROR_SUCCESS) return false;
    // Whatever its type and data, the value's existence is the answer,
    // unless Task Manager keeps it from running.
    return RegQueryValueExW(key.handle, value_name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
           !turned_off_by_user();
}

// Windows injects, so the program starts at sign-in as it is installed; the
// launch is for systems that only run dry.
SwitchResult set_enabled(bool on, const Launch& /*launch*/) {
    if (app::is_packaged()) {
        if (on) {
            const auto state = startup_task::enable();
            if (!state) return std::unexpected(state.error().joined());
            return startup_task::enable_outcome(*state);
        }
        if (auto off = startup_task::disable(); !off) return std::unexpected(off.error().joined());
        return {};
    }
    Key key;
    if (const LSTATUS rc = open_run_key(KEY_SET_VALUE, key); rc != ERROR_SUCCESS) {
        return std::unexpected(fmt::format("can't open the Run key: {}", code_text(rc)));
    }
    if (!on) {
        const LSTATUS rc = RegDeleteValueW(key.handle, value_name);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
            return std::unexpected(fmt::format("can't remove the Run entry: {}", code_text(rc)));
        }
        return {};
    }
    const auto program = process::current_exe();
    if (!program) return std::unexpected(std::string("can't find the path of the running program"));
    // The path between double quotes, so one with spaces stays one argument.
    const std::wstring data = L"\"" + program->native() + L"\" --minimized";
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS rc = RegSetValueExW(key.handle, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (rc != ERROR_SUCCESS) return std::unexpected(fmt::format("can't write the Run entry: {}", code_text(rc)));
    // The user's own switch in Task Manager is theirs to turn back on.
    if (turned_off_by_user()) return std::unexpected(std::string(turned_off_in_task_manager));
    return {};
}

}  // namespace quillory::autostart
