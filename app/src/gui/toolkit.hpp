#pragma once
// The window toolkit: the one layer over Dear ImGui, GLFW and OpenGL. The
// window's pages draw through it (and use ImGui only for layout: rows, ids,
// tables), never GLFW or OpenGL, so the Windows build reuses them as they are.
//
// What it gives:
// - the main loop, which sleeps while nothing changes and runs the
//   application's `logic` on every wake-up (also while the window is hidden)
//   and its `update` for every painted frame;
// - repaint requests from any thread (`Waker`), and delayed repaints;
// - viewport commands (show, hide, focus, un-minimise, close), carried out
//   after `logic`, and the close request that `logic` may cancel;
// - text styles in points, `pt()` for the monitor's content scale, the
//   theme's colours, and the widgets the pages draw with; every widget
//   reports what it drew to a `TextProbe` when a test installed one;
// - textures from RGBA pixels.
//
// A page:
//
//   void pages::example(App& app, const status::ServiceStatus& status) {
//       gui::label("Plain text that wraps at the available width.");
//       gui::label("Title", {.size = 18, .colour = colours::green, .strong = true});
//       gui::space(8);
//       if (gui::button("Start pairing", {.text_size = 17})) app.service_handle.send({...});
//   }

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/colours.hpp"
#include "quillory/core/error.hpp"

struct GLFWwindow;

namespace quillory::gui {

// ---------------------------------------------------------------- units

// Points (logical pixels) to the window's pixels, by the monitor's content
// scale at the time the window opened.
float pt(float points);
ImVec2 pt(float x, float y);

// ---------------------------------------------------------------- text

enum class Family : std::uint8_t { Proportional, Monospace };

// The text styles, with their sizes in points: Body 15, Button 15,
// Heading 22, Small 12.5 (proportional) and Monospace 15.
enum class TextStyle : std::uint8_t { Body, Button, Heading, Small, Monospace };
Family style_family(TextStyle style);
float style_size(TextStyle style);

struct TextOptions {
    TextStyle style = TextStyle::Body;
    float size = 0;                // points; 0 takes the style's size
    std::optional<Rgb> colour{};   // wins over `strong`
    bool strong = false;           // the theme's strong text colour, same font
    bool wrap = true;              // wrap at the available width
};

// Makes a font current for the scope. Sizes the window doesn't carry use the
// nearest one of the family.
class FontScope {
public:
    explicit FontScope(Family family, float size);
    explicit FontScope(TextStyle style, float size = 0);
    ~FontScope();
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;
};

// The theme's colours.
Rgb text_colour();
Rgb strong_text_colour();
Rgb weak_text_colour();
ImU32 faint_fill();       // barely different from the panel: cards, striped rows
ImVec4 side_panel_fill();

// ---------------------------------------------------------------- textures

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // rows from the top, not premultiplied
};

enum class TextureFilter : std::uint8_t { Linear, Nearest };

// A texture on the window's graphics context; released when the last
// reference goes (after the window has closed, nothing is left to release).
class Texture {
public:
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    ImTextureID id() const;
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    const std::string& name() const { return name_; }

    struct Life;
    Texture(unsigned gl_name, std::uint32_t width, std::uint32_t height, std::string name,
            std::shared_ptr<Life> life);

private:
    unsigned gl_name_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::string name_;
    std::shared_ptr<Life> life_;
};

// ---------------------------------------------------------------- widgets
// Sizes in points. Each reports to the probe (tests) what it drew.

// A label; outside text (names, addresses) is drawn as it is, never formatted.
// Wrapped lines break at spaces only, so a version ("37.0.1") or a path
// stays whole unless it is wider than the line by itself.
void label(std::string_view text, const TextOptions& options = {});

// How wide [s, e) of a text is drawn, in pixels.
using TextWidth = std::function<float(const char* s, const char* e)>;

// Where a line of `text` in the current font, at most `width` pixels wide,
// ends: after the last whole word that fits (words are separated by spaces;
// a line feed ends the line). `text.data()` when not even the first word fits.
const char* line_end(std::string_view text, float width);
// The same, for text whose width `measure` knows (drawn in pieces, say).
const char* line_end(std::string_view text, float width, const TextWidth& measure);

// The first line of `text` wrapped at `width`: [text.data(), end) is drawn,
// and the next line starts at `next`, after the line feed that ended this one
// or the blanks it broke at. Lines break at spaces only; a word wider than
// the line by itself is broken, between whole characters, where it overflows.
struct LineBreak {
    const char* end;
    const char* next;
};
LineBreak break_line(std::string_view text, float width, const TextWidth& measure);

struct ButtonOptions {
    float text_size = 0;  // points; 0 takes the Button style's size
    bool enabled = true;  // a disabled button is greyed and ignores clicks
    std::optional<Rgb> text_colour{};
};
// True in the frame it was clicked.
bool button(std::string_view text, const ButtonOptions& options = {});

