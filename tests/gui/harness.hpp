#pragma once
// Render tests of the window: the real toolkit (GLFW, OpenGL through Mesa,
// ImGui) under Xvfb, with an App built the way gui::run builds it, from a
// fixture status and a command channel the test reads instead of a service.
//
//   auto h = test::Harness::open({.status = fixture});     // 900 x 680
//   h->frame();                                            // one painted frame
//   EXPECT_TRUE(h->find(gui::ItemKind::Label, "Home"));    // what it drew
//   h->click(*h->find(gui::ItemKind::NavEntry, "Devices"));
//   auto shot = h->screenshot("devices");                  // PNG under the build folder
//   auto sent = h->commands();                             // ServiceCommands the window sent
//
// Widgets can also be drawn on their own, in a plain window:
//
//   h->draw([] { widgets::status_dot(gui::colours::green); });
//
// Test cases derive from the fixture `Window`:
//
//   TEST_F(Window, DevicesPageListsTheDevices) {
//       ASSERT_NO_FATAL_FAILURE(open({.status = fixture, .start = {.page = gui::Page::Devices}}));
//       ...
//   }

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "gui/app.hpp"
#include "gui/toolkit.hpp"
#include "quillory/core/channel.hpp"
#include "quillory/core/error.hpp"
#include "service/service.hpp"
#include "status/status.hpp"
#include "test_env.hpp"
#include "test_files.hpp"

namespace quillory::test {

// The window sizes every page is looked at: the initial one and the smallest.
inline const ImVec2 initial_size{900, 680};
inline const ImVec2 smallest_size{720, 520};

// A notification-area icon that records what the window does with it, and
// hands the test the handlers the window installed.
struct TrayRecord {
    bool fail = false;  // creation fails with "no notification area here"
    std::optional<tray::Options> created;  // what the window asked for
    std::vector<std::vector<std::uint8_t>> images;  // every set_image, as bytes
    std::vector<std::string> tooltips;              // every set_tooltip
};
gui::TrayFactory recording_tray(std::shared_ptr<TrayRecord> record);

// The pixels of a frame, with the PNG they were saved to.
struct Screenshot {
    gui::Image image;
    std::filesystem::path path;
    gui::Rgb at(float x, float y) const;
    std::uint8_t alpha_at(float x, float y) const;
    // The part inside the rectangle, saved next to the whole as "{name}-{part}.png".
    Screenshot crop(ImVec2 min, ImVec2 max, std::string_view part) const;
};

// Writes RGBA pixels as a PNG (libpng).
Result<void> write_png(const std::filesystem::path& path, const gui::Image& image);
// The text zbarimg reads from a PNG; empty when it finds no code.
std::string zbar_decode(const std::filesystem::path& png);

class Harness {
public:
    struct Options {
        status::ServiceStatus status{};
        gui::StartOptions start{};
        gui::TrayFactory tray = tray::create;  // the real one: fails without a session bus of the test's own
        ImVec2 size = initial_size;
        gui::Theme theme = gui::Theme::Dark;
        instance::InstanceGuard* guard = nullptr;
        std::optional<config::AppConfig> config{};  // default: the defaults, named "Studio PC"
        std::vector<monitors::Monitor> monitors{};  // what the display state lists
        // The real functions, on an autostart folder in the harness's own
        // XDG_CONFIG_HOME (a temporary folder).
        gui::AutostartSwitch autostart{};
        gui::AdbSearch adb_search = no_adb_search();  // never a real adb outside a network namespace
        std::optional<service::ServiceHandle> service{};  // a running service instead of the recorded commands
    };

    // A search that only says that this test has none.
    static gui::AdbSearch no_adb_search();

    static Result<std::unique_ptr<Harness>> open(Options options);
    ~Harness();

    gui::App& app() { return *app_; }
    gui::Toolkit& toolkit() { return *toolkit_; }
    const gui::Toolkit& toolkit() const { return *toolkit_; }
    gui::Context& context() { return toolkit_->context(); }
    status::SharedStatus& status() { return status_; }
    const std::filesystem::path& config_path() const { return config_path_; }
    // The harness's XDG_CONFIG_HOME, where the autostart entry goes.
    std::filesystem::path config_home() const { return folder_ / "xdg-config"; }

    // Replaces the whole status (one update, so the repaint hook runs).
    void set_status(status::ServiceStatus status);
    void resize(ImVec2 size);

    // Passes of the loop without waiting; the probe holds the last painted
    // frame. False once the window has closed.
    bool frame(int count = 1);
    bool running() const { return running_; }
    bool visible() { return context().visible(); }

    // A frame of a plain window as big as the toolkit's, drawing `body`.
    void draw(const std::function<void()>& body, int count = 1);

