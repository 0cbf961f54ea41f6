// The notification-area icon over D-Bus, read the way a panel reads it: each
// case starts a private session bus and a stand-in StatusNotifierWatcher
// (python3-dbus), which registers the icon, reads its properties and pixmap,
// clicks it and its menu. The last cases drive the whole window through it.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "gui/icon.hpp"
#include "gui/quit_signals.hpp"
#include "gui/tray.hpp"
#include "harness.hpp"
#include "log_capture.hpp"
#include "quillory/core/hex.hpp"
#include "session_bus.hpp"

namespace quillory::test {
namespace {

using nlohmann::json;
namespace colours = gui::colours;

const std::vector<tray::MenuEntry> window_menu = {
    {tray::open_item, "Open Quillory"}, {tray::pair_item, "Pair a device…"}, tray::separator, {tray::quit_item, "Quit"}};

// What the handlers received, from the bus thread.
struct Received {
    std::mutex mutex;
    std::vector<tray::MouseEvent> clicks;
    std::vector<std::uint32_t> menu;
    std::atomic<int> ended{0};

    tray::Handlers handlers() {
        return {
            .on_icon_event = [this](tray::MouseEvent e) { std::lock_guard l(mutex); clicks.push_back(e); },
            .on_menu_event = [this](std::uint32_t id) { std::lock_guard l(mutex); menu.push_back(id); },
            .on_gone = [this](const std::string&) { ++ended; },
        };
    }
    std::vector<std::uint32_t> menu_ids() { std::lock_guard l(mutex); return menu; }
    std::vector<tray::MouseEvent> mouse() { std::lock_guard l(mutex); return clicks; }
};

tray::Image icon_image(gui::Rgb colour) {
    return *tray::Image::from_rgba(32, icon::render(32, colour.packed()));
}

std::string render_hex(gui::Rgb colour) {
    const auto rgba = icon::render(32, colour.packed());
    return hex::encode(rgba);
}

Result<std::unique_ptr<tray::TrayIcon>> make_icon(Received& received, std::vector<tray::MenuEntry> menu = window_menu) {
    return tray::create({.id = "quillory", .title = "Quillory", .tooltip = "Quillory",
                         .image = icon_image(colours::grey), .menu = std::move(menu),
                         .handlers = received.handlers()});
}

json query(const std::vector<std::string>& args) {
    auto answer = FakeWatcher::query(args);
    EXPECT_TRUE(answer) << answer.error().joined();
    return answer ? *answer : json();
}

// The n-th space-separated word of an event line.
std::string word(const std::string& line, std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < n && start != std::string::npos; ++i) {
        start = line.find(' ', start);
        if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) return "";
    return line.substr(start, line.find(' ', start) - start);
}

std::string query_error(const std::vector<std::string>& args) {
    auto answer = FakeWatcher::query(args);
    EXPECT_FALSE(answer) << "answered " << answer->dump();
    return answer ? "" : answer.error().joined();
}

class TrayIcon : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.started()) << bus.error();
    }
    void start_watcher(FakeWatcher::Options options = {}) {
        auto started = FakeWatcher::start(options);
        ASSERT_TRUE(started) << started.error().joined();
        watcher.emplace(std::move(*started));
    }
    void create_icon(std::vector<tray::MenuEntry> menu = window_menu) {
        auto made = make_icon(received, std::move(menu));
        ASSERT_TRUE(made) << made.error().joined();
        icon = std::move(*made);
        registered = watcher->next("registered").value_or("");
        ASSERT_FALSE(registered.empty()) << "the watcher saw no registration";
    }

    SessionBus bus;
    std::optional<FakeWatcher> watcher;
    Received received;
    std::unique_ptr<tray::TrayIcon> icon;
    std::string registered;  // "registered NAME PATH ID"
};

