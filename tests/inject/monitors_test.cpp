#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <quillory/inject/windows.hpp>
#include <quillory/inject/winapi_recording.hpp>

namespace quillory::windows {
namespace {

namespace rec = winapi::recording;

class MonitorsTest : public ::testing::Test {
protected:
    void SetUp() override { rec::reset(); }
    void TearDown() override { rec::reset(); }
};

rec::MonitorEntry entry(std::u16string name, RECT r, DWORD flags = 0) {
    rec::MonitorEntry m;
    m.device = std::move(name);
    m.monitor = r;
    m.work = RECT{r.left, r.top, r.right, r.bottom - 40};  // the work area is not used
    m.flags = flags;
    return m;
}

TEST_F(MonitorsTest, OneEntryPerReadableMonitorInOrder) {
    const std::u16string full(32, u'M');
    auto unreadable = entry(u"\\\\.\\DISPLAY9", {0, 0, 10, 10});
    unreadable.info_fails = true;
    rec::set_monitors({
        entry(u"\\\\.\\DISPLAY2", {-1280, -300, 0, 724}),
        unreadable,
        entry(u"\\\\.\\DISPLAY1", {0, 0, 2560, 1440}, MONITORINFOF_PRIMARY),
        entry(full, {2560, 0, 2500, -5}),
        entry(std::u16string(u"bad\xD800x") + u"\u00e9\U0001F58A", {0, 0, 1, 1}),
    });
    const auto list = enumerate_monitors();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], (Monitor{"\\\\.\\DISPLAY2", engine::Rect{-1280, -300, 1280, 1024}, false}));
    EXPECT_EQ(list[1], (Monitor{"\\\\.\\DISPLAY1", engine::Rect{0, 0, 2560, 1440}, true}));
    // 32 units without a NUL are all kept; a right edge left of the left edge gives width 0.
    EXPECT_EQ(list[2], (Monitor{std::string(32, 'M'), engine::Rect{2560, 0, 0, 0}, false}));
    EXPECT_EQ(list[3].name, "bad\xEF\xBF\xBDx\xC3\xA9\xF0\x9F\x96\x8A");
}

TEST_F(MonitorsTest, CallbackAlwaysContinuesAndSkipsUnreadableMonitors) {
    std::vector<Monitor> list;
    EXPECT_EQ(monitor_enum_proc(nullptr, nullptr, nullptr, reinterpret_cast<LPARAM>(&list)), TRUE);
    EXPECT_TRUE(list.empty());
}

TEST_F(MonitorsTest, WithoutADisplayTheLayerHasOneFullHdMonitor) {
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    const auto list = enumerate_monitors();
    if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].rect, (engine::Rect{0, 0, 1920, 1080}));
    EXPECT_TRUE(list[0].primary);
}

// The layer lists a real X server's monitors through XRandR.
TEST_F(MonitorsTest, ListsTheXServersMonitors) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    const std::string display = ":" + std::to_string(90 + ::getpid() % 500);
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        ::execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    ::setenv("DISPLAY", display.c_str(), 1);
    std::vector<Monitor> list;
    // Xvfb needs a moment before it accepts clients.
    for (int attempt = 0; attempt < 100; ++attempt) {
        list = enumerate_monitors();
        if (list.size() == 1 && list[0].rect.width == 1280) break;
        ::usleep(50'000);
    }
    if (saved) ::setenv("DISPLAY", keep.c_str(), 1); else ::unsetenv("DISPLAY");
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].rect, (engine::Rect{0, 0, 1280, 1024}));
    EXPECT_FALSE(list[0].name.empty());
}

}  // namespace
}  // namespace quillory::windows
