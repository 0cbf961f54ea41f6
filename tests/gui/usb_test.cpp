// The USB connectivity page under Xvfb: its card for every state the service
// reports (looked at in screenshots at both window sizes), the device rows,
// and what its buttons do: USB switched on, the set-up asked of the service,
// the search for an installed adb with its busy state, and the typed path
// where the system has no file chooser.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "gui/pages.hpp"
#include "harness.hpp"
#include "integration/platform_tools.hpp"
#include "toml_reader.hpp"

namespace quillory::test {
namespace {

using gui::ItemKind;
using gui::Page;
using status::UsbSetupState;
using status::UsbState;
namespace colours = gui::colours;
namespace fs = std::filesystem;

// Each channel may differ by less than 40, so a pixel counts as the expected colour when it is
// only close to it, as screenshot pixels near an edge may be.
bool near(gui::Rgb a, gui::Rgb b) {
    return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40;
}

// The arguments come as serial, state, reverse, but the aggregate takes serial, reverse, state, so
// the order is swapped here; the empty default reverse suits devices that are unauthorized,
// offline or in another state.
adb::AdbDevice device(std::string serial, adb::DeviceState state, adb::ReverseStatus reverse = {}) {
    return {std::move(serial), std::move(reverse), std::move(state)};
}

// Every status reports a service listening on port 47100, so the page draws its USB card rather
// than some other state; the set-up state and device list default to empty unless a case gives
// them.
status::ServiceStatus usb_status(UsbState usb, UsbSetupState setup = {}, std::vector<adb::AdbDevice> devices = {}) {
    status::ServiceStatus s;
    s.listening = true;
    s.port = 47100;
    s.usb = std::move(usb);
    s.usb_setup = std::move(setup);
    s.usb_devices = std::move(devices);
    return s;
}

// The adb path the found-adb cards report, so the "Using …" line can be checked as whole text.
const fs::path debian_adb = "/usr/lib/android-sdk/platform-tools/adb";

// One row of the card table: the page opened with `status` must draw `border` at its left edge
// beside the label `inside`; `shown` and `not_shown` are whole texts looked up with `shows`.
struct CardCase {
    const char* name;
    status::ServiceStatus status;
    gui::Rgb border;
    std::string inside;                 // a label inside the card
    std::vector<std::string> shown;     // labels, buttons, links or progress texts on the page
    std::vector<std::string> not_shown;
};

// The expected offer follows the constants, so it needs no change when the release changes: the
// size is rounded to whole megabytes by {:.0f}.
const std::string offer = fmt::format(
    "USB connections need adb (Android Debug Bridge), part of Google's Android SDK Platform-Tools. Quillory can "
    "download it from Google and set it up for you (version {}, {:.0f} MB). It's Google's software and comes under "
    "Google's terms, not Quillory's:",
    platform_tools::version, static_cast<double>(platform_tools::archive_size) / 1e6);
const std::string consent = "By clicking Set up USB connectivity, you accept Google's Android SDK License Agreement.";

// The order of the cases matters: later tests take index 2 ("setup") and index 9 ("devices") by
// position, so a new case belongs at the end.
std::vector<CardCase> card_cases() {
    // One device per display kind: connected devices with an active, a pending and a failed
    // reverse, then unauthorized, offline and an unrecognised state whose name is shown as given.
    const std::vector<adb::AdbDevice> every_kind{
        device("R58M41ABCDE", adb::DeviceState::device(), adb::ReverseStatus::active()),
        device("emulator-5554", adb::DeviceState::device(), adb::ReverseStatus::pending()),
        device("0123456789ABCDEF", adb::DeviceState::device(), adb::ReverseStatus::failed("error: closed")),
        device("HT7A1B234567", adb::DeviceState::unauthorized()),
        device("ZY22CDEFGH", adb::DeviceState::offline()),
        device("ce0317135f2a", adb::DeviceState::other("sideload")),
    };
    // The download texts show bytes in MB with one decimal: 0 of 8044989 gives "0.0 of 8.0 MB",
    // 9000000 gives "9.0 of 8.0" without clamping, and 5 of 0 gives "0.0 of 0.0"; the offer,
    // button and consent go away while a download runs.
    return {
        {"off", usb_status({UsbState::Off{}}), colours::grey, "USB connectivity is off", {"Turn on USB connectivity"},
         {"Using " + debian_adb.string()}},
        {"searching", usb_status({UsbState::Searching{}}), colours::grey, "Looking for adb…", {}, {}},
        {"setup", usb_status({UsbState::AdbMissing{}}), colours::amber, "USB connectivity isn't set up",
         {offer, "Android SDK License Agreement", "Set up USB connectivity", "Advanced >", consent},
         {"Looking for your adb…"}},
        {"downloading-start", usb_status({UsbState::AdbMissing{}}, {UsbSetupState::Downloading{0, 8044989}}),
         colours::amber, "USB connectivity isn't set up", {"Downloading adb… 0.0 of 8.0 MB"},
         {offer, "Set up USB connectivity", "Advanced >", consent}},
        {"downloading-over", usb_status({UsbState::AdbMissing{}}, {UsbSetupState::Downloading{9000000, 8044989}}),
         colours::amber, "USB connectivity isn't set up", {"Downloading adb… 9.0 of 8.0 MB"}, {offer}},
        {"downloading-no-total", usb_status({UsbState::AdbMissing{}}, {UsbSetupState::Downloading{5, 0}}),
         colours::amber, "USB connectivity isn't set up", {"Downloading adb… 0.0 of 0.0 MB"}, {offer}},
        {"ready", usb_status({UsbState::AdbMissing{}}, {UsbSetupState::Ready{}}), colours::amber,
         "Set up. Looking for devices…", {}, {offer, "Set up USB connectivity", consent}},
        {"failed", usb_status({UsbState::AdbMissing{}}, {UsbSetupState::Failed{"the server answered HTTP 404"}}),
         colours::amber, "USB connectivity isn't set up",
         {offer, "Set up USB connectivity", consent, "Setting up failed: the server answered HTTP 404"}, {}},
        {"no-device", usb_status({UsbState::AdbFound{debian_adb}}), colours::grey, "No device on USB",
         {"Connect the mobile device with a cable that carries data (some are charge-only).",
          "Using " + debian_adb.string()},
         {}},
        {"devices", usb_status({UsbState::AdbFound{debian_adb}}, {}, every_kind), colours::green, "R58M41ABCDE",
         {"ready", "setting up…", "adb reverse failed: error: closed", "waiting for permission:",
          "offline: unplug and plug the cable back in", "sideload", "Using " + debian_adb.string()},
         {"No device on USB"}},
    };
}

class UsbPage : public Window {
protected:
    // Opens the window straight on the USB page with the given status, config or search.
    void open_usb(Harness::Options options = {}) { open_page(Page::Usb, std::move(options)); }
    // Only an exact match of the whole text counts, and items of kind Other are skipped, so a text
    // must be drawn as a label, button, link or progress text to be found.
    bool shows(std::string_view text) {
        for (const auto& item : h->drawn()) {
            if (item.text == text && item.kind != ItemKind::Other) return true;
        }
        return false;
    }
    // Flattens the notice into one comparable string: "ok: " or "error: " before its text, and
    // "none" for any other alternative.
    std::string notice_text() {
        const auto& v = h->app().adb_notice.value;
        if (auto* s = std::get_if<gui::AdbNotice::Success>(&v)) return "ok: " + s->text;
        if (auto* f = std::get_if<gui::AdbNotice::Failure>(&v)) return "error: " + f->text;
        return "none";
    }
    // Frames until the search's one result has been taken.
    bool wait_for_choice() {
        // Polls while a choice is pending, at most 500 times 10 ms apart, so a stuck search fails
        // the assertion after about five seconds rather than hanging the test.
        for (int i = 0; i < 500 && h->app().adb_choice; ++i) {
            h->frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One more frame after the choice clears, so the page draws what the result changed before
        // the test looks.
        h->frame();
        return !h->app().adb_choice;
    }
    void open_advanced_menu() {
        h->click(item(ItemKind::Button, "Advanced >"));
        h->frame(2);  // a new menu is measured in its first frame
    }
};

// ---------------------------------------------------------------- cards

TEST_F(UsbPage, EachStateHasItsCardAtBothSizes) {
    // Each case reopens the page so no state from the previous card carries over, then checks it
    // at both window sizes.
    for (const auto& c : card_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(open_usb({.status = c.status}));
        for (ImVec2 size : {initial_size, smallest_size}) {
            h->resize(size);
            const Screenshot shot = h->screenshot("usb-card");
            // The heading's left edge is the reference for the border column; the y comes from the
            // case's inside label, so the sample lies within this card.
            const auto heading = item(ItemKind::Label, "USB connectivity");
            const auto inside = h->find(ItemKind::Label, c.inside);
            ASSERT_NE(inside, nullptr) << c.inside;
            // The card's border on the page's left edge, level with its contents.
            bool border = false;
            // Four columns, from one pixel left of the heading to two right of it, are sampled;
            // any one near the expected colour passes, allowing for the border being a pixel off
            // at either size.
            for (float x = heading.min.x - 1; x <= heading.min.x + 2; x += 1) {
                border = border || near(shot.at(x, inside->centre().y), c.border);
            }
            EXPECT_TRUE(border) << "border colour, " << size.x;
            for (const auto& text : c.shown) EXPECT_TRUE(shows(text)) << text;
            for (const auto& text : c.not_shown) EXPECT_FALSE(shows(text)) << text;
            // The page check must report no problems; the name carries the case and size so each
            // screenshot is kept apart.
            EXPECT_EQ(h->look_at_page(fmt::format("usb-{}-{}x{}", c.name, size.x, size.y)), std::vector<std::string>{});
        }
        // The set-up steps and the pairing hint follow every card.
        for (const char* text : {"One-time setup on the mobile device", "Pair a device"}) {
            EXPECT_TRUE(shows(text)) << text;
        }
    }
}

TEST_F(UsbPage, TextsHaveTheirColoursAndStyles) {
    // Index 9 is the "devices" case, which has a row of each device kind.
    ASSERT_NO_FATAL_FAILURE(open_usb({.status = card_cases()[9].status}));
    struct Expected {
        const char* text;
        gui::Rgb colour;
    };
    // The state words take their colour from the state: green for ready, grey for pending and
    // unknown states, red for a failed reverse, amber for permission and offline.
    for (const Expected& e : {Expected{"ready", colours::green}, Expected{"setting up…", colours::grey},
                              Expected{"adb reverse failed: error: closed", colours::red},
                              Expected{"waiting for permission:", colours::amber},
                              Expected{"offline: unplug and plug the cable back in", colours::amber},
                              Expected{"sideload", colours::grey}}) {
        EXPECT_EQ(item(ItemKind::Label, e.text).colour, e.colour) << e.text;
    }
    const auto serial = item(ItemKind::Label, "R58M41ABCDE");
    // Serial numbers are drawn in the monospace family.
    EXPECT_EQ(serial.family, gui::Family::Monospace);
    // The marked-up advice follows its coloured word on the same line.
    const auto ready = item(ItemKind::Label, "ready");
    // "Connect" is the strong word starting the advice; within 2 px of the row's centre means it
    // sits on the same line as "ready", which itself starts right of the serial.
    const auto connect = item(ItemKind::Label, "Connect");
    EXPECT_TRUE(connect.strong);
    EXPECT_NEAR(connect.centre().y, ready.centre().y, 2);
    EXPECT_GT(ready.min.x, serial.max.x);
    // The adb line and the consent are drawn at size 12.5, smaller than the section heading at 17.
    EXPECT_EQ(item(ItemKind::Label, "Using " + debian_adb.string()).size, 12.5f);
    EXPECT_EQ(item(ItemKind::Label, "One-time setup on the mobile device").size, 17);

    // Index 2 is the "setup" card, whose link must point at the license terms.
    ASSERT_NO_FATAL_FAILURE(open_usb({.status = card_cases()[2].status}));
    EXPECT_EQ(item(ItemKind::Label, "USB connectivity isn't set up").colour, colours::amber);
    EXPECT_EQ(item(ItemKind::Link, "Android SDK License Agreement").detail, "https://developer.android.com/studio/terms");
    EXPECT_EQ(item(ItemKind::Label, consent).size, 12.5f);
}

TEST_F(UsbPage, ProgressBarFillsByTheShareReceived) {
    struct Case {
        const char* name;
        UsbSetupState::Downloading progress;
        bool start_filled;
        bool end_filled;
    };
    // 4022494 is just under half of 8044989, so only the start is filled; more than the total
    // fills both ends, and a total of 0 draws the bar full rather than empty.
    const Case cases[] = {
        {"nothing-yet", {0, 8044989}, false, false},
        {"half", {4022494, 8044989}, true, false},
        {"more-than-the-total", {9000000, 8044989}, true, true},
        {"no-total", {5, 0}, true, true},
    };
    // The fill colour the filled part of the bar is compared against.
    const gui::Rgb accent{48, 110, 190};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(open_usb({.status = usb_status({UsbState::AdbMissing{}}, {c.progress})}));
        const Screenshot shot = h->screenshot(fmt::format("usb-progress-{}", c.name));
        const auto bar = h->all(ItemKind::ProgressBar);
        ASSERT_EQ(bar.size(), 1u);
        // The bar keeps a width of 260 pt at every case, within a pixel.
        EXPECT_NEAR(bar[0]->max.x - bar[0]->min.x, gui::pt(260), 1);
        const float y = bar[0]->max.y - gui::pt(3);  // under the overlay text
        // Samples 4 pt inside each end of the bar, where the fill either has or hasn't reached.
        EXPECT_EQ(near(shot.at(bar[0]->min.x + gui::pt(4), y), accent), c.start_filled);
        EXPECT_EQ(near(shot.at(bar[0]->max.x - gui::pt(4), y), accent), c.end_filled);
    }
}

// ---------------------------------------------------------------- buttons

TEST_F(UsbPage, TurningUsbOnKeepsTheChosenAdbAndTellsTheService) {
    // USB starts off with a chosen path already set, so the test proves turning it on keeps that
    // path rather than clearing it.
    auto config = config::AppConfig::defaults();
    config.adb = false;
    config.adb_path = "/opt/platform-tools/adb";
    ASSERT_NO_FATAL_FAILURE(open_usb({.status = usb_status({UsbState::Off{}}), .config = config}));
    h->click(item(ItemKind::Button, "Turn on USB connectivity"));
    // The click sends exactly one command to the service, carrying both the switch and the kept
    // path.
    auto sent = h->commands();
    ASSERT_EQ(sent.size(), 1u);
    const auto* usb = std::get_if<service::ServiceCommand::UsbSettings>(&sent[0].value);
    ASSERT_NE(usb, nullptr);
    EXPECT_TRUE(usb->use_usb);
    EXPECT_EQ(usb->adb_path, fs::path("/opt/platform-tools/adb"));
    // The saved file is read back with a separate TOML reader, checking the keys as written on
    // disk ("adb" and "adb-path").
    auto file = read_with_tomllib(h->config_path());
    ASSERT_TRUE(file) << file.error().joined();
    EXPECT_EQ((*file)["adb"], true);
    EXPECT_EQ((*file)["adb-path"], "/opt/platform-tools/adb");
    // The page's edited config follows the switch as well as the file.
    EXPECT_TRUE(h->app().edited_config.adb);
}

TEST_F(UsbPage, SetUpAsksTheServiceAndClearsTheNotice) {
    ASSERT_NO_FATAL_FAILURE(open_usb({.status = usb_status({UsbState::AdbMissing{}})}));
    // A failure notice is put in place first, so the click can be seen to clear it.
    h->app().adb_notice = {gui::AdbNotice::Failure{"Couldn't use that adb: /opt/adb: it doesn't answer like adb"}};
    h->frame();
    EXPECT_EQ(item(ItemKind::Label, "Couldn't use that adb: /opt/adb: it doesn't answer like adb").colour, colours::red);
    h->click(item(ItemKind::Button, "Set up USB connectivity"));
    const auto sent = h->commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<service::ServiceCommand::SetUpUsb>(sent[0].value));
    EXPECT_EQ(notice_text(), "none");
}

TEST_F(UsbPage, SearchForAnInstalledAdbIsBusyUntilItsOneResult) {
    // The worker's find blocks on this future until the test releases it, so the busy state can be
    // looked at for as long as needed.
    auto released = std::make_shared<std::promise<gui::AdbChoice>>();
    std::shared_future<gui::AdbChoice> result = released->get_future().share();
    // However the case ends, the worker gets its answer and ends.
    struct Answer {
        std::shared_ptr<std::promise<gui::AdbChoice>> promise;
        // Always answers with Cancelled on the way out so a blocked worker ends; if the test
        // already gave a value, set_value throws future_error, which is swallowed.
        ~Answer() {
            try {
                promise->set_value(gui::AdbChoice{gui::AdbChoice::Cancelled{}});
            } catch (const std::future_error&) {
            }
        }
    } answer_at_end{released};
    // Counts calls to find, to prove the greyed entry starts no second search.
    std::atomic<int> searches{0};
    gui::AdbSearch search{
        .find = [result, &searches](gui::SearchState&) {
            ++searches;
            return result.get();
        },
        .check = Harness::no_adb_search().check,
    };
    ASSERT_NO_FATAL_FAILURE(open_usb({.status = usb_status({UsbState::AdbMissing{}}), .adb_search = search}));
    // An earlier success notice, which a new search must clear.
    h->app().adb_notice = {gui::AdbNotice::Success{"an earlier notice"}};

    open_advanced_menu();
    h->screenshot("usb-advanced-menu");
    const auto entry = item(ItemKind::Button, "Use the manually installed adb");
    EXPECT_TRUE(entry.enabled);
    h->click(entry);
    h->frame();
    // adb_choice holds the pending search while find runs.
    EXPECT_TRUE(h->app().adb_choice);
    EXPECT_EQ(notice_text(), "none") << "a new search clears the notice";
    EXPECT_FALSE(h->find(ItemKind::Button, "Use the manually installed adb")) << "the menu closed";
    EXPECT_TRUE(h->find(ItemKind::Label, "Looking for your adb…"));
    EXPECT_EQ(h->all(ItemKind::Spinner).size(), 1u);
    // The set-up button is disabled while a search runs.
    EXPECT_FALSE(item(ItemKind::Button, "Set up USB connectivity").enabled);
    h->screenshot("usb-searching-for-adb");

    // The menu still opens, with its entry greyed: no second search.
    open_advanced_menu();
    EXPECT_FALSE(item(ItemKind::Button, "Use the manually installed adb").enabled);
    h->click(item(ItemKind::Button, "Use the manually installed adb"));
    EXPECT_TRUE(h->find(ItemKind::Button, "Use the manually installed adb")) << "a greyed entry keeps the menu open";
    // Escape closes the menu that the greyed entry left open.
    h->press(ImGuiKey_Escape);
    EXPECT_FALSE(h->find(ItemKind::Button, "Use the manually installed adb")) << "Escape closes it";

    // Releasing the worker with a path and version ends the search: the notice reads "Using your
    // adb <version> at <path>" in green, and the path is saved to the config.
    released->set_value(gui::AdbChoice{gui::AdbChoice::Chosen{"/opt/sdk/platform-tools/adb", "adb 1.0.41 35.0.2"}});
    ASSERT_TRUE(wait_for_choice());
    EXPECT_EQ(searches.load(), 1);
    EXPECT_EQ(notice_text(), "ok: Using your adb 1.0.41 35.0.2 at /opt/sdk/platform-tools/adb");
    EXPECT_EQ(item(ItemKind::Label, "Using your adb 1.0.41 35.0.2 at /opt/sdk/platform-tools/adb").colour,
              colours::green);
    EXPECT_TRUE(item(ItemKind::Button, "Set up USB connectivity").enabled);
    EXPECT_FALSE(h->find(ItemKind::Label, "Looking for your adb…"));
    EXPECT_EQ(h->app().saved_config.adb_path, fs::path("/opt/sdk/platform-tools/adb"));
    h->screenshot("usb-adb-chosen");
}

// The spinner asks for a frame only a few times a second while the search
// works, and for none while the search waits for the user in the file
// chooser (the window would otherwise paint all the while the chooser is open).
TEST_F(UsbPage, TheSpinnerTurnsAFewTimesASecondAndRestsWhileTheChooserIsOpen) {
    // Three promises: `ask` lets find go on to the chooser, `asked` tells the test find has marked
    // itself as asking the user, `answer` is the chooser's result.
    std::promise<void> ask;
    std::promise<void> asked;
    std::promise<gui::AdbChoice> answer;
    auto ask_now = ask.get_future().share();
    auto answer_now = answer.get_future().share();
    // Holds references, so it must be declared after the promises it sets; each set_value that was
    // already made throws future_error, which is ignored.
    struct Release {  // however the case ends, the worker ends
        std::promise<void>& ask;
        std::promise<gui::AdbChoice>& answer;
        ~Release() {
            try { ask.set_value(); } catch (const std::future_error&) {}
            try { answer.set_value(gui::AdbChoice{gui::AdbChoice::Cancelled{}}); } catch (const std::future_error&) {}
        }
    } release{ask, answer};
    gui::AdbSearch search{
        .find = [ask_now, answer_now, &asked](gui::SearchState& state) {
            ask_now.wait();
            state.asking_user(true);
            asked.set_value();
            auto choice = answer_now.get();
            state.asking_user(false);
            return choice;
        },
        .check = Harness::no_adb_search().check,
    };
    ASSERT_NO_FATAL_FAILURE(open_usb({.status = usb_status({UsbState::AdbMissing{}}), .adb_search = search}));
    open_advanced_menu();
    h->click(item(ItemKind::Button, "Use the manually installed adb"));

    // Waits until the frame asked for is due, as the window's loop does.
    auto wait_for_due_frame = [&] {
        // Sleeps while a repaint time is set and still in the future; with no repaint asked for,
        // it returns at once.
        while (h->context().repaint_due() && std::chrono::steady_clock::now() < *h->context().repaint_due()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };

    // Looking in the usual places: each frame asks for the next no sooner
    // than a tenth of a second later, and within a second.
    wait_for_due_frame();
    const auto before = std::chrono::steady_clock::now();
    h->frame();
    const auto after = std::chrono::steady_clock::now();
    ASSERT_EQ(h->all(ItemKind::Spinner).size(), 1u);
    ASSERT_TRUE(h->context().repaint_due());
    // The requested repaint must lie at least 100 ms after the frame began and at most one second
    // after it ended.
    EXPECT_GE(*h->context().repaint_due() - before, std::chrono::milliseconds(100));
    EXPECT_LE(*h->context().repaint_due() - after, std::chrono::seconds(1));

    // The chooser is open: once the frame asked for has come, none is asked for.
    ask.set_value();
    // Waiting for `asked` makes sure asking_user(true) has happened before the frames that must
    // stop asking for repaints.
    asked.get_future().wait();
    wait_for_due_frame();
    // Two frames: the first is the one already asked for; after it, none should be due while the
    // user is asked.
    h->frame(2);
    EXPECT_EQ(h->all(ItemKind::Spinner).size(), 1u) << "still shown, standing still";
    EXPECT_FALSE(h->context().repaint_due());
    EXPECT_TRUE(h->find(ItemKind::Label, "Looking for your adb…"));

    answer.set_value(gui::AdbChoice{gui::AdbChoice::Cancelled{}});
    ASSERT_TRUE(wait_for_choice());
    EXPECT_FALSE(h->find(ItemKind::Label, "Looking for your adb…"));
}

TEST_F(UsbPage, ASearchThatFailsShowsWhyInRed) {
    // No check is given, since a Failed result needs none; the reason is shown after "Couldn't use
    // that adb: ".
    gui::AdbSearch search{
        .find = [](gui::SearchState&) { return gui::AdbChoice{gui::AdbChoice::Failed{"/home/ada/adb: it's too old (adb 1.0.40; Quillory needs 1.0.41 or newer)"}}; },
    };
    ASSERT_NO_FATAL_FAILURE(open_usb({.status = usb_status({UsbState::AdbMissing{}}), .adb_search = search}));
    open_advanced_menu();
    h->click(item(ItemKind::Button, "Use the manually installed adb"));
    ASSERT_TRUE(wait_for_choice());
    const std::string text =
        "Couldn't use that adb: /home/ada/adb: it's too old (adb 1.0.40; Quillory needs 1.0.41 or newer)";
    EXPECT_EQ(item(ItemKind::Label, text).colour, colours::red);
    // A failed search sends nothing to the service.
    EXPECT_TRUE(h->commands().empty());
    for (ImVec2 size : {initial_size, smallest_size}) {
        h->resize(size);
        h->screenshot(fmt::format("usb-adb-failed-{}x{}", size.x, size.y));
    }
}

TEST_F(UsbPage, WithoutAFileChooserThePathIsTyped) {
    std::mutex mutex;
    std::vector<fs::path> checked;
    // The mutex guards `checked`, which the check lambda fills and the test reads afterwards.
    gui::AdbSearch search{
        .find = [](gui::SearchState&) { return gui::AdbChoice{gui::AdbChoice::NoChooser{}}; },
        .check =
            [&](const fs::path& file) {
                std::lock_guard lock(mutex);
                checked.push_back(file);
                // Any file not named exactly "adb" is refused, so "adb.txt" fails and "adb" in the
                // same folder is accepted.
                if (file.filename() != "adb") return gui::AdbChoice{gui::AdbChoice::Failed{file.string() + ": it doesn't answer like adb"}};
                return gui::AdbChoice{gui::AdbChoice::Chosen{file, "adb 1.0.41 29.0.6-debian"}};
            },
    };
    ASSERT_NO_FATAL_FAILURE(open_usb({.status = usb_status({UsbState::AdbMissing{}}), .adb_search = search}));
    open_advanced_menu();
    h->click(item(ItemKind::Button, "Use the manually installed adb"));
    // NoChooser sets no notice; it opens the typed-path field, whose button stays disabled until
    // something is typed.
    ASSERT_TRUE(wait_for_choice());
    EXPECT_EQ(notice_text(), "none");
    EXPECT_TRUE(h->find(ItemKind::Label, "This computer has no file chooser. Type the full path of adb:"));
    EXPECT_FALSE(item(ItemKind::Button, "Use this adb").enabled) << "nothing typed yet";
    for (ImVec2 size : {initial_size, smallest_size}) {
        h->resize(size);
        h->screenshot(fmt::format("usb-typed-path-{}x{}", size.x, size.y));
    }

    // A wrong file: the reason in red, and the field stays for another try.
    auto field = h->all(ItemKind::TextField);
    ASSERT_EQ(field.size(), 1u);
    h->click(*field[0]);
    // The leading and trailing spaces test trimming: check must receive "/opt/My Tools/adb.txt",
    // with the inner space kept.
    h->type(" /opt/My Tools/adb.txt ");
    h->click(item(ItemKind::Button, "Use this adb"));
    ASSERT_TRUE(wait_for_choice());
    EXPECT_EQ(notice_text(), "error: Couldn't use that adb: /opt/My Tools/adb.txt: it doesn't answer like adb");
    // After a refused path the field is still open with its text, for another try.
    EXPECT_TRUE(h->app().adb_path_entry);

    // Enter in the field uses it too.
    field = h->all(ItemKind::TextField);
    ASSERT_EQ(field.size(), 1u);
    h->click(*field[0]);
    h->press(ImGuiKey_End);
    // End, then five Backspaces remove " txt." backwards from " /opt/My Tools/adb.txt ", leaving "
    // /opt/My Tools/adb", which trims to the accepted path.
    h->press(ImGuiKey_Backspace, 5);
    h->press(ImGuiKey_Enter);
    ASSERT_TRUE(wait_for_choice());
    EXPECT_EQ(notice_text(), "ok: Using your adb 1.0.41 29.0.6-debian at /opt/My Tools/adb");
    EXPECT_FALSE(h->app().adb_path_entry) << "the field goes once an adb is in use";
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(checked, (std::vector<fs::path>{"/opt/My Tools/adb.txt", "/opt/My Tools/adb"})) << "trimmed";
    }
    EXPECT_EQ(h->app().saved_config.adb_path, fs::path("/opt/My Tools/adb"));

    // Cancel puts the field away.
    h->app().adb_path_entry.emplace("/opt/x");
    h->frame();
    h->click(item(ItemKind::Button, "Cancel"));
    EXPECT_FALSE(h->app().adb_path_entry);
}

}  // namespace
}  // namespace quillory::test
