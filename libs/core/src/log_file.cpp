#include "log_file.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace quillory::logging::detail {

namespace {

// Counts what it writes; a line that would take the file past the limit
// first moves it to the previous-log name and starts a new one (or empties
// it, when the move fails).
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::unique_ptr<LogFile> file, std::filesystem::path path, std::filesystem::path old_path,
                     std::uintmax_t size_limit)
        : file_(std::move(file)), path_(std::move(path)), old_path_(std::move(old_path)), size_limit_(size_limit) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (written_ > 0 && written_ + line.size() > size_limit_) restart();
        if (!file_) return;
        file_->write(std::string_view(line.data(), line.size()));
        written_ += line.size();
    }
    void flush_() override {}

private:
    void restart() {
        file_.reset();
        move_aside(path_, old_path_);
        file_ = LogFile::create(path_);
        written_ = 0;
    }

    std::unique_ptr<LogFile> file_;  // none once it could not be opened again
    std::filesystem::path path_;
    std::filesystem::path old_path_;
    std::uintmax_t size_limit_;
    std::uintmax_t written_ = 0;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& path,
                                                   const std::filesystem::path& old_path, std::uintmax_t size_limit) {
    auto file = LogFile::create(path);
    if (!file) return nullptr;
    return std::make_shared<RotatingFileSink>(std::move(file), path, old_path, size_limit);
}

}  // namespace quillory::logging::detail
