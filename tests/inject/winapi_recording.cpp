// The recording Windows layer: stands in for the Windows calls of pen
// injection and monitor enumeration where Windows is absent, for the tests of
// the Windows backend. Never part of the program.

#include "winapi_recording.hpp"

#include <quillory/inject/winapi.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

// The record types must have the byte sizes Windows gives these structs, so recorded arrays look
// like real ones; the first two checks apply only where pointers are 8 bytes.
static_assert(sizeof(void*) != 8 || sizeof(POINTER_TYPE_INFO) == 152, "Windows x64 layout");
static_assert(sizeof(void*) != 8 || sizeof(INPUT) == 40, "Windows x64 layout");
static_assert(sizeof(MONITORINFOEXW) == 104, "Windows layout");

namespace quillory::winapi::recording {

namespace {

// One process-wide record, and every entry point locks its mutex. Device handles are counted up
// from next_device, so each successful create returns a distinct, non-null handle.
struct State {
    std::mutex mutex;
    std::vector<CreatedDevice> created;
    std::vector<HSYNTHETICPOINTERDEVICE> destroyed;
    std::vector<InjectedFrame> frames;
    std::vector<SentInput> inputs;
    std::map<Call, Failure> failures;
    POINT cursor{0, 0};
    std::vector<MonitorEntry> monitors;
    std::uintptr_t next_device = 0x1000;
};

State& state() {
    static State s;
    return s;
}

// Each thread keeps its own error code, as GetLastError does on Windows.
thread_local DWORD last_error = 0;

// The error to fail this call with, if any; counts the call.
std::optional<Failure> take_failure(State& s, Call call) {
    // The caller must hold the lock. For example, with skip=2 and times=1, calls one and two pass,
    // call three fails, and later calls pass again; times=UINT_MAX is never counted down, so every
    // call after the skips fails.
    auto it = s.failures.find(call);
    if (it == s.failures.end()) return std::nullopt;
    Failure& f = it->second;
    if (f.skip > 0) {
        --f.skip;
        return std::nullopt;
    }
    if (f.times == 0) return std::nullopt;
    if (f.times != UINT_MAX) --f.times;
    return f;
}

// Returns a copy, so EnumDisplayMonitors can walk the table after releasing the lock.
std::vector<MonitorEntry> monitor_table(State& s) { return s.monitors; }

// Monitor handles are 1-based positions in the table.
HMONITOR handle_of(std::size_t index) { return reinterpret_cast<HMONITOR>(index + 1); }

// Right and bottom edges are exclusive, so the nearest pixel on the right is right-1. For
// r={0,0,10,10} and p=(12,5), dx=12-9=3 and dy=0, giving 9; any point inside gives 0. The 64-bit
// result keeps the squares from overflowing.
std::int64_t distance_squared(const RECT& r, POINT p) {
    const std::int64_t dx = p.x < r.left ? r.left - p.x : (p.x >= r.right ? p.x - (r.right - 1) : 0);
    const std::int64_t dy = p.y < r.top ? r.top - p.y : (p.y >= r.bottom ? p.y - (r.bottom - 1) : 0);
    return dx * dx + dy * dy;
}

}  // namespace

// next_device is left alone, so device handles keep rising across resets.
void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.created.clear();
    s.destroyed.clear();
    s.frames.clear();
    s.inputs.clear();
    s.failures.clear();
    s.cursor = POINT{0, 0};
    s.monitors.clear();
}

// Replaces any earlier failure for this call, so its skip and times counts start fresh.
void fail(Call call, Failure failure) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.failures[call] = failure;
}

void set_cursor(POINT cursor) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.cursor = cursor;
}

void set_monitors(std::vector<MonitorEntry> monitors) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.monitors = std::move(monitors);
}

namespace {

// A copy of one recorded list, taken under the lock.
template <class T>
std::vector<T> copy_of(std::vector<T> State::*list) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.*list;
}

}  // namespace

std::vector<CreatedDevice> created_devices() { return copy_of(&State::created); }
std::vector<HSYNTHETICPOINTERDEVICE> destroyed_devices() { return copy_of(&State::destroyed); }
std::vector<InjectedFrame> injected_frames() { return copy_of(&State::frames); }
std::vector<SentInput> sent_inputs() { return copy_of(&State::inputs); }

}  // namespace quillory::winapi::recording

namespace quillory::winapi {

const SyntheticPointerApi& synthetic_pointer_api() {
    static const SyntheticPointerApi api{&CreateSyntheticPointerDevice, &InjectSyntheticPointerInput,
                                         &DestroySyntheticPointerDevice};
    return api;
}

}  // namespace quillory::winapi

using namespace quillory::winapi::recording;

DWORD WINAPI GetLastError() { return last_error; }
void WINAPI SetLastError(DWORD code) { last_error = code; }

// A failed create is still recorded, with a null handle, and uses up no handle number.
HSYNTHETICPOINTERDEVICE WINAPI CreateSyntheticPointerDevice(POINTER_INPUT_TYPE type, ULONG max_count,
                                                            POINTER_FEEDBACK_MODE mode) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    HSYNTHETICPOINTERDEVICE handle = nullptr;
    if (auto f = take_failure(s, Call::CreateSyntheticPointerDevice)) {
        SetLastError(f->error);
    } else {
        handle = reinterpret_cast<HSYNTHETICPOINTERDEVICE>(s.next_device++);
    }
    s.created.push_back(CreatedDevice{type, max_count, mode, handle});
    return handle;
}

