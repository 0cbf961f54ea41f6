#include "quillory/core/thread_name.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace quillory::thread_name {

// Looked up at run time: older Windows and the MinGW headers lack it.
void set_current(std::string_view name) {
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return;
    const auto set = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "SetThreadDescription")));
    const std::wstring wide(name.begin(), name.end());  // our thread names are ASCII
    if (set != nullptr) set(GetCurrentThread(), wide.c_str());
}

}  // namespace quillory::thread_name
