/*
 * Starts a Win32 thread and passes the name and body in a heap-allocated Start, which the thread
 * frees after the body returns. stack_size is the reserved stack, not the committed one. The
 * handle doubles as the joined flag: join waits, closes the handle and nulls it, so later joins
 * return at once.
 */
#include "os_thread.hpp"

#include <quillory/inject/winapi.hpp>

#include "quillory/core/thread_name.hpp"

#include <string>

namespace quillory::injector::detail {

struct OsThread::Native {
    HANDLE handle = nullptr;
};

namespace {

struct Start {
    std::string name;
    std::move_only_function<void()> body;
};

// The new thread names itself before running the body and returns 0 as its exit code.
DWORD WINAPI trampoline(LPVOID arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    thread_name::set_current(start->name);
    start->body();
    return 0;
}

}  // namespace

std::expected<std::unique_ptr<OsThread>, std::error_code> OsThread::spawn(const char* name, std::size_t stack_size,
                                                                            std::move_only_function<void()> body) {
    auto start = std::make_unique<Start>(Start{name, std::move(body)});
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
