// The installer's subcommands `install-adb` and `stop-adb`, and the
// download progress they print.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "fixtures.hpp"
#include "startup/adb_commands.hpp"

namespace quillory::testing {
namespace {

using ::testing::HasSubstr;

// A fresh context per call, so last_percent starts at 0. The reports are fed in order, and the
// result is all the text that was printed.
std::string progress_lines(std::uint64_t total, const std::vector<std::uint64_t>& reports) {
    main::PrintedProgress context{.last_percent = 0, .total = total};
    std::ostringstream out;
    for (auto r : reports) main::print_download_progress(context, r, out);
    return out.str();
}

// Trace of the first case: 5 % is below a tenth and prints nothing, 35 % prints its tenth (30),
// and the total prints 100. A jump past a tenth does not print the tenths it skipped.
TEST(PrintDownloadProgress, PrintsEachTenthReachedOnce) {
    constexpr std::uint64_t size = platform_tools::archive_size;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> reports;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"5, 35 and 100 percent", {size * 5 / 100, size * 35 / 100, size}, "  30 %\n  100 %\n"},
        {"just under a tenth", {size / 10 - 1}, ""},
        {"exactly a tenth", {(size + 9) / 10}, "  10 %\n"},
        {"the same tenth twice", {size * 15 / 100, size * 19 / 100}, "  10 %\n"},
        {"zero", {0}, ""},
        {"a jump from 10 to 30", {size * 11 / 100, size * 34 / 100}, "  10 %\n  30 %\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_lines(size, c.reports), c.printed) << c.name;

    std::vector<std::uint64_t> every_chunk;
    // Reports at every 64 KiB and then the exact total, roughly as a real download would send
    // them. Each tenth appears once and in order.
    for (std::uint64_t received = 65536; received < size; received += 65536) every_chunk.push_back(received);
    every_chunk.push_back(size);
    EXPECT_EQ(progress_lines(size, every_chunk),
              "  10 %\n  20 %\n  30 %\n  40 %\n  50 %\n  60 %\n  70 %\n  80 %\n  90 %\n  100 %\n");
}

class InstallAdbTest : public ServedArchiveTest {
protected:
    std::ostringstream out, err;

    // Installs the release for a path on the served archive into dir, capturing standard output
    // and standard error.
    int install(const std::string& path, const fs::path& dir) { return main::install_adb(dir, release(path), out, err); }
};

TEST_F(InstallAdbTest, InstallsAndPrintsTheAdbPath) {
    const fs::path dir = tmp.path() / "pt";
    EXPECT_EQ(install("/pt.zip", dir), 0);
    EXPECT_EQ(out.str(), "Downloading Google's Android SDK Platform-Tools 37.0.1...\n  100 %\nInstalled " +
                             (dir / "adb").string() + "\n");
    EXPECT_EQ(err.str(), "");
    // Runs the installed adb to prove the archive's own binary was unpacked and can run.
    EXPECT_THAT(run_output((dir / "adb").string() + " version"), HasSubstr("37.0.1-fixture"));
}

TEST_F(InstallAdbTest, AFailedDownloadNamesTheServer) {
    // Exit status 1. Only the heading line is printed, and the cause chain goes to standard error.
    EXPECT_EQ(install("/missing.zip", tmp.path() / "pt"), 1);
    EXPECT_EQ(out.str(), "Downloading Google's Android SDK Platform-Tools 37.0.1...\n");
    EXPECT_EQ(err.str(), "Error: downloading from dl.google.com\n\nCaused by:\n    the server answered HTTP 404\n");
    // A failed download leaves no destination folder behind.
    EXPECT_FALSE(fs::exists(tmp.path() / "pt"));
}

TEST_F(InstallAdbTest, AWrongDestinationIsRefusedAndKept) {
    const fs::path dir = tmp.path() / "documents";
    fs::create_directories(dir);
    write_file(dir / "letter.txt", {'h', 'i'});
    EXPECT_EQ(install("/pt.zip", dir), 1);
    EXPECT_THAT(err.str(), HasSubstr("refusing to replace it"));
    EXPECT_EQ(read_file(dir / "letter.txt"), "hi");
}

TEST_F(InstallAdbTest, TheDestinationIsCheckedBeforeDownloading) {
    // A folder of one's own programs that holds an adb is no installation.
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    write_file(bin / "adb", {'a'});
    write_file(bin / "editor", {'e'});
    // The path the release names doesn't exist on the server: a download would fail first.
    EXPECT_EQ(install("/missing.zip", bin), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_THAT(err.str(), ::testing::StartsWith("Error: " + bin.string() + " is not empty and holds no platform-tools"));
    EXPECT_THAT(err.str(), HasSubstr("refusing to replace it"));
    EXPECT_EQ(read_file(bin / "editor"), "e");
}

TEST(StopAdb, ReportsHowManyItEnded) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "pt";
    // A copy of sleep runs as adb from dir.
    Child adb(copy_sleep_as_adb(dir));
    // The first call ends the one adb process, and the second finds none. Both calls exit 0.
    for (int expected : {1, 0}) {
        std::ostringstream out, err;
        EXPECT_EQ(main::stop_adb(dir, out, err), 0);
        EXPECT_EQ(out.str(), "Ended " + std::to_string(expected) + " adb process(es) running from " + dir.string() +
                                 "\n");
        EXPECT_EQ(err.str(), "");
    }
    // The process was ended with SIGKILL.
    EXPECT_EQ(adb.wait_signal(), SIGKILL);
}

}  // namespace
}  // namespace quillory::testing
