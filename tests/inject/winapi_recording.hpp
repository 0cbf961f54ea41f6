#pragma once
// Controls of the recording Windows layer, which stands in for Windows in the
// tests of the Windows backend (never in the program): it keeps every
// synthetic device created or destroyed, every pointer frame and every
// SendInput array, can fail chosen calls with a chosen error code, and has a
// settable cursor and monitor table (empty until set). Every function is
// thread-safe.

#if defined(_WIN32)
#error "the recording layer exists only where Windows does not"
#endif

#include <climits>
#include <string>
#include <vector>

#include <quillory/inject/winapi.hpp>

namespace quillory::winapi::recording {

struct CreatedDevice {
    POINTER_INPUT_TYPE type;
    ULONG max_count;
    POINTER_FEEDBACK_MODE mode;
    HSYNTHETICPOINTERDEVICE handle;  // null when the call failed
};

struct InjectedFrame {
    HSYNTHETICPOINTERDEVICE device;
    std::vector<POINTER_TYPE_INFO> records;
    bool accepted;
};

struct SentInput {
    std::vector<INPUT> inputs;
    UINT inserted;
};

struct MonitorEntry {
    std::u16string device;  // at most 32 units are kept
    RECT monitor{};
    RECT work{};
    DWORD flags = 0;
    bool info_fails = false;  // GetMonitorInfoW fails for this monitor
};

enum class Call { CreateSyntheticPointerDevice, InjectSyntheticPointerInput, SendInput, GetCursorPos, GetMonitorInfoW };

// Lets `skip` calls succeed, then fails `times` calls with `error`.
struct Failure {
    DWORD error = 0;
    unsigned skip = 0;
    unsigned times = UINT_MAX;
    UINT inserted = 0;  // SendInput: how many inputs a failing call still inserts
};

// Forgets recordings, failures and the monitor table; the cursor goes to (0, 0).
void reset();
void fail(Call call, Failure failure);
void set_cursor(POINT cursor);
void set_monitors(std::vector<MonitorEntry> monitors);

std::vector<CreatedDevice> created_devices();
std::vector<HSYNTHETICPOINTERDEVICE> destroyed_devices();
std::vector<InjectedFrame> injected_frames();
std::vector<SentInput> sent_inputs();

}  // namespace quillory::winapi::recording