// Lines up the next label with the buttons on its line (their text's
// baseline), for rows that mix labels and buttons.
void align_to_buttons();

// A navigation entry: a selectable area of the given size with its text at
// `text_size`, drawn with the selection highlight and a frame when selected,
// without a frame unless hovered otherwise. True when clicked.
bool nav_entry(std::string_view text, bool selected, ImVec2 size_pt, float text_size);

// The texture scaled to exactly `size_pt`.
void image(const Texture& texture, ImVec2 size_pt);

// A tab of a row of tabs: as wide as its text, drawn like a navigation
// entry. True when clicked.
bool tab(std::string_view text, bool selected);

// A collapsible section: a header as wide as the page with `title` and the
// open/closed indicator. Open the first time; after that it stays as the user
// left it while the program runs (keyed by the title). True while open.
bool section(std::string_view title);

// A link: a click asks the frame to open `url` (see Context::take_open_urls).
bool hyperlink(std::string_view text, std::string_view url);

// A bar `width_pt` wide, `fraction` (0 to 1) filled, with `overlay` on it.
void progress_bar(float fraction, float width_pt, std::string_view overlay);

// Vertical space of exactly `points` added to the layout.
void space(float points);

// A check box with its text; a click flips `value`. True when it changed.
bool checkbox(std::string_view text, bool& value);

// A radio button, drawn chosen when `active`. True when clicked; the caller
// stores the choice.
bool radio(std::string_view text, bool active);

// Widths of fields are in points; a field never grows past the rest of its row.
struct TextFieldOptions {
    float width_pt = 0;        // 0: the rest of the row
    bool take_focus = false;   // give it the keyboard in this frame
    std::string_view hint{};   // shown, greyed, while the field is empty
};
// What became of a text field in this frame.
struct TextFieldResult {
    bool changed = false;   // the text was edited
    bool released = false;  // the field let go of the keyboard (a click elsewhere, Tab, Enter, Escape)
    bool entered = false;   // Enter was pressed
    bool escaped = false;   // Escape was pressed (the field is back to what it held before)
};
// A single-line text field editing `text`, under an id of its own; a field
// given the keyboard selects what it holds, so typing replaces it.
TextFieldResult text_field(std::string_view id, std::string& text, const TextFieldOptions& options = {});

// A whole number that is dragged (`speed` per pixel) or typed (Ctrl+click or
// a double-click), kept between `min` and `max`. True when it changed.
bool number_field(std::string_view id, int& value, int min, int max, float speed, float width_pt);

// A combo box showing `preview` while closed; open, one selectable entry per
// text. The index of the entry clicked in this frame, if any.
struct ComboEntry {
    std::string text;
    bool selected = false;
};
std::optional<std::size_t> combo(std::string_view id, std::string_view preview, const std::vector<ComboEntry>& entries,
                                 float width_pt);

// A button that opens a menu below it; `body` draws the menu's entries while
// it is open, and `close_menu` inside it closes it, as do Escape and a click
// elsewhere.
void menu_button(std::string_view text, const std::function<void()>& body);
void close_menu();

// An arc one text line high, for work under way. Turning, it moves on a
// step a few times a second, so the window paints only that often; still
// (while the work waits for the user elsewhere), it asks for no frames.
void spinner(bool turning = true);

// ---------------------------------------------------------------- probe

enum class ItemKind : std::uint8_t {
    Label, Button, NavEntry, Link, Image, ProgressBar, Dot, Tab, Section,
    Checkbox, Radio, TextField, Number, Combo, ComboEntry, Spinner,
    Other
};

// One thing a widget drew, in window pixels.
struct DrawnItem {
    ItemKind kind = ItemKind::Label;
    // The label, button text, link text, overlay, a field's contents, a
    // number's digits, a combo's preview; the texture name of an image.
    std::string text{};
    std::string detail{};  // a link's address, a text field's hint
    Rgb colour{};        // text colour; the fill of a dot
    bool strong = false;
    Family family = Family::Proportional;
    float size = 0;  // points
    bool enabled = true;
    bool selected = false;  // also: an open section, a ticked check box, a chosen radio button, a field that has the keyboard
    bool visible = true;    // not scrolled out of its area (then it is laid out but not drawn)
    ImVec2 min{};
    ImVec2 max{};
    ImVec2 centre() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
};

// Everything the widgets drew in the frames it was installed for (tests).
struct TextProbe {
    std::vector<DrawnItem> items;
};

// For widgets built elsewhere: reports an item drawn through ImGui directly.
// Takes the last item's rectangle.
void record(DrawnItem item);

// ---------------------------------------------------------------- context

