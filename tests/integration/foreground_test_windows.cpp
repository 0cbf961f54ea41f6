// The foreground check's Windows primitives on this machine's own processes.

#include <windows.h>

#include <gtest/gtest.h>

#include "integration/foreground.hpp"
#include "quillory/core/process.hpp"

namespace quillory::foreground {
namespace {

TEST(WindowsElevation, OwnProcessHasAnAnswerAndUnknownProcessesAreErrors) {
    const auto own = process_elevation(GetCurrentProcessId());
    EXPECT_TRUE(own == ElevationState::Elevated || own == ElevationState::NotElevated);
    // Ids are multiples of 4: this one names no process.
    EXPECT_EQ(process_elevation(0xFFFFFFF1u), ElevationState::Error);
}

TEST(WindowsElevation, RealSystemNamesOurOwnExecutable) {
    const auto system = real_system();
    EXPECT_EQ(system.own_pid(), GetCurrentProcessId());
    EXPECT_EQ(system.open_process(system.own_pid()), OpenResult::Opened);
    EXPECT_EQ(system.open_process(0xFFFFFFF1u), OpenResult::Failed);
    const auto path = system.image_path(system.own_pid());
    ASSERT_TRUE(path);
    EXPECT_EQ(file_name_of(*path), process::current_exe()->filename().string());
    EXPECT_EQ(system.own_elevation(), process_elevation(GetCurrentProcessId()));
}

}  // namespace
}  // namespace quillory::foreground
