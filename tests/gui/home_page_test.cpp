// The Home page under Xvfb: its status card in every state, the network and
// firewall warnings, the connected card's details, the overview columns, the
// activity list and the store link, read back through the probe and from the
// pixels (QR codes by zbarimg).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness.hpp"
#include "integration/links.hpp"
#include "log_capture.hpp"
#include "status_fixtures.hpp"

namespace quillory::test {
namespace {

using gui::ItemKind;
using gui::Page;
using status::FirewallVerdict;
namespace colours = gui::colours;

// Listening at two addresses.
status::ServiceStatus listening_twice() {
    // Starts from the fixture's listening status and appends an IPv6 address, so the overview's
    // Address row has to join two entries with a comma and a space.
    status::ServiceStatus s = listening();
    s.addresses.push_back(net::IpAddr::v6({0xfd, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    return s;
}

// Three devices with distinct ids; the first name is the one the session fixture reports as
// connected, so only the first dot turns green and the connected titles name it.
std::vector<status::PairedDeviceSummary> three_devices() {
    return {{"Galaxy Tab S9", phone_id(7)}, {"Pixel Tablet", phone_id(8)}, {"Old phone", phone_id(9)}};
}

// The card's border, just left of its body (14 points of margin).
bool card_border(const Screenshot& shot, const gui::DrawnItem& first_line, gui::Rgb colour) {
    // gui::pt turns the 14-point margin into pixels, and the sample row is the title's vertical
    // centre, so the probe lands on the border beside the card's first line.
    const float edge = first_line.min.x - gui::pt(14);
    // Four pixel columns from edge - 1 to edge + 2 are tried, so rounding the edge to whole pixels
    // cannot miss the border; a hit in any one of them is enough.
    for (float x = edge - 1; x <= edge + 2; x += 1) {
        const gui::Rgb c = shot.at(x, first_line.centre().y);
        // Each channel may differ by up to 39 so anti-aliased border pixels still match; for a
        // colour of (100, 100, 100), a sample of (130, 70, 100) matches, and (140, 100, 100) does
        // not.
        auto near = [](int a, int b) { return std::abs(a - b) < 40; };
        if (near(c.r, colour.r) && near(c.g, colour.g) && near(c.b, colour.b)) return true;
    }
    // No sampled column close to the colour means the card has a different border colour, or none
    // where it is expected.
    return false;
}

// Each test first opens the Home page through the shared Window fixture, then drives it through
// the harness h by replacing the status and running frames.
class HomePage : public Window {
protected:
    // The start page is Home, so the very first frame already shows this page and no click through
    // the navigation is needed.
    void open_home(status::ServiceStatus s) { open({.status = std::move(s), .start = {.page = Page::Home}}); }

    // Records the current view as "home-<name>" at both window sizes the harness compares.
    void look_at(std::string_view name) { look_at_both_sizes(*h, fmt::format("home-{}", name)); }
};

// ---------------------------------------------------------------- status card

TEST_F(HomePage, StatusCardFollowsTheStatus) {
    // For each case, change edits a fresh two-address status; name labels the trace, the
    // screenshot and the recorded view; title and words are looked up in the drawn text; colour is
    // the expected card border.
    const struct {
        const char* name;
        std::function<void(status::ServiceStatus&)> change;
        const char* title;
        gui::Rgb colour;
        const char* words;  // from the card's text
    } cases[] = {
        {"first-run", [](auto&) {}, "No device paired yet", colours::amber,
         "Pair your mobile device once; after that it connects with one tap."},
        {"waiting", [](auto& s) { s.paired = three_devices(); }, "Waiting for your device", colours::grey,
         "On the mobile device, open Quillory and tap Connect next to \"Studio PC\"."},
        {"wifi",
         [](auto& s) {
             s.paired = three_devices();
             s.session = session(engine::Transport::Wifi);
         },
         "Connected to Galaxy Tab S9 over Wi-Fi", colours::green,
         "Tap Start drawing on the mobile device if you haven't yet. The pen now moves the pointer on this PC."},
        {"usb",
         [](auto& s) {
             s.paired = three_devices();
             s.session = session(engine::Transport::Usb);
         },
         "Connected to Galaxy Tab S9 over USB", colours::green, "The pen now moves the pointer on this PC."},
        {"listen-error",
         [](auto& s) {
             // The listener error case keeps a Wi-Fi session on purpose, so it proves that the
             // error card replaces the connected card rather than sitting beside it.
             s.listening = false;
             s.listen_error = "Can't listen on port 47100: Address in use. Is Quillory already running?";
             s.session = session(engine::Transport::Wifi);
         },
         "Quillory can't accept connections", colours::red,
         "Can't listen on port 47100: Address in use. Is Quillory already running? Close the other Quillory (check "
         "the tray), or pick another port under Settings and restart."},
    };
    // The page opens once; each case then swaps the status with set_status instead of reopening
    // the window.
    ASSERT_NO_FATAL_FAILURE(open_home(listening_twice()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh status for every case keeps the paired list and session of one case out of the
        // next.
        status::ServiceStatus s = listening_twice();
        c.change(s);
        h->set_status(s);
        // The screenshot is taken after set_status, so card_border reads the pixels of this case's
        // card.
        const Screenshot shot = h->screenshot(fmt::format("home-{}", c.name));
        const auto* title = h->find(ItemKind::Label, c.title);
        ASSERT_NE(title, nullptr) << h->text();
        EXPECT_EQ(title->size, 18);
        // Red and green titles take their card's colour; the others are strong.
        const bool coloured = c.colour == colours::red || c.colour == colours::green;
        // For example, the first-run title is drawn in the strong text colour beside an amber
        // border, while the Wi-Fi title is green like its border.
        EXPECT_EQ(title->colour, coloured ? c.colour : gui::strong_text_colour());
        EXPECT_TRUE(card_border(shot, *title, c.colour));
        EXPECT_TRUE(h->shows(c.words)) << h->text();
        // One status card only: with a listener error the connected card is gone.
        int cards = 0;
        // The three titles that do not change are matched as whole labels; the connected title is
        // counted separately because its ending depends on the transport.
        for (const char* other :
             {"No device paired yet", "Waiting for your device", "Quillory can't accept connections"}) {
            cards += h->find(ItemKind::Label, other) != nullptr;
        }
        cards += h->shows("Connected to Galaxy Tab S9");
        // Exactly one of the four status titles may be on screen in every state.
        EXPECT_EQ(cards, 1);
        look_at(c.name);
    }
}

TEST_F(HomePage, StartPairingOnTheFirstRunCardOpensPairingAndShowsThePairPage) {
    ASSERT_NO_FATAL_FAILURE(open_home(listening_twice()));
    h->frame(2);
    // The "3." label shows that the numbered first-run steps reach a third step.
    const auto* steps = h->find(ItemKind::Label, "3.");
    ASSERT_NE(steps, nullptr);
    EXPECT_TRUE(h->shows("Click Start pairing and follow the steps."));
    const auto* button = h->find(ItemKind::Button, "Start pairing");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->size, 17);
    // Clicking sends exactly one command, OpenPairing, and switches the app's page right away; the
    // Pair page's heading is only drawn by the next frame.
    h->click(*button);
    const auto sent = h->commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<service::ServiceCommand::OpenPairing>(sent[0].value));
    EXPECT_EQ(h->app().page, Page::Pair);
    h->frame();
    EXPECT_TRUE(h->find(ItemKind::Label, "Pair a device"));
}

// ---------------------------------------------------------------- connected card

TEST_F(HomePage, ConnectedCardShowsLatencyPenSettingsAndAnElevatedWindow) {
    ASSERT_NO_FATAL_FAILURE(open_home(listening_twice()));
    status::ServiceStatus s = listening_twice();
    s.paired = three_devices();
    s.session = session(engine::Transport::Wifi);

    // Round trips known, the pen not yet: no latency line; no pen settings yet.
    s.latency = latency::LatencyStats{latency::Percentiles{3000, 9000, 20}, std::nullopt};
    h->set_status(s);
    h->frame(2);
    EXPECT_FALSE(h->shows("Latency:"));
    EXPECT_FALSE(h->shows("Pen settings"));

    // Pen percentiles are in microseconds and shown rounded to a tenth of a millisecond: 12345
    // gives "12.3 ms median" and 25000 gives "25.0 ms p99".
    s.latency->pen = latency::Percentiles{12345, 25000, 400};
    // A default PenConfig is summed up in the single word "default".
    s.session->pen = protocol::PenConfig{};
    h->set_status(s);
    h->frame(2);
    EXPECT_TRUE(h->find(ItemKind::Label, "Latency: 12.3 ms median, 25.0 ms p99"));
    EXPECT_TRUE(h->find(ItemKind::Label, "Pen settings (change them on the mobile device): default"));

    // Non-default values are listed in order; a smoothing of 0.25 is shown as "25 %" and a
    // rotation of 90 as "turned 90°".
    s.session->pen->rotation = 90;
    s.session->pen->smoothing = 0.25f;
    s.session->pen->fingers = "draw";
    const struct {
        // A Program names the elevated window's executable in the warning; Unnamed falls back to
        // the words "the active window".
        std::optional<status::ElevatedForeground> foreground;
        const char* warning;
    } cases[] = {
        {status::ElevatedForeground{status::ElevatedForeground::Program{"krita.exe"}},
         "krita.exe runs as administrator, so Windows doesn't let Quillory draw in it."},
        {status::ElevatedForeground{status::ElevatedForeground::Unnamed{}},
         "the active window runs as administrator, so Windows doesn't let Quillory draw in it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // Only the elevated window changes between cases, so the pen settings line must read the
        // same in both.
        s.elevated_foreground = c.foreground;
        h->set_status(s);
        h->frame(2);
        EXPECT_TRUE(h->shows("Pen settings (change them on the mobile device): turned 90°, smoothing 25 %, fingers "
                             "draw"));
        const auto* warning = h->find(ItemKind::Label, c.warning);
        ASSERT_NE(warning, nullptr) << h->text();
        // The elevated-window warning is amber and not emphasised, unlike the emphasised words of
        // the firewall advice.
        EXPECT_EQ(warning->colour, colours::amber);
        EXPECT_FALSE(warning->strong);
        EXPECT_TRUE(h->shows("Start that app normally (not as administrator), or switch to another window."));
    }
    // The recorded view shows the last case, the unnamed elevated window.
    look_at("connected-details");
}

// ---------------------------------------------------------------- warnings

TEST_F(HomePage, FirewallWarningsFollowTheVerdict) {
    // For each verdict: the Wi-Fi warning's title and body, the hotspot warning's body, and one
    // word of the advice that must be drawn as its own emphasised label.
    const struct {
        FirewallVerdict verdict;
        const char* wifi_title;
        const char* wifi_words;
        const char* hotspot_words;
        const char* strong;  // a strong word of the advice
    } cases[] = {
#ifdef _WIN32
        {FirewallVerdict::NoRule, "Windows Firewall has no rule for Quillory, so devices can't connect over Wi-Fi",
         "The installer adds one. For this copy, allow quillory.exe on Private networks: Windows Security > Firewall "
         "& network protection > Allow an app through firewall. USB works without it.",
         "Windows treats the hotspot as a Public network, and Quillory is only allowed on Private ones. The "
         "installer from ostrelsystems.com adds a rule for the hotspot alone.",
         "quillory.exe"},
        {FirewallVerdict::Blocked, "Windows Firewall blocks Quillory, so devices can't connect over Wi-Fi",
         "A rule blocks quillory.exe, maybe from cancelling Windows' question.",
         "Windows treats the hotspot as a Public network, and a rule blocks quillory.exe there. Allow it on Public "
         "networks: Windows Security > Firewall & network protection > Allow an app through firewall.",
         "Public"},
        {FirewallVerdict::BlocksAllInbound,
         "Windows Firewall blocks all incoming connections, so devices can't connect over Wi-Fi",
         "Turn off Blocks all incoming connections under Windows Security > Firewall & network protection > Private "
         "network. USB works without it.",
         "Windows treats the hotspot as a Public network. Turn off Blocks all incoming connections under Windows "
         "Security > Firewall & network protection > Public network.",
         "Public"},
        // A verdict this build doesn't know reads as the strictest.
        {static_cast<FirewallVerdict>(7),
         "Windows Firewall blocks all incoming connections, so devices can't connect over Wi-Fi",
         "Turn off Blocks all incoming connections", "Turn off Blocks all incoming connections under", "Public"},
#else
        // The port is the status's (47100).
        {FirewallVerdict::NoRule, "firewalld keeps Quillory's port closed, so devices can't connect over Wi-Fi",
         "The zone of this PC's network doesn't open TCP port 47100. As root: firewall-cmd --zone=<zone> "
         "--add-port=47100/tcp --permanent, then firewall-cmd --reload (firewall-cmd --get-active-zones shows the "
         "zone). USB works without it.",
         "The zone of the hotspot doesn't open TCP port 47100.", "firewall-cmd --reload"},
        {FirewallVerdict::Blocked, "firewalld keeps Quillory's port closed, so devices can't connect over Wi-Fi",
         "The zone of this PC's network doesn't open TCP port 47100.",
         "The zone of the hotspot doesn't open TCP port 47100.", "47100"},
        {FirewallVerdict::BlocksAllInbound,
         "firewalld's panic mode drops all traffic, so devices can't connect over Wi-Fi",
         "Panic mode cuts this PC off every network. Turn it off, as root: firewall-cmd --panic-off. USB works "
         "without it.",
         "Panic mode cuts this PC off every network.", "firewall-cmd --panic-off"},
        // A verdict this build doesn't know reads as the strictest.
        {static_cast<FirewallVerdict>(7),
         "firewalld's panic mode drops all traffic, so devices can't connect over Wi-Fi", "Turn it off, as root",
         "Turn it off, as root", "firewall-cmd --panic-off"},
#endif
    };
#ifdef _WIN32
    // The hotspot warning keeps this title for every verdict; only its body follows the verdict.
    const char* const hotspot_title = "Windows Firewall blocks devices on this PC's Mobile Hotspot";
#else
    const char* const hotspot_title = "firewalld blocks devices on this PC's hotspot";
#endif
    ASSERT_NO_FATAL_FAILURE(open_home(listening_twice()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wifi_title);
        status::ServiceStatus s = listening_twice();
        // Both the Wi-Fi and hotspot verdicts take the same value, so both warnings show together
        // and their order can be checked.
        s.wifi_firewall = c.verdict;
        s.hotspot_firewall = c.verdict;
        h->set_status(s);
        h->frame(2);
        const auto* wifi = h->find(ItemKind::Label, c.wifi_title);
        const auto* hotspot = h->find(ItemKind::Label, hotspot_title);
        ASSERT_TRUE(wifi && hotspot) << h->text();
        EXPECT_EQ(wifi->colour, colours::amber);
        EXPECT_EQ(hotspot->colour, colours::amber);
        // The Wi-Fi warning is drawn above the hotspot warning.
        EXPECT_LT(wifi->min.y, hotspot->min.y);
        EXPECT_TRUE(h->shows(c.wifi_words)) << h->text();
        EXPECT_TRUE(h->shows(c.hotspot_words)) << h->text();
        // Emphasis splits the advice into separate labels, so the strong word can be found as a
        // label of its own.
        const auto* strong = h->find(ItemKind::Label, c.strong);
        ASSERT_NE(strong, nullptr) << h->text();
        EXPECT_TRUE(strong->strong);
    }
}

// Everything that warns at once: public networks, a blocking rule for Wi-Fi, no rule for the
// hotspot, an mDNS error, and paired devices but no session.
TEST_F(HomePage, WarningsShowInOrderOnlyWhileNoDeviceIsConnected) {
    status::ServiceStatus s = listening_twice();
    s.paired = three_devices();
    // A network name that holds quotes is shown as it is, inside the warning's own quotes and
    // without escaping.
    s.public_networks = {"Cafe \"Guest\"", "Home WiFi"};
    s.wifi_firewall = FirewallVerdict::Blocked;
    s.hotspot_firewall = FirewallVerdict::NoRule;
    s.mdns_error = "registering the mDNS service: Local name collision";
    ASSERT_NO_FATAL_FAILURE(open_home(s));
    h->frame(2);
    const char* titles[] = {
#ifdef _WIN32
        "Windows treats the network \"Cafe \"Guest\"\", \"Home WiFi\" as Public, so devices can't connect",
        "Windows Firewall blocks Quillory, so devices can't connect over Wi-Fi",
        "Windows Firewall blocks devices on this PC's Mobile Hotspot",
#else
        "firewalld treats the networks on \"Cafe \"Guest\"\", \"Home WiFi\" as public",
        "firewalld keeps Quillory's port closed, so devices can't connect over Wi-Fi",
        "firewalld blocks devices on this PC's hotspot",
#endif
        "Devices can't find this PC on the network by themselves",
        "Waiting for your device",
    };
    // Starting below zero lets the first title pass the position check wherever it is drawn.
    float above = -1;
    for (const char* title : titles) {
        const auto* label = h->find(ItemKind::Label, title);
        ASSERT_NE(label, nullptr) << title << "\n" << h->text();
        // The titles must run strictly downward in the listed order: public network, Wi-Fi
        // firewall, hotspot firewall, discovery, and the waiting card last.
        EXPECT_GT(label->min.y, above) << title;
        above = label->min.y;
    }
    EXPECT_GT(above, h->find(ItemKind::Label, "Home")->max.y);  // all under the heading
#ifdef _WIN32
    EXPECT_TRUE(h->shows("If it's your home or office network, set it to Private: Windows Settings > Network & "
                         "internet > your network > Network profile type. Or connect the mobile device by USB."));
#else
    EXPECT_TRUE(h->shows("If it's your home or office network, move its connection to the home zone, where devices "
                         "can find this PC: nmcli connection modify <name> connection.zone home (nmcli device shows "
                         "its name). Or connect the mobile device by USB."));
    // On Linux the zone name "home" in the advice is emphasised as a label of its own.
    const auto* zone = h->find(ItemKind::Label, "home");
    ASSERT_NE(zone, nullptr);
    EXPECT_TRUE(zone->strong);
    // A Linux build must not show any advice written for Windows.
    EXPECT_FALSE(h->shows("Windows")) << h->text();
#endif
    // The mDNS error text follows a fixed lead-in, so the cause reaches the user word for word.
    EXPECT_TRUE(h->find(ItemKind::Label, "Quillory couldn't announce itself: registering the mDNS service: Local name "
                                         "collision"));
    look_at("warnings");

    // A connected device needs none of them.
    s.session = session(engine::Transport::Wifi);
    h->set_status(s);
    h->frame(2);
    for (const char* title : titles) EXPECT_FALSE(h->find(ItemKind::Label, title)) << title;
    EXPECT_TRUE(h->find(ItemKind::Label, "Connected to Galaxy Tab S9 over Wi-Fi"));
}

// ---------------------------------------------------------------- overview columns

TEST_F(HomePage, OverviewShowsThisPcAndThePairedDevices) {
    status::ServiceStatus s = listening_twice();
    s.paired = three_devices();
    // A USB session on the first of the three devices.
    s.session = session(engine::Transport::Usb);  // the first device
    ASSERT_NO_FATAL_FAILURE(open_home(s));
    h->frame(2);
    // The value of a row is the first label, in drawn order, that starts to the right of the row's
    // name and whose top lies within one unit of the name's top; it is nullptr if the name or the
    // value is missing.
    auto value_of = [&](const char* name) -> const gui::DrawnItem* {
        const auto* label = h->find(ItemKind::Label, name);
        if (!label) return nullptr;
        for (const auto& item : h->drawn()) {
            if (item.kind == ItemKind::Label && item.min.x > label->max.x && std::abs(item.min.y - label->min.y) < 1) {
                return &item;
            }
        }
        return nullptr;
    };
    const auto* this_pc = h->find(ItemKind::Label, "This PC");
    const auto* paired = h->find(ItemKind::Label, "Paired devices");
    ASSERT_TRUE(this_pc && paired);
    EXPECT_TRUE(this_pc->strong && paired->strong);
    // Both column headings share one top edge, so the columns stand side by side.
    EXPECT_FLOAT_EQ(this_pc->min.y, paired->min.y);
    EXPECT_EQ(value_of("Name")->text, "Studio PC");
    // The two addresses are joined in order, the listening fixture's IPv4 address first and the
    // added IPv6 address second.
    EXPECT_EQ(value_of("Address")->text, "192.168.1.5, fd12::1");
    EXPECT_EQ(value_of("Port")->text, "47100");
    EXPECT_EQ(value_of("Pen goes to")->text, "primary monitor");  // no monitor listed

    // The connected device's dot is green, every other one grey.
    const auto dots = h->all(ItemKind::Dot);
    std::vector<gui::Rgb> device_dots;
    for (const auto* dot : dots) {
        if (dot->min.x > paired->min.x - 1) device_dots.push_back(dot->colour);
    }
    EXPECT_EQ(device_dots, (std::vector<gui::Rgb>{colours::green, colours::grey, colours::grey}));
    for (const char* name : {"Galaxy Tab S9", "Pixel Tablet", "Old phone"}) EXPECT_TRUE(h->find(ItemKind::Label, name));

    // The drawing target, by the first rule that applies.
    const struct {
        std::optional<std::string> name;
        bool not_found;
        std::optional<std::string> monitor;  // the saved setting
        const char* shown;
        bool warning;
    } targets[] = {
        {"DP-1", false, std::nullopt, "DP-1 (primary)", false},
        {"All monitors", false, "all", "All monitors", false},
        {"HDMI-2", false, "HDMI-2", "HDMI-2", false},
        {"HDMI-2", true, "HDMI-2", "HDMI-2: the chosen monitor isn't connected", true},
    };
    for (const auto& t : targets) {
        SCOPED_TRACE(t.shown);
        {
            // The display state is guarded by its mutex; the inner scope releases the lock before
            // frame draws the page.
            std::lock_guard lock(h->app().display_state->mutex);
            h->app().display_state->state.target.name = t.name;
            h->app().display_state->state.target.not_found = t.not_found;
        }
        // The saved monitor setting decides the wording: none gives the target's name plus
        // "(primary)", "all" gives "All monitors", a name gives that name, and a missing monitor
        // adds an amber notice.
        h->app().saved_config.monitor = t.monitor;
        h->frame(2);
        const auto* shown = value_of("Pen goes to");
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->text, t.shown);
        EXPECT_EQ(shown->colour, t.warning ? colours::amber : gui::text_colour());
    }

    // With no addresses, no paired devices and no session, the Address row and the device column
    // fall back to their empty texts.
    s.addresses.clear();
    s.paired.clear();
    s.session.reset();
    h->set_status(s);
    h->frame(2);
    EXPECT_EQ(value_of("Address")->text, "no network address found");
    EXPECT_TRUE(h->find(ItemKind::Label, "none yet"));
}

// Names from devices can be long and carry characters meant to fool a reader.
TEST_F(HomePage, LongAndHostileDeviceNamesKeepTheLayout) {
    // One very long name, one of 90 wide letters, and one with a right-to-left override and a line
    // break.
    status::ServiceStatus s = listening_twice();
    s.paired = {{"Samsung Galaxy Tab S9 Ultra of the drawing studio on the second floor, left desk", phone_id(1)},
                {std::string(90, 'W'), phone_id(2)},
                {"Tab\u202Egnp.exe\nsecond line", phone_id(3)}};
    // The session is built directly from the first paired name and id, so the connected card shows
    // the long name.
    s.session = status::SessionStatus{s.paired[0].name, std::nullopt, phone_id(1), engine::Transport::Wifi};
    s.push_event(s.paired[0].name + " connected over Wi-Fi");
    ASSERT_NO_FATAL_FAILURE(open_home(s));
    h->frame(2);
    // The override character and the line break are removed from the drawn label, leaving
    // "Tabgnp.exesecond line".
    EXPECT_TRUE(h->find(ItemKind::Label, "Tabgnp.exesecond line"));
    look_at("long-names");
}

// ---------------------------------------------------------------- activity and store link

TEST_F(HomePage, ActivityListsTheEightNewestEventsNewestFirst) {
    status::ServiceStatus s = listening_twice();
    s.paired = three_devices();
    // 101 pushes leave 100 stored events, so push_event keeps at most 100.
    for (int i = 0; i < 101; ++i) s.push_event(fmt::format("Event number {}", i));
    ASSERT_EQ(s.events.size(), 100u);
    ASSERT_NO_FATAL_FAILURE(open_home(s));
    h->frame(2);
    const auto* activity = h->find(ItemKind::Label, "Activity");
    ASSERT_NE(activity, nullptr);
    EXPECT_TRUE(activity->strong);
    std::vector<std::string> listed;
    // Each event must start below the previous one, the first below the Activity heading.
    float above = activity->max.y;
    for (const auto* label : h->all(ItemKind::Label)) {
        if (!label->text.starts_with("Event number")) continue;
        listed.push_back(label->text);
        EXPECT_EQ(label->size, 12.5f);
        EXPECT_GT(label->min.y, above);
        above = label->min.y;
    }
    // Only the eight newest are listed, from the last pushed, number 100, down to number 93.
    EXPECT_EQ(listed, (std::vector<std::string>{"Event number 100", "Event number 99", "Event number 98",
                                                "Event number 97", "Event number 96", "Event number 95",
                                                "Event number 94", "Event number 93"}));
    look_at("activity");
}

TEST_F(HomePage, StoreCodeLeadsToTheListingAndTheWebsiteLinkIsOpened) {
    // Captures info-level log lines, where opening the website link is reported.
    LogCapture log("info");
    ASSERT_NO_FATAL_FAILURE(open_home(listening_twice()));
    // At the smallest size the store link is further down: scroll to it.
    const Screenshot shot = h->screenshot("home-store-link");
    const auto* image = h->find(ItemKind::Image, "qr-code");
    ASSERT_NE(image, nullptr);
    // The code is 140 points square and lies fully inside the screenshot, so the crop holds all of
    // it for decoding.
    EXPECT_FLOAT_EQ(image->max.x - image->min.x, gui::pt(140));
    EXPECT_FLOAT_EQ(image->max.y - image->min.y, gui::pt(140));
    ASSERT_LE(image->max.y, shot.image.height);
    // The cropped pixels, decoded, must give exactly the store listing address.
    EXPECT_EQ(zbar_decode(shot.crop(image->min, image->max, "code").path), links::store_listing);

    const auto* caption =
        h->find(ItemKind::Label, "Scan the QR code to open the Quillory mobile companion on Google Play.");
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->size, 16);
    // The caption starts at least 12 points right of the code, with half a unit of slack for
    // rounding.
    EXPECT_GE(caption->min.x, image->max.x + gui::pt(12) - 0.5f);  // beside the code
    EXPECT_FLOAT_EQ(caption->min.y, image->min.y);                 // at its top
    const auto* website = h->find(ItemKind::Label, "You can also find the Google Play link on our website:");
    // The link shows the website's host but carries the download page as its target.
    const auto* link = h->find(ItemKind::Link, links::website_host);
    ASSERT_TRUE(website && link);
    EXPECT_GE(link->min.y, website->min.y);  // after the text: beside it, or on the next line
    // Either the link starts right of the text's end, or it wraps to a line below it.
    EXPECT_TRUE(link->min.x > website->max.x || link->min.y >= website->max.y);
    EXPECT_EQ(link->detail, links::website_download);
    h->click(*link);
    // The link opens on a thread of its own: its line comes when it comes.
    EXPECT_TRUE(log.wait_for(std::string(links::website_download))) << log.text();
    // One click opens the link exactly once.
    EXPECT_EQ(log.count(std::string(links::website_download)), 1u) << log.text();
}

}  // namespace
}  // namespace quillory::test