    // What the last painted frame drew.
    const std::vector<gui::DrawnItem>& drawn() const { return probe_.items; }
    const gui::DrawnItem* find(gui::ItemKind kind, std::string_view text) const;
    std::vector<const gui::DrawnItem*> all(gui::ItemKind kind) const;
    // The labels as a person reads them: runs that touch are joined, others
    // get one space between them (also across a line break).
    std::string text() const;
    bool shows(std::string_view words) const { return text().find(words) != std::string::npos; }

    // Input through ImGui's IO, one step per frame.
    void move_to(ImVec2 position);
    void click(ImVec2 position);
    void click(const gui::DrawnItem& item) {
        EXPECT_TRUE(item.visible) << "\"" << item.text << "\" is out of sight: scroll to it first";
        click(item.centre());
    }
    // A click with Ctrl held (a number field then takes typing).
    void ctrl_click(const gui::DrawnItem& item);
    // Press at `from`, move to `to` while held, release there.
    void drag(ImVec2 from, ImVec2 to);
    void type(std::string_view text);
    void press(ImGuiKey key, int times = 1);
    // The key with Ctrl held (Ctrl+A selects a field's text).
    void shortcut(ImGuiKey key);
    // Mouse wheel notches over `position` (negative y scrolls down, as the
    // system reports it; x scrolls sideways).
    void scroll(ImVec2 position, ImVec2 notches);
    // The same, for a widget frame.
    void click_in_draw(ImVec2 position, const std::function<void()>& body);

    // Paints a frame and saves it as "{name}.png" under the build folder.
    Screenshot screenshot(std::string_view name);
    // Looks at the page as a user would, from its top ("{name}.png") and
    // scrolled to its end ("{name}-end.png"), then scrolls back. Returns what
    // doesn't fit: anything cut off at the window's side, or out of reach
    // above the top or below the end.
    std::vector<std::string> look_at_page(std::string_view name);
    Screenshot screenshot_of_draw(std::string_view name, const std::function<void()>& body);

    // Every ServiceCommand the window sent since the last call.
    std::vector<service::ServiceCommand> commands();
    // Every command the window sent the injector since the last call.
    std::vector<injector::InjectorCommand> injector_commands();

private:
    struct FrameInput {
        std::optional<ImVec2> position{};
        bool down = false;
        bool ctrl = false;
        std::string chars{};
        std::optional<ImGuiKey> key{};
        ImVec2 wheel{};
    };

    Harness() = default;
    void apply_input(ImGuiIO& io);
    bool step(gui::Application& application, gui::Image* capture);
    Screenshot save(std::string_view name, gui::Image image) const;

    TempDir folder_;
    std::optional<ScopedEnv> config_home_;
    std::filesystem::path config_path_;
    std::unique_ptr<gui::Toolkit> toolkit_;  // outlives the App and its textures
    status::SharedStatus status_;
    std::optional<Receiver<service::ServiceCommand>> commands_;
    std::optional<Receiver<injector::InjectorCommand>> injector_commands_;
    std::unique_ptr<gui::App> app_;
    gui::TextProbe probe_;
    std::deque<FrameInput> input_;
    std::optional<ImVec2> mouse_;
    bool running_ = true;
};

// What a person needs to read the last frame: everything in sight ends inside
// the window, and no two things drawn overlap (text cut off at a cell's or the
// window's edge, or drawn over other text, fails here). `name` goes into the
// failure messages.
void expect_readable(const Harness& h, std::string_view name);

// Screenshots of the window at the initial and the smallest size, saved as
// "{name}-{width}x{height}", each checked with expect_readable; the window is
// back at its initial size afterwards.
void look_at_both_sizes(Harness& h, std::string_view name);

// The fixture of the window's tests: `open` makes `h`, or fails the case.
class Window : public ::testing::Test {
protected:
    void open(Harness::Options options = {}) {
        auto opened = Harness::open(std::move(options));
        ASSERT_TRUE(opened) << opened.error().joined();
        h = std::move(*opened);
    }
    // A window showing `page` (any window before it is closed first: one at a time).
    void open_page(gui::Page page, Harness::Options options = {}) {
        options.start.page = page;
        h.reset();
        ASSERT_NO_FATAL_FAILURE(open(std::move(options)));
        h->frame(2);
    }
    // A copy of what the last frame drew (the probe's list is refilled by
    // every frame); the case fails when there is none.
    gui::DrawnItem item(gui::ItemKind kind, std::string_view text) {
        const auto* found = h->find(kind, text);
        EXPECT_NE(found, nullptr) << text;
        return found ? *found : gui::DrawnItem{};
    }
    std::unique_ptr<Harness> h;
};

}  // namespace quillory::test
