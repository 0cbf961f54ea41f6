// The window under Xvfb: the side panel, the status line and dot in every
// state, the page dispatcher, the text widgets, the card, the QR image read
// back by zbarimg, the tray icon's and the second start's effects, and the
// loop's wake-ups. Screenshots land in the build folder's gui-screenshots.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "gui/icon.hpp"
#include "gui/pages.hpp"
#include "gui/qr_texture.hpp"
#include "gui/status_line.hpp"
#include "gui/widgets.hpp"
#include "harness.hpp"
#include "log_capture.hpp"
#include "quillory/core/utf8.hpp"
#include "session_bus.hpp"
#include "status_fixtures.hpp"
#include "storage/instance.hpp"

namespace quillory::test {
namespace {

using gui::ItemKind;
using gui::Page;
namespace colours = gui::colours;

// The statuses a user meets, from start-up to trouble.
struct Fixture {
    // Used in SCOPED_TRACE and in screenshot names.
    const char* name;
    status::ServiceStatus status;
    // The dot colour and text expected for this status.
    gui::StatusLine line;
};

// Builds each status from a base with a PC name and port. The expected lines show which state
// wins: a listen error gives red "Not running" even with a session, and a session gives green with
// its transport even while a pairing is open. Otherwise an open pairing gives amber, listening
// alone gives grey waiting, and nothing at all gives grey starting. Index 1 is the waiting status
// and index 2 the pairing one; later tests pick them by index.
std::vector<Fixture> fixtures() {
    // change is a generic callable, so each row's lambda can take auto& and edit the status in
    // place.
    auto make = [](auto change) {
        status::ServiceStatus s;
        s.pc_name = "Studio PC";
        s.port = 47100;
        change(s);
        return s;
    };
    return {
        {"starting", make([](auto&) {}), {colours::grey, "Starting…"}},
        {"waiting", make([](auto& s) { s.listening = true; }), {colours::grey, "Waiting for a device"}},
        {"pairing", make([](auto& s) { s.listening = true; s.pairing = pairing_info(); }), {colours::amber, "Pairing…"}},
        {"wifi", make([](auto& s) { s.listening = true; s.session = session(engine::Transport::Wifi); }),
         {colours::green, "Connected (Wi-Fi)"}},
        {"usb",
         make([](auto& s) {
             s.listening = true;
             s.pairing = pairing_info();
             s.session = session(engine::Transport::Usb);
         }),
         {colours::green, "Connected (USB)"}},
        {"not-running",
         make([](auto& s) {
             s.listen_error = "Can't listen on port 47100: Address in use. Is Quillory already running?";
             s.session = session(engine::Transport::Wifi);
         }),
         {colours::red, "Not running"}},
    };
}

// True when the command holds the OpenPairing alternative.
bool is_open_pairing(const service::ServiceCommand& c) {
    return std::holds_alternative<service::ServiceCommand::OpenPairing>(c.value);
}

// ---------------------------------------------------------------- side panel

TEST_F(Window, StatusDotAndLineFollowTheStatus) {
    ASSERT_NO_FATAL_FAILURE(open());
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        h->set_status(f.status);
        const Screenshot shot = h->screenshot(std::string("status-") + f.name);
        // Exactly one dot is drawn in every state.
        const auto dots = h->all(ItemKind::Dot);
        ASSERT_EQ(dots.size(), 1u);
        EXPECT_EQ(dots[0]->colour, f.line.colour);
        // The painted dot, at its centre.
        EXPECT_EQ(shot.at(dots[0]->centre().x, dots[0]->centre().y), f.line.colour);
        // The small label right of the dot, on its line.
        const auto* text = h->find(ItemKind::Label, f.line.text);
        ASSERT_NE(text, nullptr);
        // The status text uses the small 12.5 size and starts right of the dot.
        EXPECT_EQ(text->size, 12.5f);
        EXPECT_GT(text->min.x, dots[0]->max.x);
        // The text is centred vertically on the dot within two points.
        EXPECT_NEAR(text->centre().y, dots[0]->centre().y, gui::pt(2));
    }
}

TEST_F(Window, SidePanelListsThePagesAndHighlightsTheCurrentOne) {
    // Two frames let the layout settle before items are measured.
    ASSERT_NO_FATAL_FAILURE(open());
    h->frame(2);
    const auto* title = h->find(ItemKind::Label, "Quillory");
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->strong);
    EXPECT_EQ(title->size, 24);

    // The six entries must appear in this order, each 170 × 32 points at text size 16, with only
    // Home selected at start.
    const auto entries = h->all(ItemKind::NavEntry);
    std::vector<std::string> labels;
    for (const auto* entry : entries) labels.push_back(entry->text);
    EXPECT_EQ(labels, (std::vector<std::string>{"Home", "Pair a device", "Devices", "USB connectivity", "Settings",
                                                "Help"}));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_FLOAT_EQ(entries[i]->max.x - entries[i]->min.x, gui::pt(170));
        EXPECT_FLOAT_EQ(entries[i]->max.y - entries[i]->min.y, gui::pt(32));
        EXPECT_EQ(entries[i]->size, 16);
        EXPECT_EQ(entries[i]->selected, i == 0) << entries[i]->text;
        if (i > 0) {
            // Strict: each entry starts below the previous one's bottom, so the entries neither
            // overlap nor touch.
            EXPECT_GT(entries[i]->min.y, entries[i - 1]->max.y);
        }
    }
}

// The side panel is drawn before the page, so a click shows the new page in
// the same frame; Licences keeps Help highlighted.
TEST_F(Window, ClickingAnEntryShowsItsPageUnderItsHeading) {
    ASSERT_NO_FATAL_FAILURE(open());
    h->frame(2);
    const struct {
        const char* entry;
        Page page;
        const char* heading;
    } cases[] = {
        {"Pair a device", Page::Pair, "Pair a device"}, {"Devices", Page::Devices, "Devices"},
        {"USB connectivity", Page::Usb, "USB connectivity"}, {"Settings", Page::Settings, "Settings"},
        {"Help", Page::Help, "Help"}, {"Home", Page::Home, "Home"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto* entry = h->find(ItemKind::NavEntry, c.entry);
        ASSERT_NE(entry, nullptr);
        h->click(*entry);
        // The page changes within the click's own frame, because the side panel is handled before
        // the page.
        EXPECT_EQ(h->app().page, c.page);
        const auto* heading = h->find(ItemKind::Label, c.heading);
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->size, 22);
        // The heading is size 22 in the normal text colour and isn't strong.
        EXPECT_FALSE(heading->strong);  // the heading style alone
        EXPECT_EQ(heading->colour, gui::text_colour());
        // 190 points is the side panel's extent, so a heading past it is in the central panel.
        EXPECT_GT(heading->min.x, gui::pt(190));  // in the central panel
        // The side panel had already been drawn when the click landed, so the entry's highlight
        // shows one frame later.
        h->frame();
        EXPECT_TRUE(h->find(ItemKind::NavEntry, c.entry)->selected);
    }

    // Licences has no entry of its own. Setting the page directly checks that Help stays
    // highlighted, and that clicking Home leaves Licences.
    h->app().page = Page::Licences;
    h->frame(2);
    EXPECT_TRUE(h->find(ItemKind::NavEntry, "Help")->selected);
    h->click(*h->find(ItemKind::NavEntry, "Home"));
    EXPECT_EQ(h->app().page, Page::Home);
}

