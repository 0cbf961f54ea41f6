// Sign-in autostart through the per-user Run value, read back with the
// registry's own calls.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "integration/autostart.hpp"
#include "quillory/core/process.hpp"
#include "startup/platform.hpp"

namespace quillory::autostart {
namespace {

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The Run value as the registry holds it, or nothing.
std::optional<std::wstring> run_value() {
    DWORD type = 0, size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, run_key, L"Quillory", RRF_RT_ANY, &type, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring data(size / sizeof(wchar_t), L'\0');
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, run_key, L"Quillory", RRF_RT_REG_SZ, &type, data.data(), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    data.resize(size / sizeof(wchar_t));
    if (!data.empty() && data.back() == L'\0') data.pop_back();
    return data;
}

constexpr const wchar_t* approved_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

class RunValue : public ::testing::Test {
protected:
    void SetUp() override { forget(); }
    void TearDown() override { forget(); }
    static void forget() {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key, L"Quillory");
        RegDeleteKeyValueW(HKEY_CURRENT_USER, approved_key, L"Quillory");
    }
    // Task Manager's switch for the Run value: its first byte 2 on, 3 off,
    // then the time it was switched.
    static void task_manager_switch(BYTE first) {
        const BYTE data[12] = {first, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, approved_key, L"Quillory", REG_BINARY, data, sizeof data),
                  ERROR_SUCCESS);
    }
};

// Switched off in Task Manager, the Run value starts nothing: it reads as
// off, and switching on says why it stays off (the switch is the user's).
TEST_F(RunValue, TaskManagersSwitchDecides) {
    ASSERT_TRUE(set_enabled(true));
    task_manager_switch(3);
    EXPECT_FALSE(is_enabled());
    const auto again = set_enabled(true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "it's turned off in Task Manager > Startup apps; turn Quillory on there");
    EXPECT_TRUE(run_value()) << "the Run value is still written";

    task_manager_switch(2);
    EXPECT_TRUE(is_enabled());
    EXPECT_TRUE(set_enabled(true));
    ASSERT_TRUE(set_enabled(false));
    EXPECT_FALSE(is_enabled());
}

TEST_F(RunValue, SwitchOnWritesTheQuotedProgramWithMinimizedAndOffRemovesIt) {
    EXPECT_FALSE(is_enabled());
    ASSERT_TRUE(set_enabled(true));
    EXPECT_TRUE(is_enabled());
    const auto exe = process::current_exe();
    ASSERT_TRUE(exe);
    EXPECT_EQ(run_value(), L"\"" + exe->native() + L"\" --minimized");

    ASSERT_TRUE(set_enabled(false));
    EXPECT_FALSE(is_enabled());
    EXPECT_EQ(run_value(), std::nullopt);
    // Nothing to remove is no failure.
    EXPECT_TRUE(set_enabled(false));
}

TEST_F(RunValue, AValueOfAnyTypeOrDataCountsAsOn) {
    const DWORD number = 0;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, run_key, L"Quillory", REG_DWORD, &number, sizeof number),
              ERROR_SUCCESS);
    EXPECT_TRUE(is_enabled());
    ASSERT_TRUE(set_enabled(false));
    EXPECT_FALSE(is_enabled());
}

TEST(StartupTask, SwitchingOnEndsInTheseTexts) {
    struct Case {
        std::int32_t state;
        const char* error;  // nullptr: success
    };
    const Case cases[] = {
        {0, "Windows left it off (StartupTaskState(0))"},
        {1, "it's turned off in Task Manager > Startup apps; turn Quillory on there"},
        {2, nullptr},
        {3, "a policy on this PC turns it off"},
        {4, nullptr},
        {7, "Windows left it off (StartupTaskState(7))"},
    };
    for (const auto& c : cases) {
        const auto got = startup_task::enable_outcome(c.state);
        EXPECT_EQ(startup_task::counts_as_on(c.state), c.error == nullptr) << c.state;
        if (c.error) {
            ASSERT_FALSE(got) << c.state;
            EXPECT_EQ(got.error(), c.error);
        } else {
            EXPECT_TRUE(got) << c.state;
        }
    }
}

TEST(StartupTask, WithoutAPackageTheCallsFailWithTheSystemsText) {
    // This process has no package identity: the task can't be found.
    const auto state = startup_task::state();
    ASSERT_FALSE(state);
    EXPECT_FALSE(state.error().joined().empty());
    EXPECT_NE(state.error().joined(), "the startup task call panicked");
    EXPECT_FALSE(platform::started_by_startup_task());
}

}  // namespace
}  // namespace quillory::autostart
