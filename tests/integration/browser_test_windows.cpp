// Opening links through the shell: what the shell refuses is a warning with
// its number.

#include <gtest/gtest.h>

#include <filesystem>

#include "integration/browser.hpp"
#include "log_capture.hpp"
#include "test_files.hpp"

namespace quillory::browser {
namespace {

TEST(WindowsLinks, AnAddressTheShellCantOpenIsAWarningWithItsNumber) {
    test::TempDir dir;
    const std::string missing = (dir / "no such file.quillorytest").string();
    test::LogCapture log;
    open_url(missing);
    // SE_ERR_FNF: the shell found no such file.
    EXPECT_EQ(log.count("can't open " + missing + ": ShellExecute returned 2"), 1u) << log.text();
}

}  // namespace
}  // namespace quillory::browser
