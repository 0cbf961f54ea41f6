// The console's input reader on Windows: lines from a pipe and a file, the
// end of input, and a reader that stops while its thread waits in a read
// that nothing will complete. (Typed console input needs a console that Wine
// can't make for a test run without a display.)
#include "console/line_reader.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "test_files.hpp"

namespace quillory::console {
namespace {

using namespace std::chrono_literals;

// What a reader hands over within `limit`: its lines, and whether the end mark came.
struct Read {
    std::vector<std::string> lines;
    bool ended = false;
};

Read collect(LineReader& reader, std::size_t wanted_lines, std::chrono::milliseconds limit = 5s) {
    Read out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!out.ended && std::chrono::steady_clock::now() < deadline) {
        if (auto next = reader.try_next()) {
            if (*next) {
                out.lines.push_back(std::move(**next));
                if (out.lines.size() == wanted_lines && wanted_lines != 0) {
                    // One more short look for an end mark right behind them.
                    if (auto after = reader.try_next()) out.ended = !*after;
                }
            } else {
                out.ended = true;
            }
            continue;
        }
        if (wanted_lines != 0 && out.lines.size() >= wanted_lines) break;
        std::this_thread::sleep_for(5ms);
    }
    return out;
}

class LineReaderWindows : public ::testing::Test {
protected:
    std::shared_ptr<async::Notifier> notifier() { return std::make_shared<async::Notifier>(io_.get_executor()); }

    // A pipe whose read end is a C runtime descriptor, as standard input is.
    void make_pipe() {
        HANDLE read_end = nullptr;
        ASSERT_TRUE(CreatePipe(&read_end, &writer_, nullptr, 0));
        fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
        ASSERT_GE(fd_, 0);
    }
    void write(std::string_view bytes) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(writer_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        ASSERT_EQ(written, bytes.size());
    }
    void close_writer() {
        if (writer_ != nullptr) CloseHandle(writer_);
        writer_ = nullptr;
    }
    void TearDown() override {
        close_writer();
        if (fd_ >= 0) _close(fd_);
    }

    asio::io_context io_;
    HANDLE writer_ = nullptr;
    int fd_ = -1;
};

TEST_F(LineReaderWindows, PipeAndFileGiveLinesThenTheEnd) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"line feeds, a carriage return dropped, a last line without a feed",
         "pair\r\nforget 0\n\nrename 0 Studio  Tab", {"pair", "forget 0", "", "rename 0 Studio  Tab"}},
        {"text beyond ASCII", "rename 0 \xc3\x89t\xc3\xa9 \xe2\x86\x92\n", {"rename 0 \xc3\x89t\xc3\xa9 \xe2\x86\x92"}},
        {"not UTF-8: reading stops at that line", "help\n\xff\xfe oops\nquit\n", {"help"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            SCOPED_TRACE("a pipe whose writer closes");
            make_pipe();
            LineReader reader(fd_, notifier());
            write(c.bytes);
            close_writer();
            const Read read = collect(reader, 0);
            EXPECT_EQ(read.lines, c.lines);
            EXPECT_TRUE(read.ended);
            _close(fd_);
            fd_ = -1;
        }
        {
            SCOPED_TRACE("a file");
            test::TempDir dir;
            const auto path = dir.path() / "input.txt";
            test::write_file(path, c.bytes);
            const int fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY);
            ASSERT_GE(fd, 0);
            {
                LineReader reader(fd, notifier());
                const Read read = collect(reader, 0);
                EXPECT_EQ(read.lines, c.lines);
                EXPECT_TRUE(read.ended);
            }
            _close(fd);
        }
    }
}

TEST_F(LineReaderWindows, StopsWhileReadingAnIdlePipe) {
    make_pipe();
    const auto started = std::chrono::steady_clock::now();
    {
        LineReader reader(fd_, notifier());
        write("devices\n");
        const Read read = collect(reader, 1);
        EXPECT_EQ(read.lines, std::vector<std::string>{"devices"});
        EXPECT_FALSE(read.ended);
        // The thread now waits for more; the writer stays open.
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the reader's thread was not stopped";
    // Stopping right after the start, before the thread may have begun its read.
    for (int i = 0; i < 20; ++i) LineReader reader(fd_, notifier());
    // A thread still waiting in its read would take what comes next.
    LineReader next(fd_, notifier());
    write("after\n");
    EXPECT_EQ(collect(next, 1).lines, std::vector<std::string>{"after"}) << "an earlier reader's read was not cancelled";
}

TEST_F(LineReaderWindows, NoInputIsTheEnd) {
    LineReader reader(-1, notifier());
    const Read read = collect(reader, 0);
    EXPECT_TRUE(read.lines.empty());
    EXPECT_TRUE(read.ended);
}

}  // namespace
}  // namespace quillory::console
