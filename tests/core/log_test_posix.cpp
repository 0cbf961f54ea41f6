#include "quillory/core/log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "line_reader.hpp"
#include "test_files.hpp"

namespace quillory::logging {
namespace {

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
        // A terminal hands the line over in the pieces it was written in.
        std::string pending;
        const std::string text = test::read_line(reader, pending, std::chrono::seconds(5)).value_or(pending);
        EXPECT_NE(text.find("look"), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b') != std::string::npos, c.coloured) << text;
        ::close(reader);
        ::close(writer);
    }
    if (old_no_color) ::setenv("NO_COLOR", keep.c_str(), 1); else ::unsetenv("NO_COLOR");
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// A log that an older version left readable by others is kept as the
// previous log for this user only, as every new one is.
TEST(Log, KeptLogsAreForThisUserOnly) {
    const test::TempDir dir;
    {
        std::ofstream old_log(dir / "quillory.log");
        old_log << "an older run\n";
    }
    ASSERT_EQ(::chmod((dir / "quillory.log").c_str(), 0644), 0);
    init(dir.path(), default_filter(), 2048);
    EXPECT_EQ(mode_of(dir / "quillory.old.log"), 0600u);
    EXPECT_EQ(mode_of(dir / "quillory.log"), 0600u);
    // Moved aside at the limit: still this user's only.
    for (int i = 0; i < 100; ++i) QLOG_WARN("quillory", "filling the log");
    install(*Filter::parse("off"), {});
    EXPECT_EQ(mode_of(dir / "quillory.old.log"), 0600u);
    EXPECT_EQ(mode_of(dir / "quillory.log"), 0600u);
}

}  // namespace
}  // namespace quillory::logging
