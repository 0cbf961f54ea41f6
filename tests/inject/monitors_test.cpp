#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <quillory/inject/monitors.hpp>
#include <quillory/inject/windows.hpp>

#include "test_env.hpp"
#include "winapi_recording.hpp"
#include "xvfb.hpp"

namespace quillory::windows {
namespace {

namespace rec = winapi::recording;

// The Windows enumeration callback against the recording layer's table.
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

}  // namespace
}  // namespace quillory::windows

namespace quillory::monitors {
namespace {

using test::ScopedEnv;
using test::Xvfb;

// The monitor list of this system: a real X server through XRandR.
class XMonitors : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    }
};

TEST_F(XMonitors, WithoutADisplayThereAreNoMonitorsAndNothingStandsIn) {
    ScopedEnv display("DISPLAY", std::nullopt);
    Lister lister;
    const auto list = lister.list();
    ASSERT_TRUE(list) << list.error().joined();
    EXPECT_TRUE(list->empty());
}

TEST_F(XMonitors, ListsTheXServersMonitors) {
    Xvfb server;
    ASSERT_TRUE(server.started());
    ScopedEnv display("DISPLAY", server.display());
    Lister lister;
    const auto list = lister.list();
    ASSERT_TRUE(list) << list.error().joined();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].rect, (engine::Rect{0, 0, 1280, 1024}));
    EXPECT_FALSE((*list)[0].name.empty());
}

TEST_F(XMonitors, AnUnreachableServerIsAnError) {
    test::NoXServer nobody;
    ScopedEnv display("DISPLAY", nobody.display());
    Lister lister;
    const auto list = lister.list();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().joined(), "listing the monitors: can't reach the X server " + nobody.display());
}

// Xlib's defaults would end the whole process here: the server goes away
// while the listing's requests are on their way.
TEST_F(XMonitors, AServerThatGoesAwayIsAnErrorThenANewOneIsFound) {
    Xvfb first;
    ASSERT_TRUE(first.started());
    std::optional<ScopedEnv> display;
    display.emplace("DISPLAY", first.display());
    Lister lister;
    ASSERT_TRUE(lister.list());
    // From now on a new connection finds nobody (the number may be reused).
    test::NoXServer nobody;
    display.reset();
    display.emplace("DISPLAY", nobody.display());
    first.stop();
    const auto lost = lister.list();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().joined(), "listing the monitors: lost the connection to the X server " + first.display());
    EXPECT_FALSE(lister.list()) << "nothing answers there any more";

    Xvfb second({"-screen", "0", "800x600x24"});
    ASSERT_TRUE(second.started());
    display.reset();
    display.emplace("DISPLAY", second.display());
    const auto again = lister.list();
    ASSERT_TRUE(again) << again.error().joined();
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0].rect, (engine::Rect{0, 0, 800, 600}));
}

// The sockets this process holds open.
std::set<std::string> open_sockets() {
    std::set<std::string> out;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:")) out.insert(target);
    }
    return out;
}

// One connection, opened once, serves every listing (a connection per round
// only adds ways to fail).
TEST_F(XMonitors, ListingsShareOneConnection) {
    Xvfb server;
    ASSERT_TRUE(server.started());
    ScopedEnv display("DISPLAY", server.display());
    const auto before = open_sockets();
    Lister lister;
    const auto first = lister.list();
    ASSERT_TRUE(first) << first.error().joined();
    const auto connected = open_sockets();
    EXPECT_EQ(connected.size(), before.size() + 1);
    for (int round = 0; round < 5; ++round) {
        const auto list = lister.list();
        ASSERT_TRUE(list) << list.error().joined();
        EXPECT_EQ(*list, *first);
        EXPECT_EQ(open_sockets(), connected);
    }
}

}  // namespace
}  // namespace quillory::monitors