TEST_F(TrayIcon, RegistersWithTheWatcherAndShowsItsPropertiesAndPixmap) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_NO_FATAL_FAILURE(create_icon());
    // The watcher read the Id while our registration call was still open.
    const std::regex line(fmt::format(R"(registered org\.kde\.StatusNotifierItem-{}-\d+ /StatusNotifierItem quillory)",
                                      getpid()));
    EXPECT_TRUE(std::regex_match(registered, line)) << registered;

    const json item = query({"item"});
    const std::pair<const char*, json> expected[] = {
        {"Category", "ApplicationStatus"}, {"Id", "quillory"},  {"Title", "Quillory"},
        {"Status", "Active"},              {"ItemIsMenu", false}, {"Menu", "/MenuBar"},
        {"IconName", ""},                  {"WindowId", 0},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(item.value(name, json()), value) << name;
    EXPECT_EQ(item["ToolTip"]["title"], "Quillory");
    EXPECT_EQ(item["ToolTip"]["description"], "");

    // The pixmap, turned back from network-order ARGB32 by the reader, is the drawn icon.
    ASSERT_EQ(item["IconPixmap"].size(), 1u);
    EXPECT_EQ(item["IconPixmap"][0]["width"], 32);
    EXPECT_EQ(item["IconPixmap"][0]["height"], 32);
    EXPECT_EQ(item["IconPixmap"][0]["rgba"], render_hex(colours::grey));
}

TEST_F(TrayIcon, NewImageAndTooltipAreAnnouncedAndServed) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_NO_FATAL_FAILURE(create_icon());
    ASSERT_TRUE(icon->set_tooltip("Quillory: Connected (USB)"));
    EXPECT_TRUE(watcher->next("signal NewToolTip"));
    ASSERT_TRUE(icon->set_image(icon_image(colours::green)));
    EXPECT_TRUE(watcher->next("signal NewIcon"));

    const json item = query({"item"});
    EXPECT_EQ(item["ToolTip"]["title"], "Quillory: Connected (USB)");
    EXPECT_EQ(item["IconPixmap"][0]["rgba"], render_hex(colours::green));
}

TEST_F(TrayIcon, MenuIsServedAsDbusmenu) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    std::vector<tray::MenuEntry> menu = window_menu;
    menu.push_back({9, "Use_adb"});
    ASSERT_NO_FATAL_FAILURE(create_icon(menu));

    const json layout = query({"layout"});
    EXPECT_EQ(layout["layout"]["id"], 0);
    EXPECT_EQ(layout["layout"]["properties"]["children-display"], "submenu");
    const json& children = layout["layout"]["children"];
    ASSERT_EQ(children.size(), 5u);
    const json entries[] = {
        {{"label", "Open Quillory"}, {"enabled", true}, {"visible", true}},
        {{"label", "Pair a device…"}, {"enabled", true}, {"visible", true}},
        {{"type", "separator"}, {"visible", true}},
        {{"label", "Quit"}, {"enabled", true}, {"visible", true}},
        {{"label", "Use__adb"}, {"enabled", true}, {"visible", true}},  // a single "_" would mark an access key
    };
    for (std::size_t i = 0; i < children.size(); ++i) {
        EXPECT_EQ(children[i]["id"], static_cast<int>(i) + 1);
        EXPECT_EQ(children[i]["properties"], entries[i]) << i;
        EXPECT_TRUE(children[i]["children"].empty());
    }

    // As panels ask for parts of it.
    const json labels_only = query({"layout", "0", "-1", "label"});
    EXPECT_EQ(labels_only["layout"]["children"][0]["properties"], (json{{"label", "Open Quillory"}}));
    const json one = query({"layout", "4", "0"});
    EXPECT_EQ(one["layout"]["id"], 4);
    EXPECT_EQ(one["layout"]["properties"]["label"], "Quit");
    const json root_only = query({"layout", "0", "0"});
    EXPECT_TRUE(root_only["layout"]["children"].empty());
    EXPECT_EQ(query({"group-properties", "1", "3", "99"}),
              (json{{{"id", 1}, {"properties", entries[0]}}, {{"id", 3}, {"properties", entries[2]}}}));
    EXPECT_EQ(query({"property", "2", "label"}), "Pair a device…");
    EXPECT_EQ(query({"about-to-show", "0"}), false);
    EXPECT_EQ(query({"about-to-show-group", "0", "1", "99"}), (json{json::array(), {99}}));

    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"layout", "99", "-1"}, {"property", "99", "label"}, {"property", "1", "colour"}, {"about-to-show", "7"}}) {
        EXPECT_TRUE(query_error(bad).starts_with("org.freedesktop.DBus.Error.InvalidArgs")) << bad[0];
    }
}

