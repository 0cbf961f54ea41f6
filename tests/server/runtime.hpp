#pragma once
// The server tests' runtime and log recorder, the same on every system.

#include <chrono>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <spdlog/sinks/base_sink.h>

#include <quillory/core/log.hpp>

namespace quillory::test {

using namespace std::chrono_literals;

// An io_context run by two threads for the lifetime of the object.
class Runtime {
public:
    explicit Runtime(int threads = 2) : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }
    // The threads' handles, e.g. to read their CPU clocks.
    std::vector<pthread_t> handles() {
        std::vector<pthread_t> out;
        for (auto& t : threads_) out.push_back(t.native_handle());
        return out;
    }

    // Runs a coroutine on the runtime and waits for its result.
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }
    void run(asio::awaitable<void> task) { asio::co_spawn(io_, std::move(task), asio::use_future).get(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Records every log line ("LEVEL target: message fields") while alive.
class LogRecorder {
public:
    explicit LogRecorder(const char* filter = "trace") {
        sink_ = std::make_shared<Sink>();
        logging::install(*logging::Filter::parse(filter), {sink_});
    }
    ~LogRecorder() { logging::install(*logging::Filter::parse("off"), {}); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->m);
        return sink_->lines;
    }
    // Lines containing `needle`.
    std::vector<std::string> matching(const std::string& needle) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    // Waits until a line containing `needle` has appeared.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 2000ms) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (!matching(needle).empty()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex m;
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // "info quillory_server::server: message a=1"
            std::string line = fmt::format("{} {}", spdlog::level::to_string_view(msg.level),
                                           std::string(msg.payload.begin(), msg.payload.end()));
            std::lock_guard lock(m);
            lines.push_back(std::move(line));
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace quillory::test
