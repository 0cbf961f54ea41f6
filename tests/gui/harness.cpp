/*
 * Drives the real window toolkit frame by frame for render tests and reads back what each frame
 * drew. Harness::open builds the toolkit, the shared status, the command channels and the App in
 * that order, then installs an input hook through which every frame takes one queued FrameInput.
 * The click, type, scroll and key helpers queue inputs, then run just enough frames to use them
 * up. Each step clears the text probe first, so find, all, text and the readability checks see
 * only the last painted frame. Screenshots capture a frame's pixels and write them as PNGs, and
 * the channel receivers collect what the window sent.
 */
#include "harness.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>

#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <fmt/format.h>
#include <png.h>

#include <fstream>
#include <set>

#include "quillory/core/process.hpp"

namespace quillory::test {

namespace {

// An application that draws one plain window over the whole frame.
class Canvas final : public gui::Application {
public:
    // Keeps a reference to body, so the function must outlive the Canvas; draw and
    // screenshot_of_draw only create it as a local within the call.
    explicit Canvas(const std::function<void()>& body) : body_(body) {}
    void logic(gui::Context&) override {}
    void update(gui::Context&) override {
        // Pins the window to the viewport's work area, with 16 points of padding, so a widget is
        // drawn at the same place in every frame.
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(viewport->WorkPos);
        ImGui::SetNextWindowSize(viewport->WorkSize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, gui::pt(16, 16));
        ImGui::Begin("canvas", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        body_();
        ImGui::End();
        // Popped after End, so the padding applies to exactly this window.
        ImGui::PopStyleVar();
    }

private:
    const std::function<void()>& body_;
};

// Records into the shared TrayRecord instead of showing anything; every call succeeds and appends,
// so a test sees each image and tooltip in the order they were set.
class RecordingIcon final : public tray::TrayIcon {
public:
    explicit RecordingIcon(std::shared_ptr<TrayRecord> record) : record_(std::move(record)) {}
    Result<void> set_image(const tray::Image& image) override {
        record_->images.push_back(image.bytes());
        return {};
    }
    Result<void> set_tooltip(std::string_view text) override {
        record_->tooltips.emplace_back(text);
        return {};
    }

private:
    std::shared_ptr<TrayRecord> record_;
};

// Created on each call, so a fresh build folder needs no setup; the folder comes from the
// QUILLORY_SCREENSHOT_DIR definition.
std::filesystem::path screenshot_dir() {
    std::filesystem::path dir(QUILLORY_SCREENSHOT_DIR);
    std::filesystem::create_directories(dir);
    return dir;
}

// Mesa unloads its driver with the last context, and what the driver still
// held becomes unreachable: LeakSanitizer would report it at exit, nameless,
// as if it were ours. Kept loaded, it stays reachable from the driver.
void pin_graphics_driver() {
#ifndef _WIN32
    // Each mapped segment of a library has its own line, so the set collapses the repeats to one
    // path per driver; the path starts at the first slash, after the address and inode columns.
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> drivers;
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash != std::string::npos && line.ends_with("_dri.so")) drivers.insert(line.substr(slash));
    }
    // RTLD_NOLOAD only hands back a handle to a driver already loaded and never loads a new one,
    // while RTLD_NODELETE keeps it in memory after the last context closes.
    for (const auto& driver : drivers) (void)dlopen(driver.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}

}  // namespace

gui::TrayFactory recording_tray(std::shared_ptr<TrayRecord> record) {
    // The factory and every icon it makes share one record, so the test can still read it after
    // the window takes ownership of the icon; with fail set, creation returns the error and
    // nothing is recorded.
    return [record](tray::Options options) -> Result<std::unique_ptr<tray::TrayIcon>> {
        if (record->fail) return fail("no notification area here");
        record->created = std::move(options);
        return std::make_unique<RecordingIcon>(record);
    };
}

// ---------------------------------------------------------------- pixels

gui::Rgb Screenshot::at(float x, float y) const {
    // There is no bounds check, so x and y must lie inside the image. Fractions are truncated:
    // at(10.7, 3.2) reads pixel (10, 3) at byte (3 × width + 10) × 4, whose first three bytes are
    // red, green and blue.
    const auto px = static_cast<std::size_t>(x);
    const auto py = static_cast<std::size_t>(y);
    const std::uint8_t* p = &image.rgba[(py * image.width + px) * 4];
    return {p[0], p[1], p[2]};
}

std::uint8_t Screenshot::alpha_at(float x, float y) const {
    const auto px = static_cast<std::size_t>(x);
    const auto py = static_cast<std::size_t>(y);
    // Byte 3 of the pixel's four is its alpha.
    return image.rgba[(py * image.width + px) * 4 + 3];
}

Screenshot Screenshot::crop(ImVec2 min, ImVec2 max, std::string_view part) const {
    // The rectangle is clamped to the image: with min (-5, 10) and max (50, 30) on a
    // 900-pixel-wide frame, the crop starts at x 0 and is 50 × 20 pixels.
    const auto x0 = static_cast<std::uint32_t>(std::max(0.0f, min.x));
    const auto y0 = static_cast<std::uint32_t>(std::max(0.0f, min.y));
    const auto x1 = std::min(image.width, static_cast<std::uint32_t>(max.x));
    const auto y1 = std::min(image.height, static_cast<std::uint32_t>(max.y));
    gui::Image out{x1 - x0, y1 - y0, {}};
    out.rgba.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
    for (std::uint32_t y = y0; y < y1; ++y) {
        const auto* row = &image.rgba[(static_cast<std::size_t>(y) * image.width + x0) * 4];
        // Rows are copied whole, width × 4 bytes at a time, because the source rows are packed one
        // after another.
        out.rgba.insert(out.rgba.end(), row, row + static_cast<std::size_t>(out.width) * 4);
    }
    // For "shots/help.png" and part "dot", the crop goes to "shots/help-dot.png"; a failed write
    // is ignored and the pixels are still returned.
    const auto target = path.parent_path() / (path.stem().string() + "-" + std::string(part) + ".png");
    (void)write_png(target, out);
    return {std::move(out), target};
}

Result<void> write_png(const std::filesystem::path& path, const gui::Image& image) {
    // libpng's simplified API reads the version, size and format from this struct, which must
    // start zeroed.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    // A row stride of 0 tells libpng the rows are packed at width × 4 bytes each, matching
    // gui::Image.
    if (!png_image_write_to_file(&png, path.string().c_str(), 0, image.rgba.data(), 0, nullptr)) {
        // The message is copied before png_image_free releases the struct's resources.
        std::string reason = png.message;
        png_image_free(&png);
        return fail("writing " + path.string() + ": " + reason);
    }
    return {};
}

std::string zbar_decode(const std::filesystem::path& png) {
    // Runs zbarimg so that only the decoded data goes to standard output (--raw) and its status
    // lines are left out (-q).
    process::Command command{.program = "/usr/bin/zbarimg", .args = {"--raw", "-q", png.string()}};
    command.out = process::Stdio::Pipe;
    auto output = process::run(command, std::chrono::seconds(30));
    // When process::run returns an error, the result is empty, the same as for an image with no
    // code.
    if (!output) return {};
    std::string text = output->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// ---------------------------------------------------------------- the harness

gui::AdbSearch Harness::no_adb_search() {
    // Both calls fail at once with a message naming the test, so no adb program is looked for or
    // run.
    return {
        .find = [](gui::SearchState&) { return gui::AdbChoice{gui::AdbChoice::Failed{"no adb search in this test"}}; },
        .check = [](const std::filesystem::path&) { return gui::AdbChoice{gui::AdbChoice::Failed{"no adb check in this test"}}; },
    };
}

Result<std::unique_ptr<Harness>> Harness::open(Options options) {
    std::unique_ptr<Harness> h(new Harness());
    // The config file lives in the harness's own temporary folder.
    h->config_path_ = h->folder_ / "config.toml";
    // Set before the App is created, so the autostart functions resolve XDG_CONFIG_HOME to the
    // temporary folder; the ScopedEnv lasts as long as the harness does.
    h->config_home_.emplace("XDG_CONFIG_HOME", h->config_home().string());
    gui::WindowOptions window = gui::window_options();
    window.theme = options.theme;
    auto toolkit = gui::Toolkit::open(window);
    if (!toolkit) return std::unexpected(toolkit.error());
    h->toolkit_ = std::move(*toolkit);
    // Called after the toolkit opens, once its context has loaded the driver into the process.
    pin_graphics_driver();
    // On every frame the toolkit calls this hook to take the next queued input; the raw pointer
    // refers to the harness that owns the toolkit.
    h->toolkit_->set_input_hook([raw = h.get()](ImGuiIO& io) { raw->apply_input(io); });
    // Each frame the toolkit draws fills the probe, and step clears it.
    h->toolkit_->set_probe(&h->probe_);
    h->resize(options.size);

    // With a running service, its status and command sender are used and commands_ stays empty.
    // Otherwise the fixture status goes into the shared status, and the harness keeps the
    // receiving end of a fresh channel.
    std::optional<service::ServiceHandle> handle = std::move(options.service);
    if (handle) {
        h->status_ = handle->status;
    } else {
        h->status_.update([&](status::ServiceStatus& s) { s = std::move(options.status); });
        auto [command_sender, command_receiver] = make_channel<service::ServiceCommand>();
        h->commands_.emplace(std::move(command_receiver));
        handle = service::ServiceHandle{h->status_, std::move(command_sender)};
    }
    // The injector channel always belongs to the harness, so injector_commands always has a
    // receiver.
    auto [injector_sender, injector_receiver] = make_channel<injector::InjectorCommand>();
    h->injector_commands_.emplace(std::move(injector_receiver));
    config::AppConfig config = config::AppConfig::defaults();
    config.pc_name = "Studio PC";
    // A given config replaces the defaults whole, its name included.
    if (options.config) config = std::move(*options.config);
    // The display state is built from the fixture monitors and from the monitor and aspect of the
    // config actually used.
    auto display = display::DisplayState::create(std::move(options.monitors), config.monitor, config.aspect);
    h->app_ = gui::App::create(h->context(), gui::AppInputs{
        .service_handle = std::move(*handle),
        .injector_sender = std::move(injector_sender),
        .config = std::move(config),
        .config_path = h->config_path_,
        .display_state = display::share(std::move(display)),
        .start = options.start,
        .guard = options.guard,
        .make_tray = std::move(options.tray),
        .autostart = std::move(options.autostart),
        .adb_search = std::move(options.adb_search),
    });
    // begin runs last, once the App and the hooks exist.
    h->toolkit_->begin();
    return h;
}

Harness::~Harness() {
    app_.reset();  // before the toolkit, whose context its textures live on
}

void Harness::set_status(status::ServiceStatus status) {
    status_.update([&](status::ServiceStatus& s) { s = std::move(status); });
}

void Harness::resize(ImVec2 size) {
    // Sizes are given in points, converted with gui::pt, and truncated to whole numbers for the
    // toolkit.
    toolkit_->resize(static_cast<int>(gui::pt(size.x)), static_cast<int>(gui::pt(size.y)));
}

bool Harness::step(gui::Application& application, gui::Image* capture) {
    // Cleared first, so that after the step the probe holds only what this frame drew.
    probe_.items.clear();
    running_ = toolkit_->step(application, capture);
    return running_;
}

bool Harness::frame(int count) {
    // Stops as soon as a step reports the window closed; later calls then run no frames.
    for (int i = 0; i < count && running_; ++i) step(*app_, nullptr);
    return running_;
}

void Harness::draw(const std::function<void()>& body, int count) {
    // The App is not drawn in these frames, but the input hook still takes queued inputs, one per
    // frame.
    Canvas canvas(body);
    for (int i = 0; i < count; ++i) step(canvas, nullptr);
}

const gui::DrawnItem* Harness::find(gui::ItemKind kind, std::string_view text) const {
    // Matches kind and exact text; the first item in draw order wins.
    for (const auto& item : probe_.items) {
        if (item.kind == kind && item.text == text) return &item;
    }
    return nullptr;
}

std::vector<const gui::DrawnItem*> Harness::all(gui::ItemKind kind) const {
    std::vector<const gui::DrawnItem*> found;
    for (const auto& item : probe_.items) {
        if (item.kind == kind) found.push_back(&item);
    }
    return found;
}

std::string Harness::text() const {
    std::string out;
    const gui::DrawnItem* previous = nullptr;
    for (const auto& item : probe_.items) {
        if (item.kind != gui::ItemKind::Label) continue;
        // Two labels are joined when the second starts within half a pixel of the first's right
        // edge, at the same top. So "Connected to " ending at x 120 and "USB" starting at 120.2
        // read "Connected to USB". A label on the next line gets one space, unless either side
        // already has one.
        const bool joined = previous && std::abs(item.min.x - previous->max.x) < 0.5f &&
                            std::abs(item.min.y - previous->min.y) < 0.5f;
        if (previous && !joined && !out.ends_with(' ') && !item.text.starts_with(' ')) out += ' ';
        out += item.text;
        previous = &item;
    }
    return out;
}

void Harness::apply_input(ImGuiIO& io) {
    FrameInput input;
    // An empty queue gives a default input: nothing pressed, no text and no wheel.
    if (!input_.empty()) {
        input = std::move(input_.front());
        input_.pop_front();
    }
    // The mouse position persists across frames until an input moves it; before the first position
    // it is -FLT_MAX, which ImGui takes as no mouse.
    if (input.position) mouse_ = input.position;
    io.MousePos = mouse_ ? *mouse_ : ImVec2(-FLT_MAX, -FLT_MAX);
    // Buttons and keys are reset every frame, so a press lasts only the one frame whose input set
    // it.
    std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
    io.MouseDown[0] = input.down;
    io.KeyCtrl = input.ctrl;
    std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
    // Keys go through the KeyMap table, which gives the index into KeysDown.
    if (input.key) io.KeysDown[io.KeyMap[*input.key]] = true;
    if (!input.chars.empty()) io.AddInputCharactersUTF8(input.chars.c_str());
    // The wheel is set, not added, so it counts only in the frame that queued it.
    io.MouseWheel = input.wheel.y;
    io.MouseWheelH = input.wheel.x;
}

void Harness::move_to(ImVec2 position) {
    // The second frame, with no queued input, keeps the position so the hover state settles.
    input_.push_back({.position = position});
    frame(2);
}

void Harness::click(ImVec2 position) {
    // The press and the release each need a frame of their own, since ImGui reports a click on
    // release.
    input_.push_back({.position = position, .down = true});
    input_.push_back({.position = position, .down = false});
    frame(2);
}

void Harness::click_in_draw(ImVec2 position, const std::function<void()>& body) {
    input_.push_back({.position = position, .down = true});
    input_.push_back({.position = position, .down = false});
    draw(body, 2);
}

void Harness::type(std::string_view text) {
    input_.push_back({.chars = std::string(text)});
    // One frame is enough, because ImGui takes the characters within that frame.
    frame(1);
}

void Harness::scroll(ImVec2 position, ImVec2 notches) {
    // The cursor arrives a frame before the wheel, so the window under it is the hovered one that
    // scrolls; the third frame draws the scrolled page.
    input_.push_back({.position = position});
    input_.push_back({.position = position, .wheel = notches});
    frame(3);
}

void Harness::press(ImGuiKey key, int times) {
    for (int i = 0; i < times; ++i) {
        // Each press gets a down frame and then an empty frame, so three presses count as three
        // separate presses rather than one held key.
        input_.push_back({.key = key});
        input_.push_back({});
        frame(2);
    }
}

void Harness::shortcut(ImGuiKey key) {
    // Ctrl and the key are down in the same frame, and the empty input releases both.
    input_.push_back({.ctrl = true, .key = key});
    input_.push_back({});
    frame(2);
}

void Harness::ctrl_click(const gui::DrawnItem& item) {
    input_.push_back({.position = item.centre(), .down = true, .ctrl = true});
    input_.push_back({.position = item.centre(), .down = false, .ctrl = true});
    frame(2);
}

void Harness::drag(ImVec2 from, ImVec2 to) {
    // The middle frame moves with the button held, which ImGui reads as a drag.
    input_.push_back({.position = from, .down = true});
    input_.push_back({.position = to, .down = true});
    input_.push_back({.position = to, .down = false});
    frame(3);
}

Screenshot Harness::save(std::string_view name, gui::Image image) const {
    auto path = screenshot_dir() / (std::string(name) + ".png");
    (void)write_png(path, image);
    return {std::move(image), path};
}

Screenshot Harness::screenshot(std::string_view name) {
    frame(2);  // layout settles (tables measure in their first frame)
    gui::Image image;
    probe_.items.clear();
    // Does what step does, but passes an image so this third frame's pixels are captured.
    running_ = toolkit_->step(*app_, &image);
    return save(name, std::move(image));
}

std::vector<std::string> Harness::look_at_page(std::string_view name) {
    const ImVec2 size = toolkit_->size();
    // A point 100 points in from the right edge and halfway down, where the wheel scrolls the
    // page.
    const ImVec2 over_page{size.x - gui::pt(100), size.y / 2};
    std::vector<std::string> problems;
    auto check = [&](std::string_view where, bool at_top) {
        for (const auto& item : probe_.items) {
            const std::string what = fmt::format("{} ({}): \"{}\"", name, where, item.text);
            // The side is checked for every item, visible or not; the top and bottom are checked
            // only for items in sight, at the end that was just shown.
            if (item.max.x > size.x + 0.5f) problems.push_back(what + " is cut off at the side");
            if (!item.visible) continue;
            if (at_top && item.min.y < -0.5f) problems.push_back(what + " starts above the window");
            if (!at_top && item.max.y > size.y + 0.5f) problems.push_back(what + " ends below the window");
        }
    };
    screenshot(name);
    check("top", true);
    // Twice, as a user does: the first turn is limited by the height the page
    // had before it scrolled, which can fall a few pixels short of its end.
    scroll(over_page, {0, -1000});
    scroll(over_page, {0, -1000});
    screenshot(std::string(name) + "-end");
    check("end", false);
    // One turn back toward the top, so the page is left near where it was found.
    scroll(over_page, {0, 1000});
    return problems;
}

Screenshot Harness::screenshot_of_draw(std::string_view name, const std::function<void()>& body) {
    // Two frames let the widget's layout settle before the third frame is captured.
    draw(body, 2);
    Canvas canvas(body);
    gui::Image image;
    step(canvas, &image);
    return save(name, std::move(image));
}

void expect_readable(const Harness& h, std::string_view name) {
    const float width = h.toolkit().size().x;
    std::vector<const gui::DrawnItem*> shown;
    for (const auto& item : h.drawn()) {
        if (item.visible) shown.push_back(&item);
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const gui::DrawnItem& a = *shown[i];
        EXPECT_LE(a.max.x, width + 0.5f) << name << ": \"" << a.text << "\" goes past the window";
        for (std::size_t j = i + 1; j < shown.size(); ++j) {
            const gui::DrawnItem& b = *shown[j];
            // The overlap is the width and height of the intersection of the two boxes, and both
            // must exceed one pixel. Boxes spanning x 10–60 and 59–100 share one pixel and pass.
            const float across = std::min(a.max.x, b.max.x) - std::max(a.min.x, b.min.x);
            const float down = std::min(a.max.y, b.max.y) - std::max(a.min.y, b.min.y);
            EXPECT_FALSE(across > 1.0f && down > 1.0f)
                << name << ": \"" << a.text << "\" and \"" << b.text << "\" overlap";
        }
    }
}

void look_at_both_sizes(Harness& h, std::string_view name) {
    // File names carry the size, such as "home-900x680" and "home-720x520".
    for (ImVec2 size : {initial_size, smallest_size}) {
        h.resize(size);
        const std::string file = fmt::format("{}-{}x{}", name, size.x, size.y);
        h.screenshot(file);
        expect_readable(h, file);
    }
    // The extra frames repaint at the initial size before the test goes on.
    h.resize(initial_size);
    h.frame(2);
}

std::vector<service::ServiceCommand> Harness::commands() {
    std::vector<service::ServiceCommand> sent;
    if (!commands_) return sent;  // a running service took them
    while (auto command = commands_->try_recv()) sent.push_back(std::move(*command));
    return sent;
}

std::vector<injector::InjectorCommand> Harness::injector_commands() {
    std::vector<injector::InjectorCommand> sent;
    while (auto command = injector_commands_->try_recv()) sent.push_back(std::move(*command));
    return sent;
}

}  // namespace quillory::test
