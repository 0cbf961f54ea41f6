#include "quillory/core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/ostream_sink.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "scoped_env.hpp"
#include "test_files.hpp"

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
    // Lines end as the system ends them ("\r\n" on Windows).
    const std::string eol = spdlog::details::os::default_eol;
    EXPECT_NE(line.find("Z  INFO quillory::service: paired name=Tab\\n2026-01-01 INFO forged\\u{1b}[31m port=47100" + eol),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("dropped"), std::string::npos);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

std::string read_log(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard error and the file end their lines as the system does, once: on
// Windows standard error is a text stream that adds the carriage return
// itself.
TEST(Log, EachLineEndsOnceOnStandardErrorAndInTheFile) {
    const test::TempDir dir;
    const test::ScopedEnv no_color("NO_COLOR", "1");
    const auto captured = dir / "stderr.txt";
    std::fflush(stderr);
    const int saved = ::dup(2);
    std::FILE* file = std::fopen(captured.string().c_str(), "w");
    ASSERT_NE(file, nullptr);
    ::dup2(::fileno(file), 2);
    init(dir.path());
    QLOG_INFO("quillory", "one line");
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(file);

    const std::string eol = spdlog::details::os::default_eol;
    for (const auto& [what, text] : {std::pair{"standard error", read_log(captured)},
                                     std::pair{"the file", read_log(dir / "quillory.log")}}) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(text.ends_with("Z  INFO quillory: one line" + eol)) << text;
        EXPECT_EQ(text.find("\r\r"), std::string::npos) << text;
    }
}

// The first run's file is still open when the second start moves it aside,
// as when `quillory paths` starts beside a running instance.
TEST(Log, InitKeepsPreviousLog) {
    const test::TempDir dir;
    const test::ScopedEnv no_color("NO_COLOR", "1");
    init(dir.path());
    QLOG_INFO("quillory", "first run");
    init(dir.path());
    QLOG_INFO("quillory", "second run");
    EXPECT_NE(read_log(dir / "quillory.old.log").find("first run"), std::string::npos);
    const auto current = read_log(dir / "quillory.log");
    EXPECT_EQ(current.find("first run"), std::string::npos);
    EXPECT_NE(current.find("second run"), std::string::npos);
    EXPECT_EQ(current.find('\x1b'), std::string::npos);
}

// Past its size limit the file moves to the previous-log name and a new one
// starts: however much is logged, the two files stay within twice the limit
// and the newest lines are kept.
TEST(Log, FileMovesAsideAtItsSizeLimit) {
    const test::TempDir dir;
    const test::ScopedEnv no_color("NO_COLOR", "1");
    const test::ScopedEnv filter(filter_variable, "info");
    constexpr std::uintmax_t limit = 4096;
    init(dir.path(), default_filter(), limit);
    for (int i = 0; i < 1000; ++i) QLOG_INFO("quillory_server::server", "too many connections, rejected", {"n", i});
    install(*Filter::parse("off"), {});
    const auto current = read_log(dir / "quillory.log");
    const auto old = read_log(dir / "quillory.old.log");
    EXPECT_LE(current.size(), limit);
    EXPECT_LE(old.size(), limit);
    EXPECT_GT(old.size(), limit / 2) << "moved aside only when full";
    EXPECT_NE(current.find("n=999" + std::string(spdlog::details::os::default_eol)), std::string::npos) << current;
    EXPECT_EQ(current.find("n=0\n"), std::string::npos);
    // Whole lines on both sides of the move.
    for (const auto* text : {&current, &old}) {
        EXPECT_TRUE(text->ends_with(spdlog::details::os::default_eol));
        EXPECT_TRUE(text->starts_with("20")) << text->substr(0, 40);
    }
}

TEST(Log, FileInAFolderWithLettersBeyondAscii) {
    const test::TempDir parent;
    const auto dir = parent.path() / std::filesystem::path(u8"Einstellungen-\u00e4\u00f6-\u65e5\u672c");
    std::filesystem::create_directory(dir);
    init(dir);
    QLOG_INFO("quillory", "found");
    EXPECT_NE(read_log(dir / "quillory.log").find("found"), std::string::npos);
    // Nothing landed beside the folder under a mangled name.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(parent.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace quillory::logging
