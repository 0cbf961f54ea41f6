/*
 * Lists the descriptions of this process's threads. A Toolhelp snapshot covers every thread in the
 * system, and threads of other processes are skipped. Each remaining thread is opened only long
 * enough to ask for its description, and its handle is closed afterwards.
 */
#include <windows.h>
#include <tlhelp32.h>

#include "quillory/core/win32.hpp"
#include "thread_names.hpp"

namespace quillory::test {

// The descriptions SetThreadDescription gave, looked up at run time as the
// program does (the MinGW headers lack the call).
std::vector<std::string> thread_names() {
    using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get = reinterpret_cast<GetThreadDescriptionFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    std::vector<std::string> names;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // The list is empty when kernel32 lacks the call or no snapshot can be taken.
    if (get == nullptr || snapshot == INVALID_HANDLE_VALUE) return names;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        // A thread that ended after the snapshot can't be opened and is skipped.
        const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        PWSTR description = nullptr;
        if (SUCCEEDED(get(thread, &description)) && description != nullptr) {
            names.push_back(win32::narrow(description));
            LocalFree(description);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return names;
}

}  // namespace quillory::test
