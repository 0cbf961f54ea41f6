// The window and the second start, as both systems build them: the
// listener for a second start's signal lives and ends with the window.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "harness.hpp"
#include "storage/instance.hpp"

namespace quillory::test {
namespace {

// The listener for second starts belongs to the window: closing the window
// ends it (and its wait for the signals), though main still holds the guard
// until its own end.
TEST_F(Window, ClosingTheWindowEndsTheSecondStartListener) {
    TempDir config;
    auto acquired = instance::acquire(config.path(), instance::Mode::Window, std::nullopt);
    auto* guard = std::get_if<instance::InstanceGuard>(&acquired);
    ASSERT_NE(guard, nullptr);
    ASSERT_NO_FATAL_FAILURE(open({.guard = guard}));
    h->frame();
    const std::string key = instance::instance_key(config.path());
    std::vector<std::string> warnings;
    EXPECT_TRUE(instance::signal_running(key, instance::Signal::Show, warnings)) << "the window listens";

    h.reset();
    EXPECT_TRUE(guard->holds_mutex());
    EXPECT_FALSE(instance::signal_running(key, instance::Signal::Show, warnings)) << "nobody listens any more";
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

}  // namespace
}  // namespace quillory::test