// Wakes the loop from any thread, also after the window has closed (then it
// does nothing).
class Waker {
public:
    void request_repaint();
    // Asks the application to end as its own Quit does (the system asked the
    // program to stop); the next `logic` sees it through `take_quit`.
    void request_quit();
    bool take_quit();

    // The toolkit's side.
    bool take();          // clears the request; true when one was pending
    bool pending() const;
    void close();         // no more wake-ups reach the system
private:
    std::atomic<bool> requested_{false};
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    bool open_ = true;
};

enum class ViewportCommand : std::uint8_t { Show, Hide, Focus, Unminimize, Close };

// The handle the application works with, on the main thread.
class Context {
public:
    // For other threads and hooks: keep it as long as needed.
    const std::shared_ptr<Waker>& waker() const { return waker_; }
    void request_repaint() const { waker_->request_repaint(); }
    // Another frame within `delay`.
    void request_repaint_after(std::chrono::steady_clock::duration delay);
    // When the next delayed repaint is due, if one is.
    std::optional<std::chrono::steady_clock::time_point> repaint_due() const { return repaint_at_; }

    // Carried out in order after `logic` returns. Close raises a close
    // request that the next `logic` sees.
    void send(ViewportCommand command) { commands_.push_back(command); }

    // The window system (or a Close command) asked to close the window since
    // the last pass; unless `logic` cancels it, the loop ends.
    bool close_requested() const { return close_requested_; }
    void cancel_close() { close_cancelled_ = true; }

    bool visible() const;

    // Links that widgets asked to open during this frame, in order.
    void open_url(std::string url) { open_urls_.push_back(std::move(url)); }
    std::vector<std::string> take_open_urls();

    // Uploads the pixels; fails when the graphics context refuses them.
    Result<std::shared_ptr<Texture>> load_texture(std::string name, const Image& image, TextureFilter filter);

private:
    friend class Toolkit;
    friend struct ToolkitCallbacks;
    explicit Context(GLFWwindow* window);

    GLFWwindow* window_;
    std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
    std::shared_ptr<Texture::Life> life_;
    std::vector<ViewportCommand> commands_;
    std::optional<std::chrono::steady_clock::time_point> repaint_at_;
    std::vector<std::string> open_urls_;
    bool close_requested_ = false;
    bool close_cancelled_ = false;
};

// ---------------------------------------------------------------- loop

class Application {
public:
    virtual ~Application() = default;
    // Every pass of the loop, also while the window is hidden.
    virtual void logic(Context& context) = 0;
    // Every painted frame, after `logic`.
    virtual void update(Context& context) = 0;
};

enum class Theme : std::uint8_t { Dark, Light };

struct WindowOptions {
    std::string title;
    std::string app_id;  // the X11 class, the Wayland app id
    ImVec2 size{900, 680};      // points
    ImVec2 min_size{720, 520};  // points
    Image icon{};               // square RGBA; none when empty
    Theme theme = Theme::Dark;
};

class Toolkit {
public:
    // Opens the window (hidden until `begin`), its OpenGL context, the fonts
    // and the theme. Fails with the system's reason.
    static Result<std::unique_ptr<Toolkit>> open(const WindowOptions& options);
    ~Toolkit();
    Toolkit(const Toolkit&) = delete;
    Toolkit& operator=(const Toolkit&) = delete;

    Context& context() { return context_; }

    // Creates the application, then loops until a close request is let
    // through; the application is dropped before the window. Fails when the
    // display server went away (the window then ended as if closed).
    Result<void> run(const std::function<std::unique_ptr<Application>(Context&)>& create);

    // The pieces of `run`, for tests that drive frames themselves:
    // carries out the commands queued while the application was created and
    // shows the window unless one of them hid it;
    void begin();
    // one pass without waiting: events, `logic`, viewport commands, and a
    // frame when the window is visible (read back into `capture` when
    // given). False once the window has closed.
    bool step(Application& app, Image* capture = nullptr);
    // sleeps until input, a repaint request or a due repaint.
    void wait();

    // Tests: the window's inner size in pixels (waits until the X server has
    // applied it), input written into ImGui's IO after the system's, and the
    // probe for the frames that follow.
    void resize(int width, int height);
    ImVec2 size() const;
    void set_input_hook(std::function<void(ImGuiIO&)> hook) { input_hook_ = std::move(hook); }
    void set_probe(TextProbe* probe) { probe_ = probe; }

private:
    Toolkit(GLFWwindow* window, ImGuiContext* imgui);
    bool lost_display();
    void paint(Application& app, Image* capture);
    void apply_commands();

    GLFWwindow* window_;
    ImGuiContext* imgui_;
    Context context_;
    std::function<void(ImGuiIO&)> input_hook_;
    TextProbe* probe_ = nullptr;
    int settle_frames_ = 0;
    bool close_pending_ = false;  // from a Close command, seen by the next pass

    friend struct ToolkitCallbacks;
};

}  // namespace quillory::gui
