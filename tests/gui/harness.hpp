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
#include "service/status.hpp"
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
        instance::InstanceGuard* guard = nullptr;
    };

    static Result<std::unique_ptr<Harness>> open(Options options);
    ~Harness();

    gui::App& app() { return *app_; }
    gui::Toolkit& toolkit() { return *toolkit_; }
    gui::Context& context() { return toolkit_->context(); }
    status::SharedStatus& status() { return status_; }
    const std::filesystem::path& config_path() const { return config_path_; }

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

    // Input through ImGui's IO, one step per frame.
    void move_to(ImVec2 position);
    void click(ImVec2 position);
    void click(const gui::DrawnItem& item) { click(item.centre()); }
    void type(std::string_view text);
    void press(ImGuiKey key);
    // The same, for a widget frame.
    void click_in_draw(ImVec2 position, const std::function<void()>& body);

    // Paints a frame and saves it as "{name}.png" under the build folder.
    Screenshot screenshot(std::string_view name);
    Screenshot screenshot_of_draw(std::string_view name, const std::function<void()>& body);

    // Every ServiceCommand the window sent since the last call.
    std::vector<service::ServiceCommand> commands();

private:
    struct FrameInput {
        std::optional<ImVec2> position{};
        bool down = false;
        std::string chars{};
        std::optional<ImGuiKey> key{};
    };

    Harness() = default;
    void apply_input(ImGuiIO& io);
    bool step(gui::Application& application, gui::Image* capture);
    Screenshot save(std::string_view name, gui::Image image) const;

    TempDir folder_;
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

// The fixture of the window's tests: `open` makes `h`, or fails the case.
class Window : public ::testing::Test {
protected:
    void open(Harness::Options options = {}) {
        auto opened = Harness::open(std::move(options));
        ASSERT_TRUE(opened) << opened.error().joined();
        h = std::move(*opened);
    }
    std::unique_ptr<Harness> h;
};

}  // namespace quillory::test