TEST_F(TrayIcon, ClicksAndMenuEventsReachTheHandlers) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_NO_FATAL_FAILURE(create_icon());
    query({"activate", "10", "20"});
    query({"secondary-activate", "10", "20"});
    query({"context-menu", "10", "20"});
    const auto clicks = received.mouse();
    ASSERT_EQ(clicks.size(), 3u);
    const tray::MouseButton buttons[] = {tray::MouseButton::Left, tray::MouseButton::Middle, tray::MouseButton::Right};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(clicks[i].button, buttons[i]) << i;
        EXPECT_EQ(clicks[i].action, tray::MouseAction::Up) << i;
    }

    // The menu's own numbers (1, 2, 4) come back as the caller's ids.
    query({"event", "1"});
    query({"event", "2"});
    query({"event", "3"});             // the separator: nothing
    query({"event", "1", "hovered"});  // not a click: nothing
    query({"event", "4"});
    EXPECT_TRUE(query_error({"event", "99"}).starts_with("org.freedesktop.DBus.Error.InvalidArgs"));
    EXPECT_EQ(query({"event-group", "2", "99"}), (json{99}));
    EXPECT_EQ(received.menu_ids(),
              (std::vector<std::uint32_t>{tray::open_item, tray::pair_item, tray::quit_item, tray::pair_item}));
}

TEST_F(TrayIcon, WithoutANotificationAreaCreationSaysWhy) {
    Received unused;
    {
        auto made = make_icon(unused);  // a bus, but no watcher on it
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().joined(),
                  "no StatusNotifierWatcher on the session bus (the desktop shows no notification area)");
    }
    {
        ASSERT_NO_FATAL_FAILURE(start_watcher({.host = false}));
        auto made = make_icon(unused);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().joined(), "the StatusNotifierWatcher has no notification area showing icons (no host)");
        EXPECT_FALSE(watcher->next("registered", std::chrono::milliseconds(500)));
    }
    {
        ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillory-test/bus");
        auto made = make_icon(unused);
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().joined().starts_with("can't reach the session bus: ")) << made.error().joined();
    }
    EXPECT_TRUE(unused.mouse().empty());
}

TEST_F(TrayIcon, DroppingTheIconTakesItOffTheBus) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_NO_FATAL_FAILURE(create_icon());
    const std::string name = word(registered, 1);
    icon.reset();
    EXPECT_EQ(watcher->next("unregistered"), "unregistered " + name);
    EXPECT_EQ(received.ended, 0) << "dropped, not ended";
}

TEST_F(TrayIcon, AConnectionTheBusEndsIsReported) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_NO_FATAL_FAILURE(create_icon());
    bus.stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.ended == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(received.ended, 1);
    EXPECT_FALSE(icon->set_tooltip("Quillory: Waiting for a device"));
    icon.reset();
    EXPECT_EQ(received.ended, 1);
}

TEST_F(TrayIcon, AWatcherThatComesBackIsToldAgain) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_NO_FATAL_FAILURE(create_icon());
    watcher->stop();
    EXPECT_TRUE(icon->set_tooltip("Quillory: Waiting for a device"));  // still connected to the bus
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    const auto again = watcher->next("registered");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, registered);
    EXPECT_EQ(query({"item"})["ToolTip"]["title"], "Quillory: Waiting for a device");
}

