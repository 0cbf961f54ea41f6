// The light or dark choice from the desktop: a stand-in XDG desktop portal
// on a private session bus answers the appearance's color-scheme.

#include <gtest/gtest.h>

#include "gui/system_theme.hpp"
#include "session_bus.hpp"

namespace quillory::test {
namespace {

using gui::Theme;

TEST(SystemTheme, FollowsThePortalsColorScheme) {
    struct Case {
        const char* name;
        FakePortal::Options portal;
        Theme expected;
    };
    // Scheme 1 gives Dark and 2 gives Light; 0 and any value outside these fall back to Dark, as
    // does every case without a usable answer.
    const Case cases[] = {
        {"prefers dark", {.color_scheme = 1}, Theme::Dark},
        {"prefers light", {.color_scheme = 2}, Theme::Light},
        {"no preference", {.color_scheme = 0}, Theme::Dark},
        {"an unknown value", {.color_scheme = 7}, Theme::Dark},
        {"an older portal (Read only)", {.color_scheme = 2, .only_read = true}, Theme::Light},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own bus and portal, so a portal from an earlier case can't answer
        // this one.
        SessionBus bus;
        ASSERT_TRUE(bus.started()) << bus.error();
        auto portal = FakePortal::start(c.portal);
        ASSERT_TRUE(portal) << portal.error().joined();
        EXPECT_EQ(gui::system_theme(), c.expected);
    }
}

TEST(SystemTheme, DarkWithoutAPortalOrABus) {
    {
        // A bus with no portal on it still yields Dark.
        SessionBus bus;
        ASSERT_TRUE(bus.started()) << bus.error();
        EXPECT_EQ(gui::system_theme(), Theme::Dark);
    }
    // Points the session bus address at a socket path that doesn't exist, so no bus can be reached
    // at all.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillory-test/bus");
    EXPECT_EQ(gui::system_theme(), Theme::Dark);
}

}  // namespace
}  // namespace quillory::test