TEST_F(Window, EveryPageAtTheInitialAndTheSmallestSize) {
    // The waiting status is used for every page, at the initial size and then at the smallest.
    ASSERT_NO_FATAL_FAILURE(open({.status = fixtures()[1].status}));
    for (ImVec2 size : {initial_size, smallest_size}) {
        h->resize(size);
        for (Page page : {Page::Home, Page::Pair, Page::Devices, Page::Usb, Page::Settings, Page::Help,
                          Page::Licences}) {
            h->app().page = page;
            const std::string name = fmt::format("page-{}-{}x{}", gui::page_name(page), size.x, size.y);
            const Screenshot shot = h->screenshot(name);
            // The screenshot must be as wide as the window in pixels, so nothing widened the
            // viewport.
            EXPECT_EQ(shot.image.width, static_cast<std::uint32_t>(gui::pt(size.x))) << name;
            // The licence viewer's monospace rows may run past the right edge, so only
            // non-monospace items are held to the window width. Only items within the 190-point
            // side panel are held to the window height.
            if (page == Page::Licences) {
                // The licence viewer's rows scroll sideways and down; the
                // side panel has to fit.
                for (const auto& item : h->drawn()) {
                    if (item.family != gui::Family::Monospace) {
                        EXPECT_LE(item.max.x, gui::pt(size.x)) << name << ": " << item.text;
                    }
                    if (item.max.x <= gui::pt(190)) {
                        EXPECT_LE(item.max.y, gui::pt(size.y)) << name << ": " << item.text;
                    }
                }
            } else {
                // Nothing drawn outside the window; a page taller than the
                // window scrolls, and its end comes into view.
                EXPECT_EQ(h->look_at_page(name), std::vector<std::string>{});
                expect_readable(*h, name);
            }
        }
    }
}

// A page taller than the window can be scrolled, and says so with its bar.
TEST_F(Window, APageTallerThanTheWindowShowsItsScrollBar) {
    ASSERT_NO_FATAL_FAILURE(open({.status = fixtures()[1].status, .size = smallest_size}));
    // The scrollbar grab colour is taken from the ImGui style and rounded from 0–1 floats to
    // bytes, so it can be compared exactly with screenshot pixels.
    const ImVec4 grab = ImGui::GetStyle().Colors[ImGuiCol_ScrollbarGrab];
    const gui::Rgb bar{static_cast<std::uint8_t>(std::lround(grab.x * 255)),
                       static_cast<std::uint8_t>(std::lround(grab.y * 255)),
                       static_cast<std::uint8_t>(std::lround(grab.z * 255))};
    auto shows_bar = [&](const Screenshot& shot) {
        // Samples one column half a scrollbar width in from the right edge and tries every pixel
        // row; a single matching pixel counts as the bar.
        const float x = gui::pt(smallest_size.x) - ImGui::GetStyle().ScrollbarSize / 2;  // at the edge
        for (float y = 0; y < gui::pt(smallest_size.y); y += 1) {
            if (shot.at(x, y) == bar) return true;
        }
        return false;
    };
    h->app().page = Page::Home;  // the first-run card, the overview and the store code
    EXPECT_TRUE(shows_bar(h->screenshot("scroll-bar-home")));
    h->app().page = Page::Devices;  // two lines
    EXPECT_FALSE(shows_bar(h->screenshot("scroll-bar-devices")));
}

// ---------------------------------------------------------------- start options and logic

TEST_F(Window, WithoutANotificationAreaTheWindowShowsAndClosingEndsIt) {
    // A private session bus without a watcher, so the tray icon can't be created.
    SessionBus bus;  // a session bus without a StatusNotifierWatcher
    ASSERT_TRUE(bus.started()) << bus.error();
    LogCapture log("warn");
    // A minimised start without an icon would leave no way to reach the window, so it is shown
    // anyway. Each reason is logged exactly once, which the counts below check.
    ASSERT_NO_FATAL_FAILURE(open({.start = {.minimized = true}}));
    EXPECT_FALSE(h->app().tray_state);
    EXPECT_TRUE(h->visible());  // minimised without an icon would be unreachable
    EXPECT_EQ(log.count("no tray icon: "), 1u);
    EXPECT_EQ(log.count("no tray icon: no StatusNotifierWatcher on the session bus (the desktop shows no notification "
                        "area)"),
              1u);
    EXPECT_EQ(log.count("starting minimised needs the tray icon; showing the window"), 1u);

    h->frame();
    h->context().send(gui::ViewportCommand::Close);  // as the close button does
    // frame returns whether the program is still running: true for the pass in which the close is
    // taken up, false for the one after. Without a tray, this ends with quitting set.
    EXPECT_TRUE(h->frame());  // the command is carried out after this pass's logic
    EXPECT_FALSE(h->frame());
    EXPECT_TRUE(h->app().quitting);
}

TEST_F(Window, PairStartOpensPairingAndShowsThePairPage) {
    // A pair start outranks the requested start page: the page becomes Pair, and OpenPairing is
    // the only command sent.
    ASSERT_NO_FATAL_FAILURE(open({.start = {.pair = true, .page = Page::Settings}}));
    const auto sent = h->commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(is_open_pairing(sent[0]));
    EXPECT_EQ(h->app().page, Page::Pair);
}

TEST_F(Window, StartPageFromTheCommandLine) {
    ASSERT_NO_FATAL_FAILURE(open({.start = {.page = Page::Usb}}));
    h->frame(2);
    EXPECT_EQ(h->app().page, Page::Usb);
    EXPECT_TRUE(h->find(ItemKind::NavEntry, "USB connectivity")->selected);
    // A start page alone sends no command to the service.
    EXPECT_TRUE(h->commands().empty());
}

