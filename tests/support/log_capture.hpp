#pragma once
// Captures log lines in memory for the duration of a test.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include <quillory/core/log.hpp>

namespace quillory::test {

class LogCapture {
public:
    explicit LogCapture(const char* filter = "warn,quillory_inject=trace") {
        logging::install(*logging::Filter::parse(filter), {sink_});
    }
    ~LogCapture() { logging::install(*logging::Filter::parse("off"), {}); }
    std::string text() const { return sink_->text(); }
    std::size_t count(const std::string& needle) const {
        const std::string t = text();
        std::size_t n = 0;
        for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
        return n;
    }
    // Whether `needle` was logged within `limit`: for lines of a thread the
    // test can't join. The limit only bounds a failing test's wait.
    bool wait_for(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (count(needle) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    // Lines as they come, readable while other threads still log.
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string text() {
            std::lock_guard lock(mutex_);
            return text_;
        }

    private:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t line;
            formatter_->format(msg, line);
            text_.append(line.data(), line.size());
        }
        void flush_() override {}
        std::string text_;
    };
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace quillory::test