// Any program on the session bus may call the menu with millions of ids.
// Answers name each item once (unknown ids: at most 64), so a reply can't
// outgrow what the bus carries, which made the bus end the icon's
// connection, nor take minutes to build.
TEST_F(TrayIcon, GroupCallsAnswerEachItemOnceHoweverManyIdsTheyName) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_NO_FATAL_FAILURE(create_icon());
    const json properties = query({"group-properties", "--times", "300000", "4", "1", "99", "1", "0"});
    ASSERT_EQ(properties.size(), 3u) << properties.dump().substr(0, 200);
    EXPECT_EQ(properties[0]["id"], 4);
    EXPECT_EQ(properties[1]["id"], 1);
    EXPECT_EQ(properties[2]["id"], 0);
    EXPECT_EQ(properties[0]["properties"]["label"], "Quit");

    std::vector<std::string> unknown_args{"about-to-show-group", "--times", "15000", "1"};
    json first_64 = json::array();
    for (int id = 100; id < 200; ++id) {
        unknown_args.push_back(std::to_string(id));
        if (id < 164) first_64.push_back(id);
    }
    EXPECT_EQ(query(unknown_args), (json{json::array(), first_64}));

    EXPECT_EQ(query({"event-group", "--times", "100000", "4", "99", "1"}), (json{99}));
    EXPECT_EQ(received.menu_ids(), (std::vector<std::uint32_t>{tray::quit_item, tray::open_item}));

    // Still on the bus, still registered.
    EXPECT_EQ(query({"item"})["Id"], "quillory");
    EXPECT_FALSE(watcher->next("unregistered", std::chrono::milliseconds(300)));
}

// The property names of GetLayout and GetGroupProperties are a list any
// caller may make as long as the bus carries. It is read in one pass, and
// names beyond any a menu has are passed over: the answer comes at once
// (it took minutes) and the icon goes on answering.
TEST_F(TrayIcon, LongPropertyNameListsAreAnsweredAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_NO_FATAL_FAILURE(create_icon());
    const json label{{"label", "Open Quillory"}};
    EXPECT_EQ(query({"group-properties", "--times", "300000", "1", "label"}),
              (json{{{"id", 1}, {"properties", label}}}));
    const json layout = query({"layout", "--times", "300000", "0", "-1", "label"});
    ASSERT_EQ(layout["layout"]["children"].size(), 4u) << layout.dump().substr(0, 200);
    EXPECT_EQ(layout["layout"]["children"][0]["properties"], label);
    EXPECT_EQ(query({"property", "4", "label"}), "Quit");
    EXPECT_FALSE(watcher->next("unregistered", std::chrono::milliseconds(300)));
}

// Quit drops the icon while the bus thread may be busy with a call (here a
// menu handler that doesn't return): the drop doesn't wait for it, and the
// icon leaves the bus once the call is done.
TEST_F(TrayIcon, DroppingTheIconDoesntWaitForACallBeingServed) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Releaser {
        std::promise<void>& release;
        ~Releaser() { release.set_value(); }
    };
    std::optional<Releaser> releaser(std::in_place, release);
    auto made = tray::create({.id = "quillory", .title = "Quillory", .tooltip = "Quillory",
                              .image = icon_image(colours::grey), .menu = window_menu,
                              .handlers = {.on_menu_event = [&entered, released](std::uint32_t) {
                                  entered.set_value();
                                  released.wait();
                              }}});
    ASSERT_TRUE(made) << made.error().joined();
    icon = std::move(*made);
    ASSERT_TRUE(watcher->next("registered"));
    auto click = std::async(std::launch::async, [] { return FakeWatcher::query({"event", "1"}); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    icon.reset();  // returns with the handler still running
    EXPECT_FALSE(watcher->next("unregistered", std::chrono::milliseconds(300)));
    releaser.reset();
    EXPECT_TRUE(watcher->next("unregistered"));
    (void)click.get();
}

// ---------------------------------------------------------------- the window through the icon

class WindowWithBusTray : public Window {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.started()) << bus.error();
        auto started = FakeWatcher::start();
        ASSERT_TRUE(started) << started.error().joined();
        watcher.emplace(std::move(*started));
    }
    // Runs frames until `done` holds (the bus thread's calls arrive on their own time).
    bool frames_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || !h->frame()) return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    SessionBus bus;
    std::optional<FakeWatcher> watcher;
};