// Fixture whose harness gets a recording tray; the shared record collects the created icon, its
// tooltips and its images for the tests to read.
class WindowWithTray : public Window {
protected:
    void open_with_tray(Harness::Options options = {}) {
        options.tray = recording_tray(tray);
        open(std::move(options));
    }
    // Shared with the recording tray, so the test reads what the harness's tray wrote.
    std::shared_ptr<TrayRecord> tray = std::make_shared<TrayRecord>();
};

TEST_F(WindowWithTray, IconIsMadeGreyWithTooltipAndMenu) {
    ASSERT_NO_FATAL_FAILURE(open_with_tray());
    ASSERT_TRUE(tray->created);
    EXPECT_EQ(tray->created->tooltip, "Quillory");
    // The first icon is built in grey, the colour of the starting state.
    EXPECT_EQ(tray->created->image.bytes(), icon::notification_icon(colours::grey)->bytes());
    std::vector<std::string> menu;
    // Menu entries with id 0 are separators, written as "---" so the whole menu compares as one
    // list.
    for (const auto& entry : tray->created->menu) menu.push_back(entry.id == 0 ? "---" : entry.label);
    EXPECT_EQ(menu, (std::vector<std::string>{"Open Quillory", "Pair a device…", "---", "Quit"}));
}

TEST_F(WindowWithTray, TooltipAndImageFollowTheStatusLineOnlyWhenItChanges) {
    ASSERT_NO_FATAL_FAILURE(open_with_tray());
    h->frame();
    // The first frame sets exactly one tooltip. Three more frames with the same status add none,
    // because the tray is touched only when the line changes.
    ASSERT_EQ(tray->tooltips, (std::vector<std::string>{"Quillory: Starting…"}));
    h->frame(3);
    EXPECT_EQ(tray->tooltips.size(), 1u);  // unchanged text: nothing touched

    for (const Fixture& f : fixtures()) {
        // "Starting…" is already the current line, so it would add no tooltip; each other fixture
        // must push its prefixed line and an icon in its colour.
        if (f.line.text == "Starting…") continue;
        SCOPED_TRACE(f.name);
        h->set_status(f.status);
        h->frame();
        EXPECT_EQ(tray->tooltips.back(), "Quillory: " + f.line.text);
        EXPECT_EQ(tray->images.back(), icon::notification_icon(f.line.colour)->bytes());
    }
    // A hidden window still follows the status.
    h->context().send(gui::ViewportCommand::Hide);
    h->frame();
    ASSERT_FALSE(h->visible());
    h->set_status(fixtures()[1].status);
    h->frame();
    EXPECT_EQ(tray->tooltips.back(), "Quillory: Waiting for a device");
}

TEST_F(WindowWithTray, ClosingHidesUntilOpenAndQuitEnds) {
    ASSERT_NO_FATAL_FAILURE(open_with_tray());
    h->frame();
    // With a tray, Close hides the window and the program keeps running.
    h->context().send(gui::ViewportCommand::Close);
    h->frame(2);
    EXPECT_TRUE(h->running());
    EXPECT_FALSE(h->visible());
    EXPECT_FALSE(h->app().quitting);

    // A right click only opens the menu (the notification area's job).
    tray->created->handlers.on_icon_event({tray::MouseButton::Right, tray::MouseAction::Up});
    // A left press alone doesn't show the window; the release after it does.
    tray->created->handlers.on_icon_event({tray::MouseButton::Left, tray::MouseAction::Down});
    h->frame(2);
    EXPECT_FALSE(h->visible());
    tray->created->handlers.on_icon_event({tray::MouseButton::Left, tray::MouseAction::Up});
    h->frame(2);
    EXPECT_TRUE(h->visible());

    h->context().send(gui::ViewportCommand::Close);
    h->frame(2);
    ASSERT_FALSE(h->visible());
    // The open menu item brings the hidden window back.
    tray->created->handlers.on_menu_event(tray::open_item);
    h->frame(2);
    EXPECT_TRUE(h->visible());

    // An unknown menu id is ignored; quit then ends the loop within three frames, with quitting
    // set.
    tray->created->handlers.on_menu_event(99);  // no such entry
    tray->created->handlers.on_menu_event(tray::quit_item);
    h->frame(3);
    EXPECT_FALSE(h->running());
    EXPECT_TRUE(h->app().quitting);
}

TEST_F(WindowWithTray, PairAndQuitInOneFrameRequestPairingThenEnd) {
    ASSERT_NO_FATAL_FAILURE(open_with_tray());
    h->frame();
    // Pair and quit arrive before the same frame; the pairing request still goes out, exactly
    // once, before the loop ends.
    tray->created->handlers.on_menu_event(tray::pair_item);
    tray->created->handlers.on_menu_event(tray::quit_item);
    h->frame(3);
    EXPECT_FALSE(h->running());
    const auto sent = h->commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(is_open_pairing(sent[0]));
}

TEST_F(WindowWithTray, MinimisedStartStaysHiddenUntilAskedFor) {
    ASSERT_NO_FATAL_FAILURE(open_with_tray({.start = {.minimized = true}}));
    h->frame(2);
    EXPECT_FALSE(h->visible());
    // A left double click on the icon shows the window after a minimised start.
    tray->created->handlers.on_icon_event({tray::MouseButton::Left, tray::MouseAction::DoubleClick});
    h->frame(2);
    EXPECT_TRUE(h->visible());
}

// An icon that never comes (a taskbar that never started) must not leave
// a minimised start out of sight: the window shows, and closing it ends
// the program as it does without a notification area.
TEST_F(WindowWithTray, MinimisedStartShowsTheWindowWhenTheIconGivesUp) {
    LogCapture log("warn");
    ASSERT_NO_FATAL_FAILURE(open_with_tray({.start = {.minimized = true}}));
    h->frame(2);
    ASSERT_FALSE(h->visible());
    // on_gone shows the window, keeps tray_state with shown false, and logs the given reason once.
    tray->created->handlers.on_gone("the notification area didn't take it within a minute");
    h->frame(2);
    EXPECT_TRUE(h->visible());
    ASSERT_TRUE(h->app().tray_state);  // kept: the taskbar may still come
    EXPECT_FALSE(h->app().tray_state->shown);
    EXPECT_EQ(log.count("the tray icon is gone (the notification area didn't take it within a minute); closing the window ends Quillory"), 1u);

    // With the icon gone, Close ends the program, as it does without a tray.
    h->context().send(gui::ViewportCommand::Close);
    h->frame(3);
    EXPECT_FALSE(h->running());
    EXPECT_TRUE(h->app().quitting);
}

