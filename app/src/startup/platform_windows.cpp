// Start-up calls into Windows: the parent's console for a program built for
// the window subsystem, recognising a start by the package's startup task,
// and the console twin's hand-over of the window to quillory.exe.

#include "startup/platform.hpp"

#include <io.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "integration/winrt.hpp"
#include "quillory/core/native_text.hpp"
#include "quillory/core/process.hpp"
#include "storage/dirs.hpp"

namespace quillory::platform {

namespace {

// A stream already redirected (to a file or a pipe) stays where it is.
bool has_target(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// The C runtime settled its descriptors at start; -2 marks one that had no
// console behind it then.
bool usable_descriptor(int fd) {
    const intptr_t handle = _get_osfhandle(fd);
    return handle != -1 && handle != -2 && handle != 0;
}

// The command line after the program's name, exactly as the system holds
// it. The name ends at its closing quote when it starts with one, else at
// the first blank: the rule CommandLineToArgvW applies to the first word.
std::wstring_view arguments_after_program(std::wstring_view line) {
    std::size_t end = 0;
    if (!line.empty() && line.front() == L'"') {
        end = line.find(L'"', 1);
        end = end == std::wstring_view::npos ? line.size() : end + 1;
    } else {
        end = line.find_first_of(L" \t");
        if (end == std::wstring_view::npos) end = line.size();
    }
    line.remove_prefix(end);
    while (!line.empty() && (line.front() == L' ' || line.front() == L'\t')) line.remove_prefix(1);
    return line;
}

}  // namespace

// A window program starts without standard streams unless its caller
// redirected them (or, under Wine, handed down its own). Attaching reaches
// the system's handles only: output and error are reopened on the console's
// output, and descriptor 0, which the text console reads, on its input.
void attach_parent_console() {
    const bool out = has_target(STD_OUTPUT_HANDLE);
    const bool err = has_target(STD_ERROR_HANDLE);
    const bool in = usable_descriptor(0);
    if (out && err && in) return;
    // Started from Explorer there is no parent console: nothing to do.
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (!out) (void)std::freopen("CONOUT$", "w", stdout);
    if (!err) (void)std::freopen("CONOUT$", "w", stderr);
    if (!in && _wfreopen(L"CONIN$", L"r", stdin) != nullptr) {
        const int opened = _fileno(stdin);
        if (opened > 0) _dup2(opened, 0);
    }
}

// An unpackaged copy is started at sign-in by the Run value with
// --minimized, which the command line tells; a packaged one by its startup
// task, which its activation tells.
bool started_by_startup_task() {
    if (!app::is_packaged()) return false;
    bool by_task = false;
    try {
        // In an apartment of its own, whatever the calling thread has.
        std::thread([&] {
            winrt::Apartment apartment;
            auto statics = winrt::statics<winrt::IAppInstanceStatics>(L"Windows.ApplicationModel.AppInstance");
            if (!statics) return;
            winrt::ComPtr<winrt::IActivatedEventArgs> args;
            if (FAILED((*statics)->GetActivatedEventArgs(&args)) || !args) return;
            std::int32_t kind = 0;
            by_task = SUCCEEDED(args->get_Kind(&kind)) && kind == winrt::activation_kind_startup_task;
        }).join();
    } catch (const std::exception&) {
        return false;  // no thread: an ordinary start
    }
    return by_task;
}

bool is_console_twin() {
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    if (base == nullptr) return false;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

Result<void> start_window_program() {
    const auto self = process::current_exe();
    if (!self) return fail("can't find the path of the running program");
    const std::filesystem::path program = std::filesystem::path(*self).replace_extension(L".exe");
    // The arguments exactly as given, so nothing is lost to a second round of quoting.
    std::wstring line = L"\"" + program.native() + L"\"";
    if (const auto rest = arguments_after_program(GetCommandLineW()); !rest.empty()) {
        line += L' ';
        line += rest;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
        return fail_last_error(fmt::format("running {}", native_text::to_utf8(program)));
    }
    // The shell made us the foreground process; the window may come to the
    // front in our place.
    AllowSetForegroundWindow(started.dwProcessId);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return {};
}

}  // namespace quillory::platform
