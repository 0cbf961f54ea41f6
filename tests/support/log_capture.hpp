#pragma once
// Captures log lines in memory for the duration of a test.

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include <quillory/core/log.hpp>

namespace quillory::test {

class LogCapture {
public:
    explicit LogCapture(const char* filter = "warn,quillory_inject=trace") {
        logging::install(*logging::Filter::parse(filter), {std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)});
    }
    ~LogCapture() { logging::install(*logging::Filter::parse("off"), {}); }
    // Read only once the threads that log have been joined.
    std::string text() const { return out_.str(); }
    std::size_t count(const std::string& needle) const {
        const std::string t = text();
        std::size_t n = 0;
        for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    std::ostringstream out_;
};

}  // namespace quillory::test