BOOL WINAPI InjectSyntheticPointerInput(HSYNTHETICPOINTERDEVICE device, const POINTER_TYPE_INFO* info, UINT32 count) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto f = take_failure(s, Call::InjectSyntheticPointerInput);
    if (f) SetLastError(f->error);
    // Every frame is recorded, accepted or not, with its count records copied.
    s.frames.push_back(InjectedFrame{device, std::vector<POINTER_TYPE_INFO>(info, info + count), !f});
    return f ? FALSE : TRUE;
}

// Records any handle it is given, null included, without checking it was created.
void WINAPI DestroySyntheticPointerDevice(HSYNTHETICPOINTERDEVICE device) {
    std::lock_guard lock(state().mutex);
    state().destroyed.push_back(device);
}

UINT WINAPI SendInput(UINT count, LPINPUT inputs, int size) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    UINT inserted = count;
    // A wrong INPUT size is rejected before scripted failures are looked at, so it does not use
    // one up. A scripted failure inserts min(inserted, count): with inserted=5 and count=3, that
    // is 3.
    if (size != static_cast<int>(sizeof(INPUT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        inserted = 0;
    } else if (auto f = take_failure(s, Call::SendInput)) {
        SetLastError(f->error);
        inserted = std::min(f->inserted, count);
    }
    s.inputs.push_back(SentInput{std::vector<INPUT>(inputs, inputs + count), inserted});
    return inserted;
}

BOOL WINAPI GetCursorPos(LPPOINT point) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // On failure the point is left untouched.
    if (auto f = take_failure(s, Call::GetCursorPos)) {
        SetLastError(f->error);
        return FALSE;
    }
    *point = s.cursor;
    return TRUE;
}

HMONITOR WINAPI MonitorFromPoint(POINT pt, DWORD flags) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto table = monitor_table(s);
    std::optional<std::size_t> nearest;
    std::int64_t best = 0;
    // The first monitor containing the point wins at once. Otherwise the nearest one is kept, and
    // on equal distances the earlier entry stays, since only a strictly smaller d replaces it.
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::int64_t d = distance_squared(table[i].monitor, pt);
        if (d == 0) return handle_of(i);
        if (!nearest || d < best) {
            nearest = i;
            best = d;
        }
    }
    if (flags == MONITOR_DEFAULTTONEAREST && nearest) return handle_of(*nearest);
    // Reached only when no monitor contains the point: this returns the first primary entry even
    // if another monitor is nearer. Any other flag, or an empty table, gives null.
    if (flags == MONITOR_DEFAULTTOPRIMARY) {
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].flags & MONITORINFOF_PRIMARY) return handle_of(i);
    }
    return nullptr;
}

BOOL WINAPI GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A scripted failure comes before any argument check.
    if (auto f = take_failure(s, Call::GetMonitorInfoW)) {
        SetLastError(f->error);
        return FALSE;
    }
    const auto table = monitor_table(s);
    const auto index = reinterpret_cast<std::uintptr_t>(monitor);
    const bool known_size = info != nullptr && (info->cbSize == sizeof(MONITORINFO) || info->cbSize == sizeof(MONITORINFOEXW));
    // The handle must be a 1-based position in the table, and cbSize must be one of the two known
    // sizes.
    if (index == 0 || index > table.size() || !known_size || table[index - 1].info_fails) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const MonitorEntry& e = table[index - 1];
    info->rcMonitor = e.monitor;
    info->rcWork = e.work;
    info->dwFlags = e.flags;
    if (info->cbSize == sizeof(MONITORINFOEXW)) {
        auto* ex = static_cast<MONITORINFOEXW*>(info);
        // The name is zero-filled and then gets at most CCHDEVICENAME units, so a name of that
        // length is kept whole with no terminating NUL.
        std::fill(std::begin(ex->szDevice), std::end(ex->szDevice), u'\0');
        std::copy_n(e.device.begin(), std::min<std::size_t>(e.device.size(), CCHDEVICENAME), ex->szDevice);
    }
    return TRUE;
}

// The callback gets a copy of the monitor rectangle and a null device context. Returning FALSE
// stops the walk, but the call itself still returns TRUE, and no scripted failure applies here.
BOOL WINAPI EnumDisplayMonitors(HDC, LPCRECT, MONITORENUMPROC callback, LPARAM data) {
    std::vector<MonitorEntry> table;
    {
        std::lock_guard lock(state().mutex);
        table = monitor_table(state());
    }
    // The callback calls back into the layer, so no lock is held here.
    for (std::size_t i = 0; i < table.size(); ++i) {
        RECT r = table[i].monitor;
        if (!callback(handle_of(i), nullptr, &r, data)) break;
    }
    return TRUE;
}

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD id, DWORD, LPWSTR buffer, DWORD size, va_list*) {
    // A few system texts, as Windows words them (with its trailing line break).
    static const std::array<std::pair<DWORD, const char16_t*>, 5> texts{{
        {0x80070001, u"Incorrect function.\r\n"},
        {0x80070005, u"Access is denied.\r\n"},
        {0x80070008, u"Not enough memory resources are available to process this command.\r\n"},
        {0x80070057, u"The parameter is incorrect.\r\n"},
        {0x8007007F, u"The specified procedure could not be found.\r\n"},
    }};
    // Only system texts into a caller's buffer are served; the language, source and arguments are
    // ignored.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (const auto& [code, text] : texts) {
        if (code != id) continue;
        const std::u16string_view t(text);
        // A buffer too small for the text plus its NUL is reported as ERROR_MR_MID_NOT_FOUND, the
        // same as an unknown id. On success the returned length leaves out the NUL.
        if (t.size() + 1 > size) break;
        std::copy(t.begin(), t.end(), buffer);
        buffer[t.size()] = u'\0';
        return static_cast<DWORD>(t.size());
    }
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}
