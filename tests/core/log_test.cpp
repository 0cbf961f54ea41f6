#include "quillory/core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace quillory::logging {
namespace {

TEST(LogFilter, Directives) {
    struct Case {
        const char* text;
        const char* target;
        Level expected;
    };
    const Case cases[] = {
        {"debug", "quillory::service", Level::Debug},
        {"info,quillory_server=trace", "quillory_server::adb", Level::Trace},
        {"info,quillory_server=trace", "quillory_serverx", Level::Info},
        {"warn,quillory::service=debug,quillory=error", "quillory::service", Level::Debug},
        {"warn,quillory::service=debug,quillory=error", "quillory::config", Level::Error},
        {"quillory_inject", "quillory_inject::injector", Level::Trace},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.text);
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(f->level_for(c.target), c.expected) << c.text << " / " << c.target;
    }
    for (const char* bad : {"", "info,quillory=loud", "=debug", "a b=info"}) {
        EXPECT_FALSE(Filter::parse(bad)) << bad;
    }
}

TEST(LogFilter, DefaultQuietsResponder) {
    const Filter f = default_filter();
    EXPECT_TRUE(f.enabled(Level::Info, "quillory::service"));
    EXPECT_FALSE(f.enabled(Level::Debug, "quillory::service"));
    EXPECT_FALSE(f.enabled(Level::Info, "avahi"));
    EXPECT_TRUE(f.enabled(Level::Warn, "avahi"));
}

TEST(Log, LineLayoutAndEscaping) {
    std::ostringstream out;
    install(*Filter::parse("debug"), {std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
    QLOG_INFO("quillory::service", "paired", {"name", "Tab\n2026-01-01 INFO forged\x1b[31m"}, {"port", 47100});
    QLOG_TRACE("quillory::service", "dropped");
    const std::string line = out.str();
    EXPECT_NE(line.find("Z  INFO quillory::service: paired name=Tab\\n2026-01-01 INFO forged\\u{1b}[31m port=47100\n"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("dropped"), std::string::npos);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(Log, InitKeepsPreviousLog) {
    const auto dir = std::filesystem::temp_directory_path() / ("qlog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("NO_COLOR", "1", 1);
    init(dir);
    QLOG_INFO("quillory", "first run");
    init(dir);
    QLOG_INFO("quillory", "second run");
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_NE(read(dir / "quillory.old.log").find("first run"), std::string::npos);
    const auto current = read(dir / "quillory.log");
    EXPECT_EQ(current.find("first run"), std::string::npos);
    EXPECT_NE(current.find("second run"), std::string::npos);
    EXPECT_EQ(current.find('\x1b'), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Colour escapes are for a person at a terminal: never in a file or a pipe,
// and never with NO_COLOR.
TEST(Log, ColourOnlyOnATerminal) {
    struct Case {
        const char* what;
        bool terminal;
        const char* no_color;
        bool coloured;
    };
    const Case cases[] = {
        {"terminal", true, nullptr, true},
        {"terminal, NO_COLOR", true, "1", false},
        {"terminal, empty NO_COLOR", true, "", true},
        {"file", false, nullptr, false},
    };
    const char* old_no_color = std::getenv("NO_COLOR");
    const std::string keep = old_no_color ? old_no_color : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int reader = -1, writer = -1;
        char file[] = "/tmp/qlog-colour-XXXXXX";
        if (c.terminal) {
            ASSERT_EQ(::openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
        } else {
            writer = ::mkstemp(file);
            ASSERT_GE(writer, 0);
            reader = ::open(file, O_RDONLY);
            ::unlink(file);
        }
        if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1); else ::unsetenv("NO_COLOR");
        std::fflush(stderr);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(writer, STDERR_FILENO);
        init_console_only();
        QLOG_WARN("quillory", "look");
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        install(*Filter::parse("off"), {});
        std::string text(4096, '\0');
        const auto n = ::read(reader, text.data(), text.size());
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_NE(text.find("look"), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b') != std::string::npos, c.coloured) << text;
        ::close(reader);
        ::close(writer);
    }
    if (old_no_color) ::setenv("NO_COLOR", keep.c_str(), 1); else ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace quillory::logging
