#pragma once
// A named operating-system thread with a chosen stack reservation, which
// std::thread cannot give. The body must not throw.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>

namespace quillory::injector::detail {

class OsThread {
public:
    static std::expected<std::unique_ptr<OsThread>, std::error_code> spawn(const char* name, std::size_t stack_size,
                                                                           std::move_only_function<void()> body);
    ~OsThread();  // joins if still running
    void join();

    OsThread(const OsThread&) = delete;
    OsThread& operator=(const OsThread&) = delete;

    struct Native;

private:
    explicit OsThread(std::unique_ptr<Native> native);
    std::unique_ptr<Native> native_;
};

}  // namespace quillory::injector::detail
