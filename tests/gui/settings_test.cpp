// The Settings page under Xvfb, driven through the harness's input: every
// control, Save and Undo, what Save applies (the file read back by python3's
// tomllib, the injector's target, the service's USB settings, the real XDG
// autostart entry in the harness's own XDG_CONFIG_HOME) and its notices.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "gui/pages.hpp"
#include "harness.hpp"
#include "toml_reader.hpp"

namespace quillory::test {
namespace {

using gui::ItemKind;
using gui::Page;
namespace fs = std::filesystem;

// The notice Save leaves when a changed setting can only take effect after a restart; the save
// cases expect it for port, PC name, UDP, mDNS and advertised hosts, and plain "Saved." otherwise.
const std::string restart_notice = "Saved. Restart Quillory to apply the connection settings.";

// DISPLAY1 sits at the origin and is the one flagged true, which the list shows as "Primary
// monitor"; DISPLAY2 lies to its right and 200 pixels higher, so a chosen target's rect can be
// told from the default one.
std::vector<monitors::Monitor> two_monitors() {
    return {{"DISPLAY1", {0, 0, 1920, 1080}, true}, {"DISPLAY2", {1920, -200, 2560, 1440}, false}};
}

// Each test opens the Settings page in a fresh harness `h`; the helpers read the last drawn frame,
// the app's state, the written config file and the commands sent to the service and the injector.
class Settings : public Window {
protected:
    // Options left at their defaults open the page with default settings and no monitors unless a
    // test passes them.
    void open_settings(Harness::Options options = {}) { open_page(Page::Settings, std::move(options)); }

    // The n-th item of a kind in the last frame (text fields have no text of their own).
    gui::DrawnItem nth(ItemKind kind, std::size_t n) {
        const auto items = h->all(kind);
        // EXPECT_LT only records a failure, so an out-of-range n returns an empty DrawnItem rather
        // than indexing past the list, and the test carries on with it.
        EXPECT_LT(n, items.size());
        return n < items.size() ? *items[n] : gui::DrawnItem{};
    }
    // As the next frame draws it (a click acts after the buttons of its frame are drawn).
    bool save_enabled() {
        h->frame();
        return item(ItemKind::Button, "Save").enabled;
    }
    void click_save() { h->click(item(ItemKind::Button, "Save")); }
    // An empty optional means no notice is shown; Undo empties it and each Save sets it.
    std::optional<std::string> notice() { return h->app().save_notice; }
    // Opens the monitor list and lets it settle (a new list is measured in its first frame).
    void open_monitor_list() {
        h->click(*h->all(ItemKind::Combo).front());
        h->frame(2);
    }
    // The entry lives under the harness's own configuration home, so the real XDG switch writes
    // there and never into the user's folders.
    fs::path autostart_entry() { return h->config_home() / "autostart" / "quillory.desktop"; }

    nlohmann::json written() {
        // The file is parsed by python3's tomllib, not by the app's own reader. If it can't be
        // read, the failure is recorded and a null JSON comes back, so the checks on its keys fail
        // instead of crashing.
        auto read = read_with_tomllib(h->config_path());
        EXPECT_TRUE(read) << read.error().joined();
        return read ? *read : nlohmann::json();
    }

