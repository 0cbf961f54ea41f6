// Windows primitives of the foreground check: the foreground window's
// process, and the elevation recorded in a process's token.

#include "integration/foreground.hpp"

#include <windows.h>

#include "quillory/core/win32.hpp"

namespace quillory::foreground {
namespace {

// A process handle with just enough access to read its token and name.
process::Handle open_limited(ProcessId pid, DWORD& error) {
    // The error is read right away, so the caller sees this open's own failure code.
    auto handle = win32::own(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    error = handle ? ERROR_SUCCESS : GetLastError();
    return handle;
}

ElevationState token_elevation(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) {
        // Access denied is kept apart from other failures because check counts it like an elevated
        // token.
        return HRESULT_FROM_WIN32(GetLastError()) == E_ACCESSDENIED ? ElevationState::AccessDenied
                                                                   : ElevationState::Error;
    }
    // The token is owned from here on, so it is held until every return below, the early Error
    // included.
    const auto token = win32::own(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(raw, TokenElevation, &elevation, sizeof elevation, &size)) return ElevationState::Error;
    return elevation.TokenIsElevated ? ElevationState::Elevated : ElevationState::NotElevated;
}

std::optional<ProcessId> foreground_owner() {
    const HWND window = GetForegroundWindow();
    if (!window) return std::nullopt;
    DWORD pid = 0;
    // A window whose owner can't be read gives 0, the unknown owner that check skips.
    if (!GetWindowThreadProcessId(window, &pid)) return ProcessId{0};
    return ProcessId{pid};
}

OpenResult open_query(ProcessId pid) {
    DWORD error = 0;
    // The handle only proves access and is released at once. image_path and process_elevation each
    // open their own.
    if (open_limited(pid, error)) return OpenResult::Opened;
    return error == ERROR_ACCESS_DENIED ? OpenResult::AccessDenied : OpenResult::Failed;
}

std::optional<std::string> image_path(ProcessId pid) {
    DWORD error = 0;
    const auto process = open_limited(pid, error);
    if (!process) return std::nullopt;
    // 32768 wide characters fit the longest extended-length path. size goes in as the capacity and
    // comes back as the characters written, without the terminator, so the resize trims the buffer
    // to the path.
    std::wstring buffer(32768, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!QueryFullProcessImageNameW(win32::native(process), 0, buffer.data(), &size)) return std::nullopt;
    buffer.resize(size);
    return win32::narrow(buffer);
}

}  // namespace

ElevationState process_elevation(ProcessId pid) {
    // Our own token needs no handle of its own.
    if (pid == GetCurrentProcessId()) return token_elevation(GetCurrentProcess());
    DWORD error = 0;
    const auto process = open_limited(pid, error);
    if (!process) return error == ERROR_ACCESS_DENIED ? ElevationState::AccessDenied : ElevationState::Error;
    return token_elevation(win32::native(process));
}

System real_system() {
    // rights_keep_input_out keeps its default true here. own_elevation goes through
    // process_elevation's own-pid branch, which opens no handle.
    return System{
        .own_pid = [] { return static_cast<ProcessId>(GetCurrentProcessId()); },
        .own_elevation = [] { return process_elevation(GetCurrentProcessId()); },
        .foreground_process = foreground_owner,
        .open_process = open_query,
        .elevation = process_elevation,
        .image_path = image_path,
    };
}

}  // namespace quillory::foreground
