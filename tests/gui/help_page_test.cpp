// The Help and Licences pages under Xvfb: the topics and their open state,
// the version line, the way to the licences and back, and the viewer that
// lays out only the rows in sight, each text keeping its scroll position.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "gui/help_text.hpp"
#include "gui/licenses.hpp"
#include "gui/pages.hpp"
#include "harness.hpp"
#include "status_fixtures.hpp"

namespace quillory::test {
namespace {

using gui::ItemKind;
using gui::Page;

// The service's name differs from the config's, so the version line can only show "Drawing Desk"
// if it takes the name from the service status.
status::ServiceStatus service_status() {
    status::ServiceStatus s = listening();
    s.pc_name = "Drawing Desk";  // the settings say "Studio PC"
    s.port = 47111;
    return s;
}

// Keeps draw order; on a section item, selected stands for its open state, so open = false lists
// the closed topics.
std::vector<std::string> section_titles(const Harness& h, bool open) {
    std::vector<std::string> titles;
    for (const auto* section : h.all(ItemKind::Section)) {
        if (section->selected == open) titles.push_back(section->text);
    }
    return titles;
}

// The licence rows on screen, top to bottom.
std::vector<const gui::DrawnItem*> rows(const Harness& h) {
    std::vector<const gui::DrawnItem*> found;
    for (const auto* label : h.all(ItemKind::Label)) {
        // Licence rows are told apart from other labels by being monospace at size 12.
        if (label->family == gui::Family::Monospace && label->size == 12) found.push_back(label);
    }
    return found;
}

TEST_F(Window, HelpTopicsStartOpenAndStayAsTheUserLeavesThem) {
    ASSERT_NO_FATAL_FAILURE(open({.status = service_status(), .start = {.page = Page::Help}}));
    h->frame(2);
    const std::vector<std::string> titles{"The mobile device can't find or reach this PC",
                                          "Wi-Fi or USB?",
                                          "USB connection isn't working",
                                          "The pen moves but doesn't draw in an app",
                                          "Lag or jumpy lines",
                                          "Safety"};
    // All six topics are open on a first visit, in this order.
    EXPECT_EQ(section_titles(*h, true), titles);
    EXPECT_TRUE(h->shows("• Krita: Settings > Configure Krita > Tablet settings > choose Windows 8+ Pointer Input."));
    EXPECT_TRUE(h->find(ItemKind::Label, "Windows 8+ Pointer Input")->strong);
    EXPECT_TRUE(h->shows("• The mobile device shows which one it uses: Connected to <PC> over USB or over Wi-Fi."));
    const ImVec2 page{gui::pt(500), gui::pt(300)};
    // At both sizes the page is captured at its top and at its bottom, and each capture is checked
    // for readability.
    for (ImVec2 size : {initial_size, smallest_size}) {
        h->resize(size);
        for (const char* part : {"top", "bottom"}) {
            const std::string name = fmt::format("help-{}-{}x{}", part, size.x, size.y);
            h->screenshot(name);
            expect_readable(*h, name);
            // Twice: the page's height is known to the pixel once its end is in sight.
            h->scroll(page, {0, -100});
            h->scroll(page, {0, -100});
        }
        // One turn back up returns to the top before the next size.
        h->scroll(page, {0, 100});
    }
    h->resize(initial_size);
    // Scrolled down so the Safety header at the bottom is in sight to click.
    h->scroll(page, {0, -100});  // the last topic is at the bottom

    h->click(*h->find(ItemKind::Section, "Safety"));
    // Only the clicked topic closes, and its text is no longer drawn.
    EXPECT_EQ(section_titles(*h, false), std::vector<std::string>{"Safety"});
    EXPECT_FALSE(h->shows("lifts the pen within a quarter second"));
    h->click(*h->find(ItemKind::NavEntry, "Home"));
    // Leaving the page and coming back keeps Safety closed, so the open state outlives a visit to
    // another page.
    h->click(*h->find(ItemKind::NavEntry, "Help"));
    EXPECT_EQ(section_titles(*h, false), std::vector<std::string>{"Safety"});
    // Scrolled down again before the Safety header is clicked to reopen it.
    h->scroll(page, {0, -100});
    h->click(*h->find(ItemKind::Section, "Safety"));
    EXPECT_TRUE(h->shows("• If the connection drops mid-stroke, Quillory lifts the pen within a quarter second."));
}

TEST_F(Window, HelpShowsTheServicesNameAndPortAndLeadsToTheLicences) {
    ASSERT_NO_FATAL_FAILURE(open({.status = service_status(), .start = {.page = Page::Help}}));
    h->scroll({gui::pt(500), gui::pt(300)}, {0, -100});
    // The version, the service's name and its port, joined by middle dots.
    const auto* version = h->find(ItemKind::Label, "Quillory 0.1.4 · Drawing Desk · port 47111");
    ASSERT_NE(version, nullptr) << h->text();
    EXPECT_EQ(version->size, 12.5f);

    const struct {
        const char* button;
        bool notices;
        const char* first_line;
    } cases[] = {
        {"Licence agreement", false, "Quillory PC companion - End-User Licence Agreement"},
        {"Open-source licences", true, "Quillory open-source licences"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Each return to Help starts the loop again, so the page is scrolled down before each
        // button.
        h->scroll({gui::pt(500), gui::pt(300)}, {0, -100});  // the buttons are at the bottom
        h->click(*h->find(ItemKind::Button, c.button));
        EXPECT_EQ(h->app().page, Page::Licences);
        // licence_tab is true for the open-source notices and false for the agreement.
        EXPECT_EQ(h->app().licence_tab, c.notices);
        h->frame(2);
        // The Licences page keeps Help selected in the navigation, and the tab for the pressed
        // button is the selected one.
        EXPECT_TRUE(h->find(ItemKind::NavEntry, "Help")->selected);
        EXPECT_TRUE(h->find(ItemKind::Tab, c.button)->selected);
        EXPECT_FALSE(h->find(ItemKind::Tab, c.notices ? "Licence agreement" : "Open-source licences")->selected);
        ASSERT_FALSE(rows(*h).empty());
        EXPECT_EQ(rows(*h)[0]->text, c.first_line);
        // "< Help" leads back; one more frame is drawn before the page is checked.
        h->click(*h->find(ItemKind::Button, "< Help"));
        h->frame();
        EXPECT_EQ(h->app().page, Page::Help);
    }
}

TEST_F(Window, LicencesLayOutOnlyTheRowsInSight) {
    ASSERT_NO_FATAL_FAILURE(open({.start = {.page = Page::Licences}}));
    h->screenshot("licences-notices");
    EXPECT_TRUE(h->app().licence_tab);  // a start on this page shows the notices
    EXPECT_TRUE(h->find(ItemKind::Tab, "Open-source licences")->selected);
    EXPECT_TRUE(h->find(ItemKind::NavEntry, "Help")->selected);
    const auto shown = rows(*h);
    const auto lines = pages::licence_lines(licenses::notices());
    // The notices run past a thousand lines, yet only 10 to 80 rows are drawn: the viewer lays out
    // the lines in sight, not all of them.
    ASSERT_GT(lines.size(), 1000u);
    ASSERT_GT(shown.size(), 10u);
    EXPECT_LT(shown.size(), 80u);  // a window's worth, not thousands
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // From the top, the rows on screen are the first lines in order, each starting where the
        // previous one ends.
        EXPECT_EQ(shown[i]->text, lines[i]);
        if (i > 0) {
            EXPECT_NEAR(shown[i]->min.y, shown[i - 1]->max.y, 0.01f);  // rows touch
        }
    }
    h->resize(smallest_size);
    h->screenshot("licences-notices-smallest");
}

TEST_F(Window, EachLicenceTextKeepsItsScrollPositionAndItsEnd) {
    ASSERT_NO_FATAL_FAILURE(open({.start = {.page = Page::Licences}}));
    h->frame(2);
    // The centre of the fourth row gives a point over the viewer for the wheel.
    const ImVec2 inside = rows(*h).at(3)->centre();
    h->scroll(inside, {0, -40});
    const std::string notices_top = rows(*h).at(0)->text;
    // After forty notches down, the top row is no longer the first line.
    ASSERT_NE(notices_top, pages::licence_lines(licenses::notices())[0]);

    h->click(*h->find(ItemKind::Tab, "Licence agreement"));
    EXPECT_FALSE(h->app().licence_tab);
    // The agreement opens at its own first line, not at the notices' scroll position.
    EXPECT_EQ(rows(*h).at(0)->text, pages::licence_lines(licenses::agreement())[0]);
    // The agreement's last row is its last line; nothing follows the final line feed.
    h->scroll(inside, {0, -1000});
    const auto agreement = pages::licence_lines(licenses::agreement());
    ASSERT_FALSE(agreement.back().empty());
    // Scrolled to its end, the last row drawn is the agreement's last line, which is not empty; no
    // empty row follows the final line feed.
    EXPECT_EQ(rows(*h).back()->text, agreement.back());
    h->screenshot("licences-agreement-end");

    h->click(*h->find(ItemKind::Tab, "Open-source licences"));
    // Back on the notices, the top row is the one left there before.
    EXPECT_EQ(rows(*h).at(0)->text, notices_top);
}

// The longest line is reached by scrolling sideways, never wrapped.
TEST_F(Window, LongestNoticesLineIsReachedSideways) {
    ASSERT_NO_FATAL_FAILURE(open({.start = {.page = Page::Licences}}));
    h->frame(2);
    const auto lines = pages::licence_lines(licenses::notices());
    // Takes the first line of greatest length; it must exceed 300 characters to be wider than the
    // window.
    const auto longest = std::max_element(lines.begin(), lines.end(),
                                          [](auto a, auto b) { return a.size() < b.size(); });
    ASSERT_GT(longest->size(), 300u);
    const auto index = static_cast<std::size_t>(longest - lines.begin());

    // Scroll its row into sight: measure how far a notch goes, then jump.
    const ImVec2 inside = rows(*h).at(3)->centre();
    auto top_line = [&]() -> std::ptrdiff_t {
        const auto shown = rows(*h);
        for (std::size_t k = 0; k < shown.size(); ++k) {
            // A line that occurs once tells where we are.
            if (std::count(lines.begin(), lines.end(), shown[k]->text) != 1) continue;
            const auto at = std::find(lines.begin(), lines.end(), shown[k]->text) - lines.begin();
            return at - static_cast<std::ptrdiff_t>(k);
        }
        return -1;
    };
    const std::ptrdiff_t start = top_line();
    h->scroll(inside, {0, -10});
    // The number of lines that ten notches move; the test needs it to be positive.
    const std::ptrdiff_t moved_by = top_line() - start;
    ASSERT_GT(moved_by, 0);
    const gui::DrawnItem* row = nullptr;
    for (int attempt = 0; attempt < 6 && !row; ++attempt) {
        // Aims to put the longest line five rows below the top. With index 1200, the top at 0 and
        // 30 lines per ten notches, that is (1200 - 5 - 0) × 10 / 30, about 398 notches down.
        // There are up to six tries, each measured from the new top line.
        const auto notches = static_cast<float>(static_cast<std::ptrdiff_t>(index) - 5 - top_line()) * 10 / moved_by;
        h->scroll(inside, {0, -notches});
        for (const auto* r : rows(*h)) {
            if (r->text == *longest) row = r;
        }
    }
    ASSERT_NE(row, nullptr);
    const float window_right = h->toolkit().size().x;
    // Its right end lies past the window and its height equals the top row's, so the line was not
    // wrapped.
    EXPECT_GT(row->max.x, window_right);  // one line, far wider than the window
    EXPECT_EQ(row->max.y - row->min.y, rows(*h).at(0)->max.y - rows(*h).at(0)->min.y);

    // Negative x scrolls toward the line's end, and two turns of 10000 notches reach it.
    h->scroll(inside, {-10000, 0});
    h->scroll(inside, {-10000, 0});
    const gui::DrawnItem* moved = nullptr;
    for (const auto* r : rows(*h)) {
        if (r->text == *longest) moved = r;
    }
    ASSERT_NE(moved, nullptr);
    // Its end is now in sight, within 60 points of the window's right edge.
    EXPECT_LE(moved->max.x, window_right);  // its end in sight
    EXPECT_GT(moved->max.x, window_right - gui::pt(60));
    h->screenshot("licences-scrolled-right");
}

}  // namespace
}  // namespace quillory::test