    std::vector<service::ServiceCommand::UsbSettings> usb_settings_sent() {
        std::vector<service::ServiceCommand::UsbSettings> out;
        // Keeps only UsbSettings commands, in the order they were sent; other service commands are
        // skipped.
        for (auto& c : h->commands()) {
            if (auto* usb = std::get_if<service::ServiceCommand::UsbSettings>(&c.value)) out.push_back(*usb);
        }
        return out;
    }
    std::vector<injector::InjectorCommand::Display> targets_sent() {
        std::vector<injector::InjectorCommand::Display> out;
        for (auto& c : h->injector_commands()) {
            if (auto* d = std::get_if<injector::InjectorCommand::Display>(&c.value)) out.push_back(*d);
        }
        return out;
    }
};

// ---------------------------------------------------------------- the form

TEST_F(Settings, FormShowsTheSavedSettingsInItsThreeSections) {
    // Starts from the defaults, which have UDP, mDNS and USB ticked, aspect kept and autostart
    // off, and changes only the fields this test reads back.
    auto config = config::AppConfig::defaults();
    config.pc_name = "Studio PC";
    config.port = 47100;
    config.adb_path = "/opt/platform-tools/adb";
    ASSERT_NO_FATAL_FAILURE(open_settings({.config = config, .monitors = two_monitors()}));

    // Section titles, 17 points and strong, in order, above their controls.
    float last_y = 0;
    // Each title must sit lower than the one before it, so the three sections come in this order
    // from top to bottom.
    for (const char* title : {"Drawing area", "Connection", "Start-up"}) {
        const auto t = item(ItemKind::Label, title);
        EXPECT_EQ(t.size, 17) << title;
        EXPECT_TRUE(t.strong) << title;
        EXPECT_GT(t.min.y, last_y) << title;
        last_y = t.min.y;
    }
    ASSERT_EQ(h->all(ItemKind::Combo).size(), 1u);
    EXPECT_EQ(h->all(ItemKind::Combo).front()->text, "Primary monitor");
    EXPECT_TRUE(item(ItemKind::Radio, "Keep the mobile device's proportions (recommended)").selected);
    EXPECT_FALSE(item(ItemKind::Radio, "Stretch to the whole monitor").selected);
    EXPECT_EQ(nth(ItemKind::TextField, 0).text, "Studio PC");
    EXPECT_EQ(item(ItemKind::Number, "47100").kind, ItemKind::Number);
    EXPECT_TRUE(item(ItemKind::Checkbox, "Send pen data over UDP on Wi-Fi (faster)").selected);
    EXPECT_TRUE(item(ItemKind::Checkbox, "Let paired devices find this PC automatically (mDNS)").selected);
    EXPECT_TRUE(item(ItemKind::Checkbox, "Use USB (adb)").selected);
    EXPECT_EQ(nth(ItemKind::TextField, 1).text, "/opt/platform-tools/adb");
    EXPECT_EQ(nth(ItemKind::TextField, 1).detail, "Quillory's copy");
    EXPECT_FALSE(item(ItemKind::Checkbox, "Start Quillory when I sign in (in the tray)").selected);

    // Names in the first column, controls in the second, 16 points apart at least.
    const auto name = item(ItemKind::Label, "PC name");
    // The gap between the label's right edge and the field's left edge is at least 16 points,
    // allowing one pixel for rounding.
    EXPECT_GE(nth(ItemKind::TextField, 0).min.x - name.max.x, gui::pt(16) - 1);
    EXPECT_LT(item(ItemKind::Label, "Port").max.x, item(ItemKind::Number, "47100").min.x);

    // Nothing changed yet: both buttons greyed, Save first; no notice.
    const auto save = item(ItemKind::Button, "Save");
    const auto undo = item(ItemKind::Button, "Undo changes");
    // With the page just opened, the edited settings equal the saved ones, so neither button is
    // active.
    EXPECT_FALSE(save.enabled);
    EXPECT_FALSE(undo.enabled);
    EXPECT_LT(save.max.x, undo.min.x);
    EXPECT_NEAR(save.min.y, undo.min.y, 1);
    // Save sits at least 12 points below the last control, again allowing one pixel.
    EXPECT_GT(save.min.y, item(ItemKind::Checkbox, "Start Quillory when I sign in (in the tray)").max.y + gui::pt(12) - 1);
}

TEST_F(Settings, ScreenshotsAtBothSizesFitTheWindow) {
    auto config = config::AppConfig::defaults();
    config.pc_name = "Studio PC";
    config.adb_path = "/home/ada/Android/Sdk/platform-tools/adb";
    ASSERT_NO_FATAL_FAILURE(open_settings({.config = config, .monitors = two_monitors()}));
    // A long notice, as a failed autostart leaves it.
    h->app().save_notice =
        "Saved, but couldn't change autostart: can't write /home/ada/.config/autostart/quillory.desktop: "
        "Permission denied (os error 13)";
    h->app().autostart_edited = true;
    // Both the initial and the smallest window size are checked; the notice and autostart_edited
    // are set first, so the layout includes the longest notice text and an active Save.
    for (ImVec2 size : {initial_size, smallest_size}) {
        h->resize(size);
        const std::string name = fmt::format("settings-{}x{}", size.x, size.y);
        EXPECT_EQ(h->look_at_page(name), std::vector<std::string>{});
        // Scrolled to its end, the page shows its buttons and the notice,
        // which wraps inside the page.
        h->scroll(gui::pt(500, 300), {0, -1000});
        EXPECT_TRUE(item(ItemKind::Button, "Save").visible) << name;
        const auto notice_label = item(ItemKind::Label, *h->app().save_notice);
        EXPECT_TRUE(notice_label.visible) << name;
        // The notice's right edge stays inside the window minus an 8-point margin, with half a
        // pixel for rounding, so the long text must wrap rather than widen the page.
        EXPECT_LE(notice_label.max.x, gui::pt(size.x) - gui::pt(8) + 0.5f) << name;
        // Scrolls back to the top so that the next size starts from the same place.
        h->scroll(gui::pt(500, 300), {0, 1000});
    }
    // The monitor list open.
    h->resize(initial_size);
    open_monitor_list();
    h->screenshot("settings-monitor-list");
    // The entry shows the monitor's width and height from its rect, 2560 by 1440 here.
    EXPECT_TRUE(h->find(ItemKind::ComboEntry, "DISPLAY2 (2560\u00d71440)"));
}

// The contrast of two colours as WCAG defines it, from 1 (none) to 21.
double contrast(gui::Rgb a, gui::Rgb b) {
    // Relative luminance: each channel is linearised, then weighted, with green counting most and
    // blue least.
    auto luminance = [](gui::Rgb c) {
        auto linear = [](std::uint8_t v) {
            const double s = v / 255.0;
            // Small values lie on the linear part of the sRGB curve; the rest are raised to the
            // power 2.4, so 255 gives 1.0 and 0 gives 0.0.
            return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter luminance goes on top, so the order of a and b doesn't matter. White on black
    // gives (1 + 0.05) / (0 + 0.05) = 21, and equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How much the edge of a control's frame on each side, [min, max) in
// pixels, stands out from `background`: the strongest contrast in a band a
// few pixels wide across that edge, along its middle half (a round frame's
// smoothed edge reaches its full colour somewhere there).
std::array<double, 4> edge_contrasts(const Screenshot& shot, ImVec2 min, ImVec2 max, gui::Rgb background) {
    // The band starts one pixel outside the frame and reaches three pixels inside it, so a frame
    // drawn a little off its bounds is still sampled.
    std::array<double, 4> sides{};  // left, right, top, bottom
    const float quarter_w = (max.x - min.x) / 4;
    const float quarter_h = (max.y - min.y) / 4;
    // Starts from 1, no contrast, so an empty band yields 1 and fails the 3:1 check instead of
    // passing unseen.
    auto strongest = [&](float x0, float x1, float y0, float y1) {
        double best = 1;
        // Flooring the start keeps whole-pixel steps. A left edge at x = 10 samples x = 9, 10, 11
        // and 12.
        for (float y = std::floor(y0); y < y1; ++y) {
            for (float x = std::floor(x0); x < x1; ++x) best = std::max(best, contrast(shot.at(x, y), background));
        }
        return best;
    };
    // Left and right bands span the middle half of the height. A 40-pixel-high field is sampled
    // from 10 pixels below its top to 10 pixels above its bottom.
    sides[0] = strongest(min.x - 1, min.x + 3, min.y + quarter_h, max.y - quarter_h);
    sides[1] = strongest(max.x - 3, max.x + 1, min.y + quarter_h, max.y - quarter_h);
    sides[2] = strongest(min.x + quarter_w, max.x - quarter_w, min.y - 1, min.y + 3);
    sides[3] = strongest(min.x + quarter_w, max.x - quarter_w, max.y - 3, max.y + 1);
    return sides;
}

// The frames of the check boxes, radio buttons, fields and the list stand
// out from the page by 3:1 at least in both themes, also unticked and
// unchosen; their texts keep the theme's text colour.
TEST_F(Settings, ControlsStandOutFromThePageInBothThemes) {
    for (const auto theme : {gui::Theme::Dark, gui::Theme::Light}) {
        const char* name = theme == gui::Theme::Dark ? "dark" : "light";
        SCOPED_TRACE(name);
        // Each theme gets a freshly opened page, so the screenshot shows only that theme's
        // colours.
        ASSERT_NO_FATAL_FAILURE(open_settings({.theme = theme, .monitors = two_monitors()}));
        const Screenshot shot = h->screenshot(fmt::format("settings-controls-{}", name));
        const auto box = item(ItemKind::Checkbox, "Start Quillory when I sign in (in the tray)");
        const auto radio = item(ItemKind::Radio, "Stretch to the whole monitor");
        // The unticked box and unchosen radio button are what the test means to measure, so a
        // selected state stops it here.
        ASSERT_FALSE(box.selected);
        ASSERT_FALSE(radio.selected);
        // The row's label keeps the theme's text colour while its frame is checked for contrast.
        EXPECT_EQ(box.colour, gui::text_colour());
        // A check box's or radio button's control is the square at the left of its row.
        auto control = [](const gui::DrawnItem& row) {
            // The square's side equals the row's height, taken from the row's left edge.
            return std::pair{row.min, ImVec2{row.min.x + (row.max.y - row.min.y), row.max.y}};
        };
        const struct {
            const char* what;
            std::pair<ImVec2, ImVec2> frame;
        } controls[] = {
            {"unticked check box", control(box)},
            {"unchosen radio button", control(radio)},
            {"text field", {nth(ItemKind::TextField, 0).min, nth(ItemKind::TextField, 0).max}},
            {"number field", {h->all(ItemKind::Number).front()->min, h->all(ItemKind::Number).front()->max}},
            {"monitor list", {h->all(ItemKind::Combo).front()->min, h->all(ItemKind::Combo).front()->max}},
        };
        for (const auto& c : controls) {
            const auto [min, max] = c.frame;
            // The page colour is sampled 8 points left of the control at its vertical middle,
            // outside any frame.
            const gui::Rgb page = shot.at(min.x - gui::pt(8), (min.y + max.y) / 2);
            const auto sides = edge_contrasts(shot, min, max, page);
            for (std::size_t side = 0; side < sides.size(); ++side) {
                // The side index follows edge_contrasts' order, so a failure names which edge is
                // too faint.
                EXPECT_GE(sides[side], 3.0) << c.what << ", side " << side << " (left, right, top, bottom)";
            }
        }
    }
}

// One monitor-list case: the monitors found, the stored monitor value, and what the closed and
// opened list should show.
struct MonitorCase {
    const char* name;
    std::vector<monitors::Monitor> monitors;
    std::optional<std::string> stored;
    const char* closed;                              // the combo's closed text; null: no combo
    std::vector<std::pair<std::string, bool>> entries;  // text, selected
};

TEST_F(Settings, MonitorChoiceListsTheMonitorsAndMarksTheStoredOne) {
    const std::vector<monitors::Monitor> one{{"DISPLAY1", {0, 0, 1920, 1080}, true}};
    const MonitorCase cases[] = {
        {"no monitors", {}, std::nullopt, nullptr, {}},
        {"one monitor", one, std::nullopt, "Primary monitor",
         {{"Primary monitor", true}, {"DISPLAY1 (1920\u00d71080)", false}}},
        {"two monitors", two_monitors(), "DISPLAY2", "DISPLAY2",
         {{"Primary monitor", false}, {"DISPLAY1 (1920\u00d71080)", false}, {"DISPLAY2 (2560\u00d71440)", true},
          {"All monitors", false}}},
        {"all", two_monitors(), "all", "All monitors",
         {{"Primary monitor", false}, {"DISPLAY1 (1920\u00d71080)", false}, {"DISPLAY2 (2560\u00d71440)", false},
          {"All monitors", true}}},
        // The drawing target takes "all" in capitals too, but the list names
        // only its own spelling: another one shows as stored, nothing chosen.
        {"ALL in capitals", two_monitors(), "ALL", "ALL",
         {{"Primary monitor", false}, {"DISPLAY1 (1920\u00d71080)", false}, {"DISPLAY2 (2560\u00d71440)", false},
          {"All monitors", false}}},
        {"a monitor that is gone", two_monitors(), "HDMI-9", "HDMI-9",
         {{"Primary monitor", false}, {"DISPLAY1 (1920\u00d71080)", false}, {"DISPLAY2 (2560\u00d71440)", false},
          {"All monitors", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = config::AppConfig::defaults();
        config.monitor = c.stored;
        ASSERT_NO_FATAL_FAILURE(open_settings({.config = config, .monitors = c.monitors}));
        // With no monitors there is no list at all, only a label saying the primary is used.
        if (!c.closed) {
            EXPECT_TRUE(h->all(ItemKind::Combo).empty());
            EXPECT_TRUE(h->find(ItemKind::Label, "primary (monitor choice needs Windows)"));
            continue;
        }
        ASSERT_EQ(h->all(ItemKind::Combo).size(), 1u);
        EXPECT_EQ(h->all(ItemKind::Combo).front()->text, c.closed);
        open_monitor_list();
        std::vector<std::pair<std::string, bool>> entries;
        for (const auto* e : h->all(ItemKind::ComboEntry)) entries.emplace_back(e->text, e->selected);
        EXPECT_EQ(entries, c.entries);
        // The selected entry, clicked, leaves the stored text as it is.
        for (const auto* e : h->all(ItemKind::ComboEntry)) {
            // In the "ALL" and gone-monitor cases no entry is selected, so nothing is clicked and
            // the stored text is never rewritten.
            if (!e->selected) continue;
            h->click(*e);  // refills the probe: the loop ends here
            EXPECT_EQ(h->app().edited_config.monitor, c.stored);
            EXPECT_FALSE(save_enabled());
            break;
        }
    }
}

// ---------------------------------------------------------------- every control, then Save

TEST_F(Settings, EverySettingChangedInTheWindowIsSavedAndApplied) {
    // Defaults with two monitors: the list starts on "Primary monitor", and every control below is
    // changed away from its default.
    ASSERT_NO_FATAL_FAILURE(open_settings({.monitors = two_monitors()}));

    // Monitor: DISPLAY2 from the list, stored by its name only.
    open_monitor_list();
    h->click(item(ItemKind::ComboEntry, "DISPLAY2 (2560\u00d71440)"));
    EXPECT_EQ(h->app().edited_config.monitor, "DISPLAY2");
    EXPECT_TRUE(save_enabled());

    h->click(item(ItemKind::Radio, "Stretch to the whole monitor"));

    // PC name: everything selected, then a new name typed over it.
    h->click(nth(ItemKind::TextField, 0));
    // Selects the whole field, so typing replaces the name instead of appending to it.
    h->shortcut(ImGuiKey_A);
    h->type("Ada's \"drawing\" PC");
    h->press(ImGuiKey_Enter);

    // Port: Ctrl+click makes the number a text to type.
    h->ctrl_click(item(ItemKind::Number, "47100"));
    h->shortcut(ImGuiKey_A);
    h->type("48123");
    h->press(ImGuiKey_Enter);
    EXPECT_EQ(h->app().edited_config.port, 48123);

    h->click(item(ItemKind::Checkbox, "Send pen data over UDP on Wi-Fi (faster)"));
    h->click(item(ItemKind::Checkbox, "Let paired devices find this PC automatically (mDNS)"));
    h->click(item(ItemKind::Checkbox, "Use USB (adb)"));

    // adb path: a folder name with a space, typed a piece at a time.
    h->click(nth(ItemKind::TextField, 1));
    // The space typed on its own must survive, since the path is only trimmed when the field loses
    // focus.
    h->type("/opt/My");
    h->type(" ");
    h->type("Tools/adb");
    EXPECT_EQ(h->app().edited_config.adb_path, fs::path("/opt/My Tools/adb"));

    h->click(item(ItemKind::Checkbox, "Start Quillory when I sign in (in the tray)"));
    EXPECT_TRUE(h->app().autostart_edited);
    // Changing controls edits only edited_config and the autostart flag; no file, entry or command
    // exists until Save.
    EXPECT_FALSE(fs::exists(autostart_entry())) << "nothing applied before Save";
    EXPECT_TRUE(h->commands().empty());
    EXPECT_TRUE(h->injector_commands().empty());

    h->screenshot("settings-edited");
    click_save();
    EXPECT_EQ(notice(), restart_notice);
    // After a successful Save the saved settings equal the edited ones, so both buttons grey out
    // again.
    EXPECT_FALSE(save_enabled());
    EXPECT_FALSE(item(ItemKind::Button, "Undo changes").enabled);
    EXPECT_TRUE(h->find(ItemKind::Label, restart_notice));

    auto file = written();
    EXPECT_EQ(file["pc-name"], "Ada's \"drawing\" PC");
    EXPECT_EQ(file["port"], 48123);
    EXPECT_EQ(file["udp"], false);
    EXPECT_EQ(file["monitor"], "DISPLAY2");
    EXPECT_EQ(file["aspect"], "stretch");
    EXPECT_EQ(file["mdns"], false);
    EXPECT_EQ(file["adb"], false);
    EXPECT_EQ(file["adb-path"], "/opt/My Tools/adb");
    // No hosts were set, yet the key is written as an empty array.
    EXPECT_EQ(file["advertised-hosts"], nlohmann::json::array());

    const auto targets = targets_sent();
    ASSERT_EQ(targets.size(), 1u);
    // The injector gets DISPLAY2's own rect, not the primary's, together with the stretch aspect.
    EXPECT_EQ(targets[0].rect, (engine::Rect{1920, -200, 2560, 1440}));
    EXPECT_EQ(targets[0].aspect, config::Aspect::Stretch);
    const auto usb = usb_settings_sent();
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_FALSE(usb[0].use_usb);
    EXPECT_EQ(usb[0].adb_path, fs::path("/opt/My Tools/adb"));

    // The real XDG entry, in the harness's own configuration folder.
    EXPECT_TRUE(fs::exists(autostart_entry()));
    EXPECT_TRUE(h->app().autostart_saved);
    h->screenshot("settings-saved");
}

// ---------------------------------------------------------------- what Save applies

struct SaveCase {
    const char* name;
    // Changes one field of the edited settings directly, without driving the controls.
    std::function<void(gui::App&)> edit;
    std::string notice;
    std::size_t targets;    // display targets sent to the injector
    std::size_t usb;        // UsbSettings sent to the service
};

TEST_F(Settings, SaveAppliesWhatItCanAndSaysWhatNeedsARestart) {
    // Each case changes one setting on a fresh page. Drawing changes are sent to the injector, USB
    // changes to the service, and network changes only ask for a restart.
    const SaveCase cases[] = {
        {"monitor", [](gui::App& a) { a.edited_config.monitor = "DISPLAY2"; }, "Saved.", 1, 0},
        {"aspect", [](gui::App& a) { a.edited_config.aspect = config::Aspect::Stretch; }, "Saved.", 1, 0},
        {"a monitor resolving to the same one", [](gui::App& a) { a.edited_config.monitor = "DISPLAY1"; }, "Saved.", 0, 0},
        {"port", [](gui::App& a) { a.edited_config.port = 50000; }, restart_notice, 0, 0},
        {"pc name", [](gui::App& a) { a.edited_config.pc_name = "Other"; }, restart_notice, 0, 0},
        {"udp", [](gui::App& a) { a.edited_config.udp = false; }, restart_notice, 0, 0},
        {"mdns", [](gui::App& a) { a.edited_config.mdns = false; }, restart_notice, 0, 0},
        {"advertised hosts",
         [](gui::App& a) { a.edited_config.advertised_hosts = {net::IpAddr::v4({10, 0, 0, 7})}; }, restart_notice, 0, 0},
        {"use usb", [](gui::App& a) { a.edited_config.adb = false; }, "Saved.", 0, 1},
        {"an adb path", [](gui::App& a) { a.edited_config.adb_path = "/opt/adb"; }, "Saved.", 0, 1},
        {"an adb path that differs only by trailing spaces", [](gui::App& a) { a.edited_config.adb_path = "/opt/adb  "; },
         "Saved.", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(open_settings({.monitors = two_monitors()}));
        // The edit bypasses the controls, so a frame is drawn to let the page see it before Save
        // is checked.
        c.edit(h->app());
        h->frame();
        ASSERT_TRUE(save_enabled());
        click_save();
        EXPECT_EQ(notice(), c.notice);
        EXPECT_EQ(targets_sent().size(), c.targets);
        EXPECT_EQ(usb_settings_sent().size(), c.usb);
        // A Save must leave nothing pending: saved and edited settings match and Save greys out.
        EXPECT_EQ(h->app().saved_config, h->app().edited_config);
        EXPECT_FALSE(save_enabled());
        // Saving again with nothing changed sends nothing.
        pages::save(h->app());
        // The earlier reads already took the commands sent by the first Save, so any command found
        // now came from the second one.
        EXPECT_TRUE(targets_sent().empty());
        EXPECT_TRUE(usb_settings_sent().empty());
    }
}

TEST_F(Settings, ClearingTheAdbPathSendsOnceAndWritesNoKey) {
    auto config = config::AppConfig::defaults();
    config.adb_path = "/opt/adb";
    ASSERT_NO_FATAL_FAILURE(open_settings({.config = config}));
    h->click(nth(ItemKind::TextField, 1));
    h->shortcut(ImGuiKey_A);
    h->press(ImGuiKey_Backspace);
    // A path of only spaces, once trimmed, means no path at all.
    h->type("   ");  // only spaces: no path
    // Clicking a label takes focus from the field, which trims the text and clears the path.
    h->click(item(ItemKind::Label, "Connection"));
    EXPECT_FALSE(h->app().edited_config.adb_path);
    EXPECT_EQ(nth(ItemKind::TextField, 1).text, "");  // the hint is back
    click_save();
    const auto usb = usb_settings_sent();
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_FALSE(usb[0].adb_path);
    EXPECT_FALSE(written().contains("adb-path"));
}

TEST_F(Settings, AdbPathKeepsSpacesWhileTypingAndIsTrimmedWhenTheFieldLetsGo) {
    ASSERT_NO_FATAL_FAILURE(open_settings());
    h->click(nth(ItemKind::TextField, 1));
    h->type("  /srv/Android");
    h->type(" ");
    EXPECT_EQ(h->app().edited_config.adb_path, fs::path("  /srv/Android ")) << "as typed, so far";
    h->type("SDK/adb  ");
    EXPECT_EQ(nth(ItemKind::TextField, 1).text, "  /srv/Android SDK/adb  ");
    // Tab moves focus away; the extra frame lets the page apply the trim when the field lets go.
    h->press(ImGuiKey_Tab);
    h->frame();
    EXPECT_EQ(h->app().edited_config.adb_path, fs::path("/srv/Android SDK/adb"));
    EXPECT_EQ(nth(ItemKind::TextField, 1).text, "/srv/Android SDK/adb");
}

TEST_F(Settings, SaveTrimsAPathStillBeingTyped) {
    ASSERT_NO_FATAL_FAILURE(open_settings());
    // Set directly, with a leading space and a trailing tab, as if the field still had focus; Save
    // trims both the saved and the edited copy.
    h->app().edited_config.adb_path = " /opt/adb\t";
    pages::save(h->app());
    EXPECT_EQ(h->app().saved_config.adb_path, fs::path("/opt/adb"));
    EXPECT_EQ(h->app().edited_config.adb_path, fs::path("/opt/adb"));
    EXPECT_EQ(written()["adb-path"], "/opt/adb");
}

TEST_F(Settings, PortIsKeptInItsRangeAndDragsAQuarterStepAPixel) {
    auto config = config::AppConfig::defaults();
    config.port = 80;
    ASSERT_NO_FATAL_FAILURE(open_settings({.config = config}));
    // 80 lies below the allowed range, so showing the page raises it to 1024. The edited value
    // then differs from the saved 80, which enables Save.
    EXPECT_EQ(h->app().edited_config.port, 1024) << "clamped as soon as it is shown";
    EXPECT_TRUE(save_enabled());

    const ImVec2 at = item(ItemKind::Number, "1024").centre();
    h->drag(at, {at.x + 40, at.y});
    // A quarter step per pixel: 40 pixels to the right add 10, giving 1034.
    EXPECT_EQ(h->app().edited_config.port, 1034);
    // Pressed elsewhere than the first time: two presses in one spot are a double-click.
    h->drag({at.x + 20, at.y}, {at.x - 180, at.y});
    // 200 pixels to the left take 50 off 1034, which would give 984, held at 1024.
    EXPECT_EQ(h->app().edited_config.port, 1024) << "never below 1024";

    h->ctrl_click(item(ItemKind::Number, "1024"));
    h->shortcut(ImGuiKey_A);
    h->type("70000");
    h->press(ImGuiKey_Enter);
    // Typed values are clamped too: 70000 becomes the top of the range, 65535.
    EXPECT_EQ(h->app().edited_config.port, 65535);
}

TEST_F(Settings, ChangingAValueBackMakesThePageUnchangedAndUndoThrowsEditsAway) {
    ASSERT_NO_FATAL_FAILURE(open_settings());
    const auto udp = item(ItemKind::Checkbox, "Send pen data over UDP on Wi-Fi (faster)");
    h->click(udp);
    EXPECT_TRUE(save_enabled());
    h->click(udp);
    // Save is enabled by comparing values, not by counting edits, so ticking the box twice leaves
    // nothing to save.
    EXPECT_FALSE(save_enabled());

    h->click(item(ItemKind::Radio, "Stretch to the whole monitor"));
    h->click(item(ItemKind::Checkbox, "Start Quillory when I sign in (in the tray)"));
    h->app().save_notice = "Saved.";
    h->click(item(ItemKind::Button, "Undo changes"));
    // Undo copies the saved settings back, drops the pending autostart change and the notice.
    EXPECT_EQ(h->app().edited_config, h->app().saved_config);
    EXPECT_FALSE(h->app().autostart_edited);
    EXPECT_FALSE(notice());
    EXPECT_FALSE(save_enabled());
    EXPECT_FALSE(fs::exists(h->config_path())) << "Undo writes nothing";
}

TEST_F(Settings, EditsSurviveAVisitToAnotherPage) {
    ASSERT_NO_FATAL_FAILURE(open_settings());
    h->click(item(ItemKind::Checkbox, "Use USB (adb)"));
    // Leaving the page and returning must keep the edited settings instead of reloading the saved
    // ones.
    h->click(item(ItemKind::NavEntry, "Home"));
    h->click(item(ItemKind::NavEntry, "Settings"));
    EXPECT_FALSE(item(ItemKind::Checkbox, "Use USB (adb)").selected);
    EXPECT_TRUE(save_enabled());
}

TEST_F(Settings, AFileThatCantBeWrittenChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(open_settings({.monitors = two_monitors()}));
    // A directory under /proc can't be created, so writing the file fails.
    h->app().config_path = "/proc/quillory-nowhere/config.toml";
    h->app().edited_config.monitor = "DISPLAY2";
    h->app().edited_config.adb = false;
    h->app().autostart_edited = true;
    h->frame();
    click_save();
    ASSERT_TRUE(notice());
    EXPECT_TRUE(notice()->starts_with("Couldn't save: ")) << *notice();
    EXPECT_GT(notice()->size(), std::string_view("Couldn't save: ").size()) << "with the reason";
    // A failed write keeps the saved settings as they were, sends no commands and doesn't touch
    // autostart.
    EXPECT_FALSE(h->app().saved_config.monitor);
    EXPECT_TRUE(h->app().saved_config.adb);
    EXPECT_EQ(h->app().edited_config.monitor, "DISPLAY2") << "the edits stay";
    EXPECT_TRUE(save_enabled());
    EXPECT_TRUE(targets_sent().empty());
    EXPECT_TRUE(usb_settings_sent().empty());
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_FALSE(h->app().autostart_saved);
}

// ---------------------------------------------------------------- autostart

TEST_F(Settings, AutostartIsReadOnceAtStart) {
    int reads = 0;
    // The comma operator counts each read, then returns true, so autostart shows as on.
    gui::AutostartSwitch counting{.is_enabled = [&] { return ++reads, true; }};
    ASSERT_NO_FATAL_FAILURE(open_settings({.autostart = counting}));
    // Extra frames would read again if the page asked every frame; the count must stay at 1.
    h->frame(3);
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(h->app().autostart_saved);
    EXPECT_TRUE(item(ItemKind::Checkbox, "Start Quillory when I sign in (in the tray)").selected);
    EXPECT_FALSE(save_enabled());
}

TEST_F(Settings, AFailedAutostartSwitchIsSaidAloneAndRetriedBySave) {
    ASSERT_NO_FATAL_FAILURE(open_settings());
    // A file where the autostart folder belongs: the real switch can't write its entry.
    fs::create_directories(h->config_home());
    // A plain file sits where the autostart folder should be, so the folder and its entry can't be
    // created.
    write_file(h->config_home() / "autostart", "in the way");

    h->app().edited_config.port = 50000;
    h->click(item(ItemKind::Checkbox, "Start Quillory when I sign in (in the tray)"));
    click_save();
    ASSERT_TRUE(notice());
    // Only the reason: the restart sentence is left out when autostart failed.
    const std::string start = "Saved, but couldn't change autostart: can't write " + autostart_entry().string() + ": ";
    EXPECT_TRUE(notice()->starts_with(start)) << *notice();
    EXPECT_EQ(notice()->find("Restart"), std::string::npos) << *notice();
    EXPECT_EQ(written()["port"], 50000) << "the file is written all the same";
    EXPECT_FALSE(h->app().autostart_saved);
    // Save stays enabled because autostart_edited still differs from autostart_saved, although the
    // settings file matches.
    EXPECT_TRUE(save_enabled()) << "only the autostart flags still differ";
    h->screenshot("settings-autostart-failed");

    // Undo puts the box back and empties the notice.
    h->click(item(ItemKind::Button, "Undo changes"));
    EXPECT_FALSE(h->app().autostart_edited);
    EXPECT_FALSE(notice());
    EXPECT_FALSE(save_enabled());

    // With the cause gone, the next Save switches it on.
    fs::remove(h->config_home() / "autostart");
    // After Undo the box is off again, so this click turns it back on.
    h->click(item(ItemKind::Checkbox, "Start Quillory when I sign in (in the tray)"));
    click_save();
    EXPECT_EQ(notice(), "Saved.");
    EXPECT_TRUE(fs::exists(autostart_entry()));
    EXPECT_TRUE(h->app().autostart_saved);
    EXPECT_FALSE(save_enabled());

    // And off again: the entry goes.
    h->click(item(ItemKind::Checkbox, "Start Quillory when I sign in (in the tray)"));
    click_save();
    EXPECT_EQ(notice(), "Saved.");
    EXPECT_FALSE(fs::exists(autostart_entry()));
}

TEST_F(Settings, AutostartFailureWithoutConnectionChangesShowsOnlyItsReason) {
    gui::AutostartSwitch failing{.is_enabled = [] { return false; },
                                 .set_enabled = [](bool, const autostart::Launch&) -> autostart::SwitchResult {
                                     // set_enabled fails; its message becomes the notice's reason
                                     // after the fixed prefix.
                                     return std::unexpected("the startup task call panicked");
                                 }};
    ASSERT_NO_FATAL_FAILURE(open_settings({.autostart = failing}));
    h->click(item(ItemKind::Checkbox, "Start Quillory when I sign in (in the tray)"));
    click_save();
    EXPECT_EQ(notice(), "Saved, but couldn't change autostart: the startup task call panicked");
}

TEST_F(Settings, SavingWithTheBoxUnchangedNeverSwitchesAutostart) {
    int switches = 0;
    autostart::Launch launched;
    gui::AutostartSwitch counting{.is_enabled = [] { return false; },
                                  .set_enabled = [&](bool, const autostart::Launch& launch) -> autostart::SwitchResult {
                                      ++switches;
                                      launched = launch;
                                      return {};
                                  },
                                  .launch = {.dry_run = true, .config_dir = "/home/ada/quillory-test"}};
    ASSERT_NO_FATAL_FAILURE(open_settings({.autostart = counting}));
    h->app().edited_config.port = 50000;
    h->frame();
    click_save();
    // A Save without a change to the box must not call the switch at all, not even to write the
    // same state.
    EXPECT_EQ(switches, 0);
    h->click(item(ItemKind::Checkbox, "Start Quillory when I sign in (in the tray)"));
    click_save();
    EXPECT_EQ(switches, 1);
    // The entry starts what this run is.
    EXPECT_TRUE(launched.dry_run);
    EXPECT_EQ(launched.config_dir, std::filesystem::path("/home/ada/quillory-test"));
}

}  // namespace
}  // namespace quillory::test