// The taskbar comes after the icon gave up on it: the window stays as it
// is, and from then on closing it hides it into the icon, whose menu works.
TEST_F(WindowWithTray, AnIconThatComesAfterGivingUpIsUsedAgain) {
    ASSERT_NO_FATAL_FAILURE(open_with_tray({.start = {.minimized = true}}));
    h->frame(2);
    tray->created->handlers.on_gone("the notification area didn't take it within a minute");
    h->frame(2);
    ASSERT_TRUE(h->visible());
    // on_back leaves the visible window as it is but marks the icon shown, so Close hides again
    // and the menu works.
    tray->created->handlers.on_back();
    h->frame(2);
    EXPECT_TRUE(h->visible());
    EXPECT_TRUE(h->app().tray_state->shown);

    h->context().send(gui::ViewportCommand::Close);
    h->frame(3);
    EXPECT_TRUE(h->running());
    EXPECT_FALSE(h->visible());
    tray->created->handlers.on_menu_event(tray::open_item);
    h->frame(2);
    EXPECT_TRUE(h->visible());
    tray->created->handlers.on_menu_event(tray::quit_item);
    h->frame(3);
    EXPECT_FALSE(h->running());
}

// A real second start: the guard's socket, written to by signal_running.
TEST_F(WindowWithTray, SecondStartWithPairShowsThePairPageAndOpensPairing) {
    TempDir config;
    // Takes the single-instance guard for a temporary config folder in window mode. Before the
    // harness it holds the events; afterwards the window's listener has taken them while the mutex
    // stays with the guard.
    auto acquired = instance::acquire(config.path(), instance::Mode::Window, std::nullopt);
    auto* guard = std::get_if<instance::InstanceGuard>(&acquired);
    ASSERT_NE(guard, nullptr);
    ASSERT_TRUE(guard->holds_events());
    ASSERT_NO_FATAL_FAILURE(open_with_tray({.start = {.minimized = true}, .guard = guard}));
    EXPECT_FALSE(guard->holds_events());  // the listener took them
    EXPECT_TRUE(guard->holds_mutex());
    h->frame();
    ASSERT_FALSE(h->visible());

    std::vector<std::string> warnings;
    // signal_running sends Pair to the instance keyed by the config path, as a second start does.
    // warnings collects problems that don't stop the signal, and none are expected.
    ASSERT_TRUE(instance::signal_running(instance::instance_key(config.path()), instance::Signal::Pair, warnings));
    EXPECT_TRUE(warnings.empty());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // wait blocks until something wakes the loop, and the frame after it handles the signal; the
    // 10-second deadline bounds the loop if the signal never arrives.
    while (h->app().page != Page::Pair && std::chrono::steady_clock::now() < deadline) {
        h->toolkit().wait();
        h->frame();
    }
    EXPECT_EQ(h->app().page, Page::Pair);
    h->frame(2);
    // The signal also shows the minimised window, and exactly one OpenPairing is sent.
    EXPECT_TRUE(h->visible());
    const auto sent = h->commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(is_open_pairing(sent[0]));
    guard->release();
}

TEST_F(Window, StatusChangesWakeTheWindowAndPairingRepaintsEverySecond) {
    ASSERT_NO_FATAL_FAILURE(open());
    h->frame();
    // After a frame nothing is pending; changing the shared status from outside the loop sets the
    // waker's pending flag.
    EXPECT_FALSE(h->context().waker()->pending());
    h->status().update([](status::ServiceStatus& s) { s.listening = true; });
    EXPECT_TRUE(h->context().waker()->pending());

    // While a pairing window is open, the context schedules a repaint no later than one second
    // after the frame ended, which keeps the countdown moving.
    h->set_status(fixtures()[2].status);  // a pairing window is open
    h->frame();
    // At most a second from the end of the frame, however long drawing took.
    const auto drawn = std::chrono::steady_clock::now();
    ASSERT_TRUE(h->context().repaint_due());
    EXPECT_LE(*h->context().repaint_due(), drawn + std::chrono::seconds(1));

    // Once the pairing closes and the last scheduled time has passed, two frames leave no repaint
    // due.
    h->set_status(fixtures()[1].status);  // closed
    const auto due = *h->context().repaint_due();
    std::this_thread::sleep_until(due + std::chrono::milliseconds(5));
    h->frame(2);
    EXPECT_FALSE(h->context().repaint_due());
}

// ---------------------------------------------------------------- the loop

TEST_F(Window, WaitSleepsUntilAnotherThreadAsksForARepaint) {
    ASSERT_NO_FATAL_FAILURE(open());
    h->frame(4);
    std::atomic<bool> asked{false};
    // The thread captures its own copy of the waker's shared pointer and sets asked before the
    // request, so the loop below ends only after a real wake-up.
    std::thread other([&, waker = h->context().waker()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        asked = true;
        waker->request_repaint();
    });
    // Without the request the loop would sleep for good (and the test time out).
    while (!asked) h->toolkit().wait();
    // Waking doesn't clear the request: it is still pending after wait returns.
    EXPECT_TRUE(h->context().waker()->pending());
    other.join();
}

TEST(WindowEnd, RepaintRequestsAfterTheWindowHasGoneAreDropped) {
    LogCapture log("warn");
    std::shared_ptr<gui::Waker> waker;
    {
        // The harness opened in this block is destroyed at its end, while a copy of its waker
        // lives on.
        auto opened = Harness::open({});
        ASSERT_TRUE(opened) << opened.error().joined();
        waker = (*opened)->context().waker();
        (*opened)->frame();
    }
    waker->request_repaint();  // a service thread after the window closed
    // Success means no log line mentions glfw after the late request.
    EXPECT_EQ(log.count("glfw"), 0u) << log.text();
}

// ---------------------------------------------------------------- adb choice

