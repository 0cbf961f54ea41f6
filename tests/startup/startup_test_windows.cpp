// The Windows halves of the start-up around the injector, under Wine: the
// monitor list after the DPI awareness call, the injector's start with the
// logging backend and, where the system lacks it, the synthetic pen's.

#include <algorithm>

#include <gtest/gtest.h>

#include "startup/monitors.hpp"
#include "startup/platform.hpp"
#include "thread_names.hpp"

// After the headers above, whose Asio brings Winsock's own first.
#include <windows.h>

namespace quillory::main {
namespace {

TEST(StartupWindows, MonitorsAreListedWithOnePrimary) {
    const auto monitors = list_monitors();
    ASSERT_FALSE(monitors.empty()) << "the test's display has a monitor";
    EXPECT_EQ(std::ranges::count_if(monitors, [](const auto& m) { return m.primary; }), 1);
    for (const auto& m : monitors) {
        EXPECT_TRUE(m.name.starts_with("\\\\.\\")) << m.name;
        EXPECT_GT(m.rect.width, 0u);
        EXPECT_GT(m.rect.height, 0u);
    }
}

TEST(StartupWindows, DryRunStartsTheNamedInjectorThread) {
    const display::MonitorTarget target{.name = "Test", .rect = {0, 0, 800, 600}};
    auto injector = start_injector(target, true);
    ASSERT_TRUE(injector) << injector.error().joined();
    const auto names = test::thread_names();
    EXPECT_NE(std::ranges::find(names, "quillory-injector"), names.end()) << ::testing::PrintToString(names);
    std::move(*injector).stop();
}

TEST(StartupWindows, AMissingSyntheticPenIsNamedWithItsCause) {
    if (GetProcAddress(GetModuleHandleW(L"user32.dll"), "CreateSyntheticPointerDevice") != nullptr) {
        GTEST_SKIP() << "this system has the synthetic pen: only its absence (as under Wine) is tried here";
    }
    const display::MonitorTarget target{.name = "Test", .rect = {0, 0, 800, 600}};
    const auto injector = start_injector(target, false);
    ASSERT_FALSE(injector);
    const std::string text = injector.error().joined();
    EXPECT_TRUE(text.starts_with("creating the synthetic pen (needs Windows 10 1809 or later): pen backend: "
                                 "CreateSyntheticPointerDevice: "))
        << text;
    EXPECT_TRUE(text.ends_with("(0x8007007F)")) << "ERROR_PROC_NOT_FOUND: " << text;
}

TEST(StartupWindows, ThisConsoleProgramIsTheConsoleTwin) { EXPECT_TRUE(platform::is_console_twin()); }

}  // namespace
}  // namespace quillory::main
