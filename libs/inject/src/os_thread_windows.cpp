#include "os_thread.hpp"

#include <quillory/inject/winapi.hpp>

#include <string>

namespace quillory::injector::detail {

struct OsThread::Native {
    HANDLE handle = nullptr;
};

namespace {

struct Start {
    std::wstring name;
    std::move_only_function<void()> body;
};

// Looked up at run time: older Windows and the MinGW headers lack it.
void name_current_thread(const std::wstring& name) {
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return;
    const auto set = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "SetThreadDescription")));
    if (set != nullptr) set(GetCurrentThread(), name.c_str());
}

DWORD WINAPI trampoline(LPVOID arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    name_current_thread(start->name);
    start->body();
    return 0;
}

}  // namespace

std::expected<std::unique_ptr<OsThread>, std::error_code> OsThread::spawn(const char* name, std::size_t stack_size,
                                                                            std::move_only_function<void()> body) {
    auto start = std::make_unique<Start>(Start{std::wstring(name, name + std::char_traits<char>::length(name)),
                                               std::move(body)});
    auto native = std::make_unique<Native>();
    native->handle =
        CreateThread(nullptr, stack_size, trampoline, start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (native->handle == nullptr)
        return std::unexpected(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    start.release();  // the thread owns it now
    return std::unique_ptr<OsThread>(new OsThread(std::move(native)));
}

OsThread::OsThread(std::unique_ptr<Native> native) : native_(std::move(native)) {}

OsThread::~OsThread() { join(); }

void OsThread::join() {
    if (native_->handle == nullptr) return;
    WaitForSingleObject(native_->handle, INFINITE);
    CloseHandle(native_->handle);
    native_->handle = nullptr;
}

}  // namespace quillory::injector::detail