TEST_F(WindowWithBusTray, PanelClicksAndMenuEntriesDriveTheWindow) {
    LogCapture log("warn");
    ASSERT_NO_FATAL_FAILURE(open({.start = {.minimized = true}}));  // the program's own tray::create
    ASSERT_TRUE(h->app().tray_state);
    EXPECT_EQ(log.count("no tray icon"), 0u);
    ASSERT_TRUE(watcher->next("registered"));
    h->frame(2);
    EXPECT_FALSE(h->visible());
    EXPECT_TRUE(watcher->next("signal NewToolTip"));
    const json item = query({"item"});
    EXPECT_EQ(item["ToolTip"]["title"], "Quillory: Starting…");
    EXPECT_EQ(item["IconPixmap"][0]["rgba"], render_hex(colours::grey));

    query({"activate", "0", "0"});  // a left click on the icon
    EXPECT_TRUE(frames_until([&] { return h->visible(); }));

    query({"event", "2"});  // "Pair a device…"
    EXPECT_TRUE(frames_until([&] { return h->app().page == gui::Page::Pair; }));
    const auto sent = h->commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<service::ServiceCommand::OpenPairing>(sent[0].value));
    h->screenshot("tray-pair-from-menu");

    h->context().send(gui::ViewportCommand::Close);  // the close button hides it
    EXPECT_TRUE(frames_until([&] { return !h->visible(); }));
    EXPECT_TRUE(h->running());
    query({"event", "1"});  // "Open Quillory"
    EXPECT_TRUE(frames_until([&] { return h->visible(); }));

    query({"event", "4"});  // "Quit"
    EXPECT_TRUE(frames_until([&] { return !h->running(); }));
    EXPECT_TRUE(h->app().quitting);
    h.reset();  // the App and its icon go
    EXPECT_TRUE(watcher->next("unregistered"));
}

// The session bus may end the icon's connection (it did so for a reply
// larger than it carries). A window hidden into an icon that is gone could
// never come back: it shows again, and closing it ends the program.
TEST_F(WindowWithBusTray, WhenTheIconsConnectionEndsTheWindowShowsAndClosingEndsIt) {
    LogCapture log("warn");
    ASSERT_NO_FATAL_FAILURE(open({.start = {.minimized = true}}));
    ASSERT_TRUE(h->app().tray_state);
    ASSERT_TRUE(watcher->next("registered"));
    h->frame(2);
    ASSERT_FALSE(h->visible());

    bus.stop();
    EXPECT_TRUE(frames_until([&] { return h->visible(); }));
    ASSERT_TRUE(h->app().tray_state);
    EXPECT_FALSE(h->app().tray_state->shown);
    EXPECT_EQ(log.count("the tray icon is gone (the session bus ended its connection); closing the window ends Quillory"), 1u);

    h->context().send(gui::ViewportCommand::Close);
    EXPECT_TRUE(frames_until([&] { return !h->running(); }));
}

TEST_F(WindowWithBusTray, TheIconFollowsTheStatusLine) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(watcher->next("registered"));
    status::ServiceStatus s;
    s.listening = true;
    s.listen_error = "Can't listen on port 47100";
    h->set_status(s);
    EXPECT_TRUE(frames_until([&] {
        return query({"item"})["ToolTip"]["title"] == "Quillory: Not running";
    }));
    EXPECT_EQ(query({"item"})["IconPixmap"][0]["rgba"], render_hex(colours::red));
}

// SIGINT and SIGTERM end the program in order, as Quit does: with an icon, a
// close request would only hide the window.
TEST_F(WindowWithBusTray, StopSignalsEndTheWindowAsQuitDoes) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_TRUE(h->app().tray_state);
        {
            auto signals = gui::QuitSignals::install(h->context().waker());
            ASSERT_TRUE(signals) << signals.error().joined();
            h->frame(2);
            ASSERT_EQ(::kill(::getpid(), signal), 0);
            EXPECT_TRUE(frames_until([&] { return !h->running(); }));
            EXPECT_TRUE(h->app().quitting);
        }
        struct sigaction now {};
        sigaction(signal, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);  // handled only while the window runs
        h.reset();
        ASSERT_TRUE(watcher->next("unregistered"));
    }
}

}  // namespace
}  // namespace quillory::test
