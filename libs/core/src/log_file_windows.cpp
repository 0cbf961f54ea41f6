#include "log_file.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include <windows.h>

namespace quillory::logging::detail {

namespace {

// spdlog's own file sink opens through the C library: an ANSI file name (a
// folder with letters outside the code page lands elsewhere) and no delete
// sharing (nobody could move the log aside while it is open). This one
// opens the wide name with read, write and delete sharing.
class SharedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit SharedFileSink(HANDLE file) : file_(file) {}
    ~SharedFileSink() override { CloseHandle(file_); }
    SharedFileSink(const SharedFileSink&) = delete;
    SharedFileSink& operator=(const SharedFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        DWORD written = 0;
        // A failed write loses the line; logging has nowhere to report it.
        WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    void flush_() override {}

private:
    HANDLE file_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_shared<SharedFileSink>(file);
}

}  // namespace quillory::logging::detail
