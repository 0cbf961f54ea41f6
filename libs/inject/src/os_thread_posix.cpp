/*
 * Starts a pthread with the requested stack size and hands it the name and body in a
 * heap-allocated Start. The new thread takes that Start over and frees it when the body returns.
 * join waits once and records that it did, so the destructor's join does nothing after an explicit
 * one.
 */
#include "os_thread.hpp"

#include <pthread.h>

#include <string>

#include "quillory/core/thread_name.hpp"

namespace quillory::injector::detail {

struct OsThread::Native {
    pthread_t handle{};
    bool joined = false;
};

namespace {

struct Start {
    std::string name;
    std::move_only_function<void()> body;
};

// Runs on the new thread and names it before the body starts, so the name holds for the whole run.
void* trampoline(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    thread_name::set_current(start->name);
    start->body();
    return nullptr;
}

}  // namespace

std::expected<std::unique_ptr<OsThread>, std::error_code> OsThread::spawn(const char* name, std::size_t stack_size,
                                                                            std::move_only_function<void()> body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
    pthread_attr_setstacksize(&attr, stack_size);
    auto start = std::make_unique<Start>(Start{name, std::move(body)});
    auto native = std::make_unique<Native>();
    const int rc = pthread_create(&native->handle, &attr, trampoline, start.get());
    pthread_attr_destroy(&attr);
    // If creation fails, start is still owned here and is freed on return, because the thread
    // never ran.
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
    start.release();  // the thread owns it now
    return std::unique_ptr<OsThread>(new OsThread(std::move(native)));
}

OsThread::OsThread(std::unique_ptr<Native> native) : native_(std::move(native)) {}

OsThread::~OsThread() { join(); }

void OsThread::join() {
    if (native_->joined) return;
    pthread_join(native_->handle, nullptr);
    native_->joined = true;
}

}  // namespace quillory::injector::detail