TEST_F(Window, AdbChoiceOutcomesBecomeTheNotice) {
    ASSERT_NO_FATAL_FAILURE(open());
    // Turns the notice variant into a short string: "ok: ", "error: " or "none".
    auto notice_text = [&]() -> std::string {
        const auto& v = h->app().adb_notice.value;
        if (auto* s = std::get_if<gui::AdbNotice::Success>(&v)) return "ok: " + s->text;
        if (auto* f = std::get_if<gui::AdbNotice::Failure>(&v)) return "error: " + f->text;
        return "none";
    };
    // A chooser thread sends at most one message and ends.
    auto choose = [&](std::optional<gui::AdbChoice> message) {
        {
            // The sender goes out of scope before the frame, so the channel has ended when the app
            // reads it: with a message, the app gets that one; without one, it sees only the end.
            auto [sender, receiver] = make_channel<gui::AdbChoice>();
            h->app().adb_choice.emplace(std::move(receiver));
            if (message) sender.send(std::move(*message));
        }
        h->frame();
    };

    h->frame();
    EXPECT_EQ(notice_text(), "none");  // no search: nothing touched

    // A failure notice puts its own prefix before the chooser's message, and adb_choice is emptied
    // once the message has been read.
    choose(gui::AdbChoice{gui::AdbChoice::Failed{"/opt/adb: it doesn't answer like adb"}});
    EXPECT_FALSE(h->app().adb_choice);
    EXPECT_EQ(notice_text(), "error: Couldn't use that adb: /opt/adb: it doesn't answer like adb");
    // Cancelling clears the previous failure notice.
    choose(gui::AdbChoice{gui::AdbChoice::Cancelled{}});
    EXPECT_EQ(notice_text(), "none");

    // A choice sets the notice from its version and path. It turns adb on with that path in both
    // the saved and the edited config, writes the adb-path line to the config file, and sends one
    // UsbSettings command with USB on.
    choose(gui::AdbChoice{gui::AdbChoice::Chosen{"/opt/platform-tools/adb", "adb 1.0.41 35.0.2"}});
    EXPECT_EQ(notice_text(), "ok: Using your adb 1.0.41 35.0.2 at /opt/platform-tools/adb");
    EXPECT_TRUE(h->app().saved_config.adb);
    EXPECT_EQ(h->app().saved_config.adb_path, std::filesystem::path("/opt/platform-tools/adb"));
    EXPECT_EQ(h->app().edited_config.adb_path, h->app().saved_config.adb_path);
    EXPECT_NE(read_file(h->config_path()).find("adb-path = \"/opt/platform-tools/adb\""), std::string::npos);
    auto sent = h->commands();
    ASSERT_EQ(sent.size(), 1u);
    const auto* usb = std::get_if<service::ServiceCommand::UsbSettings>(&sent[0].value);
    ASSERT_NE(usb, nullptr);
    EXPECT_TRUE(usb->use_usb);
    EXPECT_EQ(usb->adb_path, std::filesystem::path("/opt/platform-tools/adb"));

    // A chooser thread that ends without a word counts as cancelled.
    choose(std::nullopt);
    EXPECT_FALSE(h->app().adb_choice);
    EXPECT_EQ(notice_text(), "none");
}

TEST_F(Window, UsingAnAdbThatCantBeSavedKeepsTheOldSettings) {
    ASSERT_NO_FATAL_FAILURE(open());
    // A path under /proc can't be written, so the save fails. use_adb then leaves saved_config
    // without a path, sets a Failure notice and sends no command.
    h->app().config_path = "/proc/quillory-nowhere/config.toml";
    h->app().use_adb(std::filesystem::path("/opt/adb"));
    EXPECT_FALSE(h->app().saved_config.adb_path);
    const auto* failure = std::get_if<gui::AdbNotice::Failure>(&h->app().adb_notice.value);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->text.rfind("Couldn't save the settings: ", 0), 0u) << failure->text;
    EXPECT_TRUE(h->commands().empty());
}

// ---------------------------------------------------------------- text widgets

