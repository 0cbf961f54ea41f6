#pragma once
// Helpers for the Windows halves only (never included elsewhere): an owned
// HANDLE as a process::Handle, and text between UTF-8 and UTF-16.

#include <windows.h>

#include <string>
#include <string_view>

#include "quillory/core/process.hpp"

namespace quillory::win32 {

// Windows reports "no handle" as null or INVALID_HANDLE_VALUE, by function.
inline process::Handle own(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return process::Handle();
    return process::Handle(reinterpret_cast<process::Handle::Native>(handle));
}

inline HANDLE native(const process::Handle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

// Invalid UTF-8 becomes U+FFFD.
inline std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

// An unpaired surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// The system's text for an error code (from `module`'s message table first,
// when given), without its trailing line break; empty when there is none.
inline std::string message_text(DWORD code, HMODULE module = nullptr) {
    wchar_t* text = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    const DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n ? narrow(std::wstring_view(text, n)) : std::string();
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r' || out.back() == '\n')) out.pop_back();
    return out;
}

}  // namespace quillory::win32