struct Piece {
    // A drawn label's text and whether it was strong; equality and the stream operator let
    // EXPECT_EQ compare and print lists of them.
    std::string text;
    bool strong;
    bool operator==(const Piece&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Piece& run) {
    return out << (run.strong ? "strong" : "plain") << " \"" << run.text << "\"";
}

// Collects every drawn label in draw order.
std::vector<Piece> pieces(const Harness& h) {
    std::vector<Piece> found;
    for (const auto* item : h.all(ItemKind::Label)) found.push_back({item->text, item->strong});
    return found;
}

// "**" switches strong on and off. An unclosed pair runs strong to the end, and a third star stays
// as text inside the strong run. A single star is plain text, and empty runs draw nothing, so
// "****" and "" give no label.
TEST_F(Window, MarkedUpTextAlternatesPlainAndStrong) {
    ASSERT_NO_FATAL_FAILURE(open());
    const struct {
        const char* text;
        std::vector<Piece> expected;
    } cases[] = {
        {"• **Home** shows the latency while a device is connected.",
         {{"• ", false}, {"Home", true}, {" shows the latency while a device is connected.", false}}},
        {"**Forget** deletes the device's key.", {{"Forget", true}, {" deletes the device's key.", false}}},
        {"before **after", {{"before ", false}, {"after", true}}},
        {"three ***stars", {{"three ", false}, {"*stars", true}}},
        {"a single * is text", {{"a single * is text", false}}},
        {"****", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        h->draw([&] { widgets::marked_up_text(c.text); }, 2);
        EXPECT_EQ(pieces(*h), c.expected);
        const auto labels = h->all(ItemKind::Label);
        for (std::size_t i = 1; i < labels.size(); ++i) {
            // The pieces sit end to end on one line with no spacing, all at the first piece's top.
            EXPECT_FLOAT_EQ(labels[i]->min.x, labels[i - 1]->max.x);  // no gap between pieces
            EXPECT_FLOAT_EQ(labels[i]->min.y, labels[0]->min.y);
        }
        for (const auto* label : labels) {
            // Every strong piece uses the strong colour and every plain piece the normal one; the
            // last check ensures the two colours differ.
            EXPECT_EQ(label->colour, label->strong ? gui::strong_text_colour() : gui::text_colour());
        }
    }
    EXPECT_NE(gui::strong_text_colour(), gui::text_colour());
}

TEST_F(Window, LongMarkedUpTextWrapsAtTheAvailableWidthAlsoInsideStrong) {
    ASSERT_NO_FATAL_FAILURE(open({.size = smallest_size}));
    const std::string text =
        "Windows treats the hotspot as a **Public network, and a rule blocks quillory.exe there, so devices on "
        "it can't reach this PC at all**. Allow it on **Public** networks: Windows Security > Firewall & network "
        "protection > Allow an app through firewall. USB works without it.";
    float right = 0;
    const auto body = [&] {
        // The right edge of the available region, measured inside the draw so it matches the
        // layout the text wraps to.
        right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
        widgets::marked_up_text(text);
    };
    const Screenshot shot = h->screenshot_of_draw("marked-up-wrapping", body);
    const auto labels = h->all(ItemKind::Label);
    std::string joined;
    std::vector<float> lines;
    // The first strong span is long enough to need two lines.
    float span_start = -1;
    float span_end = -1;
    for (const auto* label : labels) {
        // Half a pixel of slack for rounding at the right edge.
        EXPECT_LE(label->max.x, right + 0.5f) << label->text;
        joined += label->text;
        // Collects each distinct line top, to count the wrapped lines.
        if (std::find(lines.begin(), lines.end(), label->min.y) == lines.end()) lines.push_back(label->min.y);
        if (label->strong && label->text.rfind("Public network", 0) == 0) span_start = label->min.y;
        if (label->strong && label->text.find("at all") != std::string::npos) span_end = label->min.y;
    }
    // The strong piece that starts with "Public network" and the one that holds "at all" must have
    // different tops, so the strong run itself wrapped.
    const bool strong_on_two_lines = span_start >= 0 && span_end > span_start;
    EXPECT_GE(lines.size(), 3u);
    EXPECT_TRUE(strong_on_two_lines);
    // Only the blanks at the line breaks are left out.
    std::string expected;
    for (char ch : text) {
        if (ch != '*') expected += ch;
    }
    // Spaces are removed from both texts before comparing, because the blanks at line breaks are
    // dropped; every other character must survive, in order.
    auto squeeze = [](std::string s) {
        std::erase(s, ' ');
        return s;
    };
    EXPECT_EQ(squeeze(joined), squeeze(expected));
}

// Runs after the first start mid-line, where less than a line is left: a word
// that doesn't fit there moves to the next line whole instead of being cut,
// also when it is made of runs with no space between them (a strong word and
// the punctuation after it): the line breaks at the last space before it.
TEST_F(Window, MarkedUpWordsMoveToTheNextLineWhole) {
    ASSERT_NO_FATAL_FAILURE(open());
    const char* const texts[] = {
        "• The first time you plug in the mobile device, accept **Allow USB debugging?** on it (tick **Always allow "
        "from this computer**).",
        "In Quillory on the mobile device, tap **Connect** (or **Start drawing**). With the cable plugged in it "
        "connects over USB by itself and shows **Connected to <PC> over USB**; without it, it uses Wi-Fi.",
        "To end it, press **Ctrl**+**Alt**+**Delete**, then **Alt**+**F4**, or **Ctrl**+**Q** (**Esc** first).",
    };
    for (const std::string text : texts) {
        std::string plain;
        for (char ch : text) {
            if (ch != '*') plain += ch;
        }
        // Sweeps widths from 180 to 540 points in 6-point steps, so line breaks fall in many
        // different places in each text.
        for (float width = 180; width <= 540; width += 6) {
            SCOPED_TRACE(testing::Message() << text << " at " << width);
            float right = 0;
            h->draw([&] {
                ImGui::BeginChild("narrow", gui::pt(width, 300));
                right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
                widgets::marked_up_text(text);
                ImGui::EndChild();
            }, 2);
            // Every line after the first starts behind a space, and no line
            // is wider than the row.
            std::size_t at = 0;
            const gui::DrawnItem* previous = nullptr;
            for (const auto* label : h->all(ItemKind::Label)) {
                // Each label is searched for in the star-free text from where the previous one
                // ended. A new line must come after a space, and within a line the next label must
                // start exactly where the previous one stopped.
                const std::size_t found = plain.find(label->text, at);
                ASSERT_NE(found, std::string::npos) << label->text;
                EXPECT_LE(label->max.x, right) << label->text;
                if (previous && label->min.y > previous->min.y) {
                    EXPECT_EQ(plain[found - 1], ' ') << "\"" << previous->text << "\" / \"" << label->text << "\"";
                } else if (previous) {
                    EXPECT_EQ(found, at) << "nothing is left out inside a line";
                }
                at = found + label->text.size();
                previous = label;
            }
        }
    }
}

// A word wider than the row is broken where it overflows, between whole
// characters, also where its runs meet.
TEST_F(Window, MarkedUpWordWiderThanTheRowBreaksBetweenCharacters) {
    ASSERT_NO_FATAL_FAILURE(open());
    // Each of these letters takes two bytes in UTF-8, and there is a strong run inside the word.
    // In 40 points the word has to break between characters, including where the runs meet.
    const std::string word = "ÄÖÜäöüÄÖÜäöüÄÖÜäöü**ÄÖÜäöüÄÖÜäöü**ÄÖÜäöüÄÖÜäöüÄÖÜäöü";
    float right = 0;
    h->draw([&] {
        ImGui::BeginChild("narrow", gui::pt(40, 300));
        right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
        widgets::marked_up_text(word);
        ImGui::EndChild();
    }, 2);
    std::string joined;
    std::vector<float> lines;
    for (const auto* label : h->all(ItemKind::Label)) {
        // Valid UTF-8 in every label shows that no break split a two-byte character.
        EXPECT_TRUE(utf8::valid(label->text)) << label->text;
        EXPECT_LE(label->max.x, right) << label->text;
        joined += label->text;
        if (std::find(lines.begin(), lines.end(), label->min.y) == lines.end()) lines.push_back(label->min.y);
    }
    // Joined, the labels give the word without its stars, so no character was lost or repeated.
    EXPECT_EQ(joined, "ÄÖÜäöüÄÖÜäöüÄÖÜäöüÄÖÜäöüÄÖÜäöüÄÖÜäöüÄÖÜäöüÄÖÜäöü");
    EXPECT_GE(lines.size(), 4u);
}

TEST_F(Window, WrappedLinesBreakAtSpacesAndKeepVersionsAndPathsWhole) {
    ASSERT_NO_FATAL_FAILURE(open());
    const std::string text = "version 37.0.1 at /usr/lib/android-sdk";
    struct Case {
        const char* name;
        std::string fits;  // the widest text the line may hold
        std::size_t line;  // where the line ends
    };
    const Case cases[] = {
        {"exactly two words", "version 37.0.1", 14},
        {"a little short of the version", "version 37.0.", 7},
        {"not even the first word", "vers", 0},
        {"everything", text, text.size()},
    };
    std::vector<std::size_t> ends;
    std::size_t before_line_feed = 0;
    float narrow = 0;
    h->draw([&] {
        ends.clear();
        const gui::FontScope body(gui::TextStyle::Body);
        for (const auto& c : cases) {
            // Each width is the measured width of the case's fits text plus half a pixel. line_end
            // returns a pointer to where the line stops: 14 when "version 37.0.1" fits, 7 when
            // only "version" fits, 0 when not even the first word fits, and the full size when
            // everything fits.
            const float width = ImGui::CalcTextSize(c.fits.c_str()).x + 0.5f;
            ends.push_back(static_cast<std::size_t>(gui::line_end(text, width) - text.data()));
        }
        // Even with plenty of room, line_end stops at a line feed: offset 3 in "one\ntwo".
        before_line_feed = static_cast<std::size_t>(gui::line_end("one\ntwo", 1000) - "one\ntwo");
        // A label in a column too narrow for its path: the path alone on its
        // own lines, broken only where it overflows.
        narrow = ImGui::CalcTextSize("version 37.0.1").x;
        // The child is exactly as wide as "version 37.0.1" and has no scrollbar, so the label has
        // to wrap inside it.
        ImGui::BeginChild("narrow", {narrow, gui::pt(300)}, false, ImGuiWindowFlags_NoScrollbar);
        gui::label(text);
        ImGui::EndChild();
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ends[i], cases[i].line) << cases[i].name;
    EXPECT_EQ(before_line_feed, 3u);
    const auto* label = h->find(ItemKind::Label, text);
    ASSERT_NE(label, nullptr);
    // The whole label stays within the column, with half a pixel of slack.
    EXPECT_LE(label->max.x - label->min.x, narrow + 0.5f);
    const float line_height = ImGui::GetTextLineHeight();
    // "version 37.0.1", "at", then the path, which is wider than the column.
    EXPECT_GE(label->max.y - label->min.y, 4 * line_height - 1);
}

TEST_F(Window, NumberedStepIsAStrongNumberThenTheTextAfterTheNormalGap) {
    ASSERT_NO_FATAL_FAILURE(open());
    h->draw([] {
        // numbered_step draws the number as a strong "N." label, then the marked-up text after the
        // style's normal item gap.
        widgets::numbered_step(2, "Go back to **Settings > Developer options** and turn on **USB debugging**.");
    }, 2);
    EXPECT_EQ(pieces(*h), (std::vector<Piece>{{"2.", true},
                                          {"Go back to ", false},
                                          {"Settings > Developer options", true},
                                          {" and turn on ", false},
                                          {"USB debugging", true},
                                          {".", false}}));
    const auto labels = h->all(ItemKind::Label);
    // The gap between the number and the first piece equals ImGui's ItemSpacing.x.
    EXPECT_FLOAT_EQ(labels[1]->min.x - labels[0]->max.x, ImGui::GetStyle().ItemSpacing.x);
}

// A step too long for its row wraps back to the step's left edge, under the
// number, as the text of a wrapped row does.
TEST_F(Window, NumberedStepWrapsUnderItsNumber) {
    ASSERT_NO_FATAL_FAILURE(open());
    float left = 0;
    h->draw([&] {
        ImGui::BeginChild("narrow", gui::pt(220, 300));
        left = ImGui::GetCursorScreenPos().x;
        widgets::numbered_step(3, "On the mobile device, open **Settings > About phone** and tap **Build number** seven times.");
        ImGui::EndChild();
    }, 2);
    const auto labels = h->all(ItemKind::Label);
    ASSERT_GE(labels.size(), 3u);
    EXPECT_EQ(labels[0]->text, "3.");
    // The number starts at the step's left edge, and the first line of text continues to its
    // right.
    EXPECT_FLOAT_EQ(labels[0]->min.x, left);
    EXPECT_GT(labels[1]->min.x, labels[0]->max.x) << "the first line goes on beside the number";
    std::size_t lines = 1;
    for (std::size_t i = 2; i < labels.size(); ++i) {
        // A piece at the same or a higher top continues the current line; only a lower top starts
        // a new one, which must begin at the left edge.
        if (labels[i]->min.y <= labels[i - 1]->min.y) continue;
        ++lines;
        EXPECT_FLOAT_EQ(labels[i]->min.x, left) << "\"" << labels[i]->text << "\" starts a line";
    }
    EXPECT_GE(lines, 3u);
    // Drawn a second time only to save a screenshot of the wrapped step.
    h->screenshot_of_draw("numbered-step-wrapping", [] {
        ImGui::BeginChild("narrow", gui::pt(220, 300));
        widgets::numbered_step(3, "On the mobile device, open **Settings > About phone** and tap **Build number** seven times.");
        ImGui::EndChild();
    });
}

// ---------------------------------------------------------------- the layer's widgets

TEST_F(Window, ButtonsCountClicksOnlyWhenEnabledAndLinksAskToBeOpened) {
    ASSERT_NO_FATAL_FAILURE(open());
    int saved = 0;
    int undone = 0;
    const auto body = [&] {
        // The body is drawn again on each pass, and click_in_draw clicks at a point while drawing
        // it, so a counter rises only when a button returns true.
        if (gui::button("Save", {.enabled = true})) ++saved;
        ImGui::SameLine();
        if (gui::button("Undo changes", {.enabled = false})) ++undone;
        gui::button("Show pairing code", {.text_size = 17});
        // The hyperlink records its URL as the item's detail; a click queues the URL where
        // take_open_urls returns it.
        gui::hyperlink("example.com", "https://example.com/#download");
        gui::progress_bar(0.5f, 260, "valid for 1:00, one device");
        widgets::status_dot(colours::green);
    };
    const Screenshot shot = h->screenshot_of_draw("widgets", body);
    const auto* save = h->find(ItemKind::Button, "Save");
    const auto* undo = h->find(ItemKind::Button, "Undo changes");
    const auto* link = h->find(ItemKind::Link, "example.com");
    ASSERT_TRUE(save && undo && link);
    EXPECT_FALSE(undo->enabled);
    EXPECT_EQ(h->find(ItemKind::Button, "Show pairing code")->size, 17);
    EXPECT_EQ(link->detail, "https://example.com/#download");
    EXPECT_NE(h->find(ItemKind::ProgressBar, "valid for 1:00, one device"), nullptr);

    const ImVec2 save_at = save->centre();
    const ImVec2 undo_at = undo->centre();
    const ImVec2 link_at = link->centre();
    h->click_in_draw(save_at, body);
    h->click_in_draw(undo_at, body);
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(undone, 0);
    // Button clicks queue no URL; take_open_urls hands over the queue, and after the link click it
    // holds just the one address.
    EXPECT_TRUE(h->context().take_open_urls().empty());
    h->click_in_draw(link_at, body);
    EXPECT_EQ(h->context().take_open_urls(), (std::vector<std::string>{"https://example.com/#download"}));
}

// ---------------------------------------------------------------- card, heading, dot

TEST_F(Window, CardSpansThePageWithItsBorderColourAndMargin) {
    ASSERT_NO_FATAL_FAILURE(open());
    float page_left = 0;
    float page_right = 0;
    float inner_width = 0;
    const auto body = [&] {
        page_left = ImGui::GetCursorScreenPos().x;
        page_right = page_left + ImGui::GetContentRegionAvail().x;
        pages::heading("Home");
        pages::card(colours::amber, [&] {
            inner_width = ImGui::GetContentRegionAvail().x;
            gui::label("No device paired yet", {.size = 18, .strong = true});
            gui::label("Pair your mobile device once; after that it connects with one tap.");
        });
        gui::label("After the card");
    };
    const Screenshot shot = h->screenshot_of_draw("card", body);
    const auto* title = h->find(ItemKind::Label, "No device paired yet");
    const auto* after = h->find(ItemKind::Label, "After the card");
    ASSERT_TRUE(title && after);
    // The card has an inner margin of 14 points on each side: the title starts 14 points in, and
    // the inner width is the page width less 28.
    EXPECT_NEAR(title->min.x, page_left + gui::pt(14), 1.0f);
    EXPECT_NEAR(inner_width, page_right - page_left - gui::pt(28), 1.0f);
    // The border, half way down its left edge.
    const float mid_y = (title->min.y + after->min.y) / 2;
    bool border_found = false;
    for (float x = page_left - 1; x <= page_left + 2; x += 1) {
        const gui::Rgb c = shot.at(x, mid_y);
        if (std::abs(c.r - colours::amber.r) < 40 && std::abs(c.g - colours::amber.g) < 40 &&
            std::abs(c.b - colours::amber.b) < 40) {
            border_found = true;
        }
    }
    EXPECT_TRUE(border_found);
    const auto* heading = h->find(ItemKind::Label, "Home");
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->size, 22);
    // The heading is drawn above the card.
    EXPECT_LT(heading->max.y, title->min.y);
}

// ---------------------------------------------------------------- QR image

TEST_F(Window, PairingQrImageDecodesToTheUriAndIsEncodedOncePerText) {
    ASSERT_NO_FATAL_FAILURE(open({.status = fixtures()[2].status}));
    auto& cache = h->app().pairing_qr_cache;
    std::shared_ptr<gui::Texture> shown;
    const auto body = [&] {
        // qr::texture encodes the payload through the cache, or returns nothing, which the guard
        // before gui::image handles.
        shown = qr::texture(cache, h->context(), pairing_uri);
        if (shown) gui::image(*shown, {260, 260});
    };
    const Screenshot shot = h->screenshot_of_draw("pairing-qr", body);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->name(), "qr-code");
    const auto* image = h->find(ItemKind::Image, "qr-code");
    ASSERT_NE(image, nullptr);
    EXPECT_FLOAT_EQ(image->max.x - image->min.x, gui::pt(260));
    EXPECT_FLOAT_EQ(image->max.y - image->min.y, gui::pt(260));
    const Screenshot qr = shot.crop(image->min, image->max, "image");
    EXPECT_EQ(zbar_decode(qr.path), pairing_uri);
    // Pixel (2, 2) of the cut-out image must be white, so a light margin surrounds the code.
    EXPECT_EQ(qr.at(2, 2), (gui::Rgb{255, 255, 255}));  // the quiet zone

    // Same text: the same texture, nothing encoded again.
    const gui::Texture* first = shown.get();
    // The same payload returns the very same texture object from the cache.
    EXPECT_EQ(qr::texture(cache, h->context(), pairing_uri).get(), first);

    // A new text (new code after five wrong tries) replaces it; the old one is released.
    std::weak_ptr<gui::Texture> old = cache.texture;
    shown.reset();
    auto second = qr::texture(cache, h->context(), std::string(pairing_uri) + "&r=1");
    ASSERT_TRUE(second);
    EXPECT_TRUE(old.expired());
    EXPECT_NE(second.get(), first);
}

TEST_F(Window, StoreLinkCodeIsVersionFive) {
    ASSERT_NO_FATAL_FAILURE(open());
    auto texture = qr::texture(h->app().store_qr_cache, h->context(),
                               "https://play.example.com/store/apps/details?id=com.ostrelsystems.quillory");
    ASSERT_TRUE(texture);
    // The store link's texture is 180 pixels square.
    EXPECT_EQ(texture->width(), 180u);
    EXPECT_EQ(texture->height(), 180u);
}

TEST_F(Window, TextTooLongForAQrCodeGivesNoneAndKeepsTheCache) {
    ASSERT_NO_FATAL_FAILURE(open());
    auto& cache = h->app().store_qr_cache;
    auto kept = qr::texture(cache, h->context(), "short");
    ASSERT_TRUE(kept);
    // 5000 characters are too many for a QR code, so texture returns nothing. The cache keeps the
    // previous texture and its 5-byte payload unchanged.
    EXPECT_FALSE(qr::texture(cache, h->context(), std::string(5000, 'x')));
    EXPECT_EQ(cache.texture, kept);
    EXPECT_EQ(cache.payload.size(), 5u);
}

// The URI holds the pairing secret: once the window closes the cache lets
// go of it, also while the window is hidden.
TEST_F(Window, ClosedPairingWindowClearsTheCodeAndWipesItsUri) {
    ASSERT_NO_FATAL_FAILURE(open({.status = fixtures()[2].status}));
    auto& cache = h->app().pairing_qr_cache;
    ASSERT_TRUE(qr::texture(cache, h->context(), pairing_uri));
    h->frame(2);
    // While the pairing is still open, the cache keeps its texture and payload.
    EXPECT_FALSE(cache.empty());  // still open: kept

    // The window is hidden before the pairing closes, so clearing the cache can't depend on the
    // page being drawn.
    h->context().send(gui::ViewportCommand::Hide);
    h->frame();
    h->set_status(fixtures()[1].status);
    h->frame();
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(cache.payload.empty());
}

}  // namespace
}  // namespace quillory::test
