/*
 * Joins GLFW, OpenGL and Dear ImGui into one window with its own widgets, fonts, theme and
 * textures. `Toolkit::open` creates the window, the ImGui context, the palette and the baked
 * fonts. `run` then alternates `step` and `wait`. `step` polls events, lets the application's
 * `logic` decide about closing, and paints through `update` only while the window is shown; `wait`
 * sleeps until a waker request, a scheduled repaint or input. Widgets read the module-level
 * `state` (scale, palette, fonts), and during a paint also the probe that records drawn items and
 * the context used for links and repaints.
 */
#include "gui/toolkit.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_stdlib.h>
#include <fmt/format.h>
#include <imgui_stdlib.h>
#include <stb_truetype.h>

#include "gui/fonts.hpp"
#include "gui/window_system.hpp"
#include "quillory/core/log.hpp"
#include "quillory/core/native_text.hpp"

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F  // OpenGL 1.2; Windows' gl.h stops at 1.1
#endif

namespace quillory::gui {

namespace {

constexpr const char* log_target = "quillory::gui";

// ---------------------------------------------------------------- state of the one window
// ImGui keeps its context in a global; the layer's own frame state sits
// beside it. Main thread only.

struct Palette {
    // The window background and the colour each frame is cleared to.
    ImVec4 central;
    // Handed out by side_panel_fill.
    ImVec4 side;
    ImVec4 border;
    ImVec4 text;
    ImVec4 strong;
    ImVec4 weak;
    ImVec4 button;
    ImVec4 button_hovered;
    ImVec4 button_active;
    ImVec4 frame;
    ImVec4 control_edge;  // 3:1 or more against the page and a card's fill
    ImVec4 accent;
    ImVec4 selection;
    ImVec4 hover;
    // Translucent fill of cards and alternate table rows, so it lightens or darkens whatever lies
    // beneath.
    ImVec4 faint;
    ImVec4 link;
    ImVec4 popup;
};

// Converts 0–255 channels to ImGui's 0–1 floats; for example, 51 gives 0.2.
ImVec4 rgb(int r, int g, int b, float a = 1.0f) {
    return {static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, a};
}

// Both palettes are constant; apply_theme only switches which one `state` points at.
const Palette dark_palette{
    .central = rgb(30, 31, 34),
    .side = rgb(23, 24, 27),
    .border = rgb(52, 54, 59),
    .text = rgb(206, 208, 213),
    .strong = rgb(255, 255, 255),
    .weak = rgb(138, 140, 146),
    .button = rgb(54, 57, 63),
    .button_hovered = rgb(68, 72, 80),
    .button_active = rgb(82, 88, 98),
    .frame = rgb(41, 43, 47),
    .control_edge = rgb(118, 122, 130),
    .accent = rgb(48, 110, 190),
    .selection = rgb(40, 72, 115),
    .hover = rgb(42, 44, 49),
    .faint = rgb(255, 255, 255, 0.035f),
    .link = rgb(100, 165, 240),
    .popup = rgb(36, 37, 41),
};

const Palette light_palette{
    .central = rgb(250, 250, 251),
    .side = rgb(238, 239, 242),
    .border = rgb(212, 214, 219),
    .text = rgb(50, 52, 57),
    .strong = rgb(0, 0, 0),
    .weak = rgb(115, 118, 124),
    .button = rgb(226, 228, 232),
    .button_hovered = rgb(212, 215, 221),
    .button_active = rgb(196, 200, 208),
    .frame = rgb(236, 237, 240),
    .control_edge = rgb(122, 126, 134),
    .accent = rgb(38, 110, 200),
    .selection = rgb(205, 224, 248),
    .hover = rgb(226, 228, 233),
    .faint = rgb(0, 0, 0, 0.03f),
    .link = rgb(22, 100, 200),
    .popup = rgb(252, 252, 253),
};

// One font baked into the atlas at load time, found by family and point size in font_for.
struct BakedFont {
    Family family;
    float size;  // points
    ImFont* font;
};

struct WindowState {
    // The display's content scale, at least 1; every size in points is multiplied by it.
    float scale = 1.0f;
    const Palette* palette = &dark_palette;
    std::vector<BakedFont> fonts;
    std::vector<std::vector<std::uint8_t>> font_data;  // the atlas reads them while it lives
    TextProbe* probe = nullptr;                       // during a frame
    Context* context = nullptr;                       // during a frame
};
WindowState state;

// Text of the latest GLFW error, appended to the messages `open` returns; cleared at the start of
// `open`.
std::string last_glfw_error;

void on_glfw_error(int code, const char* description) {
    // Without a description, the code is shown in hex.
    last_glfw_error = description ? description : fmt::format("error {:#x}", code);
    QLOG_WARN("glfw", last_glfw_error);
}

Rgb to_rgb(const ImVec4& c) {
    // Clamped, then rounded: 0.5 gives 128, and values outside 0–1 give 0 or 255.
    auto channel = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return {channel(c.x), channel(c.y), channel(c.z)};
}

ImVec4 to_vec4(Rgb c) {
    return rgb(c.r, c.g, c.b);
}

// ---------------------------------------------------------------- fonts

// The sizes the pages use, in points. Headings, the title and the pairing
// code only show the program's own texts, so they carry fewer characters.
struct FontSize {
    Family family;
    float size;
    bool full;  // all ranges, or Latin and punctuation only
};
// Each entry is baked once and font_for takes the nearest size of the family, so a request for 14
// points gets the 15-point font.
constexpr FontSize font_sizes[] = {
    {Family::Proportional, 15, true},  // first: the default font
    {Family::Proportional, 12.5f, true}, {Family::Proportional, 16, true}, {Family::Proportional, 17, true},
    {Family::Proportional, 18, true},    {Family::Proportional, 22, false}, {Family::Proportional, 24, false},
    {Family::Monospace, 15, true},       {Family::Monospace, 12, true},     {Family::Monospace, 17, true},
    {Family::Monospace, 26, false},
};

// Latin with its extensions, Greek and Cyrillic (names of devices and
// networks), general punctuation ("•", "…", "–"), currency, letterlike
// symbols, arrows, geometric shapes and the replacement character.
constexpr ImWchar full_ranges[] = {
    0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2010, 0x205E, 0x20A0, 0x20BF,
    0x2100, 0x214F, 0x2190, 0x21FF, 0x2212, 0x2212, 0x25A0, 0x25FF, 0xFFFD, 0xFFFD, 0,
};
// Pairs of first and last code point, ended by 0, as ImGui reads glyph ranges.
constexpr ImWchar short_ranges[] = {
    0x0020, 0x00FF, 0x2010, 0x205E, 0x2190, 0x21FF, 0xFFFD, 0xFFFD, 0,
};

// Reads the whole file, then checks that stb_truetype can find and parse the first font in it; an
// empty file is reported as damaged.
Result<std::vector<std::uint8_t>> read_font(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that can't be opened leaves the stream failed without end-of-file, so it is reported
    // as unreadable rather than as damaged.
    if (!in.good() && !in.eof()) return fail(fmt::format("can't read the font {}", native_text::to_utf8(path)));
    stbtt_fontinfo info;
    const int offset = data.empty() ? -1 : stbtt_GetFontOffsetForIndex(data.data(), 0);
    if (offset < 0 || !stbtt_InitFont(&info, data.data(), offset)) {
        return fail(fmt::format("the font {} is damaged", native_text::to_utf8(path)));
    }
    return data;
}

// ImGui sizes a font by its line height (ascent minus descent); the styles
// are em sizes, as type sizes are everywhere else.
float line_height_per_em(const std::vector<std::uint8_t>& data) {
    stbtt_fontinfo info;
    stbtt_InitFont(&info, data.data(), stbtt_GetFontOffsetForIndex(data.data(), 0));
    // The em scale over the line-height scale, which equals (ascent − descent) / units per em; for
    // a font where that is 1.2, 15 points are requested from ImGui as 18.
    return stbtt_ScaleForMappingEmToPixels(&info, 1.0f) / stbtt_ScaleForPixelHeight(&info, 1.0f);
}

// Rebuilds both lists: first the files' bytes (index 0 proportional, 1 monospace), then one atlas
// font per font_sizes entry at points × scale × line height per em.
Result<void> load_fonts(ImGuiIO& io) {
    auto files = fonts::find();
    if (!files) return std::unexpected(files.error());
    state.font_data.clear();
    state.fonts.clear();
    for (const auto& path : {files->proportional, files->monospace}) {
        auto data = read_font(path);
        if (!data) return std::unexpected(data.error());
        state.font_data.push_back(std::move(*data));
    }
    for (const FontSize& wanted : font_sizes) {
        auto& data = state.font_data[wanted.family == Family::Proportional ? 0 : 1];
        ImFontConfig config;
        // The atlas doesn't free the bytes; state.font_data keeps them alive for it.
        config.FontDataOwnedByAtlas = false;
        config.OversampleH = state.scale >= 2.0f ? 1 : 2;
        config.OversampleV = 1;
        ImFont* font = io.Fonts->AddFontFromMemoryTTF(data.data(), static_cast<int>(data.size()),
                                                      wanted.size * state.scale * line_height_per_em(data), &config,
                                                      wanted.full ? full_ranges : short_ranges);
        if (!font) return fail("can't load the window's fonts");
        state.fonts.push_back({wanted.family, wanted.size, font});
    }
    return {};
}

// Nearest baked size of the family; on a tie the earlier entry of font_sizes wins, since only a
// strictly smaller distance replaces it. With no font of the family, the current ImGui font is
// returned.
ImFont* font_for(Family family, float size) {
    ImFont* best = nullptr;
    float distance = 0;
    for (const auto& baked : state.fonts) {
        if (baked.family != family) continue;
        const float d = std::fabs(baked.size - size);
        if (!best || d < distance) {
            best = baked.font;
            distance = d;
        }
    }
    return best ? best : ImGui::GetFont();
}

// ---------------------------------------------------------------- theme

void apply_theme(Theme theme) {
    // Set first, so the colour helpers and the frame clear follow the new theme.
    state.palette = theme == Theme::Light ? &light_palette : &dark_palette;
    const Palette& p = *state.palette;
    ImGuiStyle& style = ImGui::GetStyle();
    // Starting from a fresh style stops ScaleAllSizes from compounding over repeated calls:
    // scaling by 2 twice would otherwise give 4.
    style = ImGuiStyle();
    if (theme == Theme::Light) {
        ImGui::StyleColorsLight(&style);
    } else {
        ImGui::StyleColorsDark(&style);
    }
    style.ItemSpacing = {8, 8};
    style.FramePadding = {6, 4};
    style.WindowPadding = {8, 8};
    style.WindowRounding = 0;
    style.WindowBorderSize = 0;
    style.FrameRounding = 4;
    style.GrabRounding = 4;
    style.PopupRounding = 6;
    style.ScrollbarRounding = 6;
    style.ScrollbarSize = 12;
    style.ChildRounding = 8;
    style.TabRounding = 4;
    style.IndentSpacing = 18;
    // The sizes above are in points; this turns them into pixels.
    style.ScaleAllSizes(state.scale);

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = p.text;
    c[ImGuiCol_TextDisabled] = p.weak;
    c[ImGuiCol_WindowBg] = p.central;
    // Transparent, so child windows show the page beneath.
    c[ImGuiCol_ChildBg] = {0, 0, 0, 0};
    c[ImGuiCol_PopupBg] = p.popup;
    c[ImGuiCol_Border] = p.border;
    c[ImGuiCol_FrameBg] = p.frame;
    c[ImGuiCol_FrameBgHovered] = p.button_hovered;
    c[ImGuiCol_FrameBgActive] = p.button_active;
    c[ImGuiCol_Button] = p.button;
    c[ImGuiCol_ButtonHovered] = p.button_hovered;
    c[ImGuiCol_ButtonActive] = p.button_active;
    c[ImGuiCol_Header] = p.selection;
    c[ImGuiCol_HeaderHovered] = p.hover;
    c[ImGuiCol_HeaderActive] = p.selection;
    c[ImGuiCol_Separator] = p.border;
    c[ImGuiCol_CheckMark] = p.strong;
    c[ImGuiCol_SliderGrab] = p.accent;
    c[ImGuiCol_SliderGrabActive] = p.accent;
    c[ImGuiCol_PlotHistogram] = p.accent;
    // The accent at 45 % opacity, so the selected text shows through.
    c[ImGuiCol_TextSelectedBg] = {p.accent.x, p.accent.y, p.accent.z, 0.45f};
    c[ImGuiCol_TableRowBg] = {0, 0, 0, 0};
    c[ImGuiCol_TableRowBgAlt] = p.faint;
    c[ImGuiCol_TableBorderLight] = p.border;
    c[ImGuiCol_TableBorderStrong] = p.border;
    c[ImGuiCol_ScrollbarBg] = {0, 0, 0, 0};
    c[ImGuiCol_NavHighlight] = p.accent;
}

// What a widget drew, for the probe; `make` runs only while a test has
// installed one, so no frame copies its texts (a pairing code among them)
// for nothing.
template <class Make>
void report(Make&& make) {
    if (!state.probe) return;
    DrawnItem item = make();
    // The rectangle and visibility are those of ImGui's last item, so report must follow the
    // widget's own item.
    item.min = ImGui::GetItemRectMin();
    item.max = ImGui::GetItemRectMax();
    item.visible = ImGui::IsItemVisible();
    state.probe->items.push_back(std::move(item));
}

// The margin of buttons around their text.
ImVec2 button_margin() {
    return {12 * state.scale, 6 * state.scale};
}

// Copies the view into a string, since the ImGui calls here need null-terminated text.
std::string owned(std::string_view text) {
    return std::string(text);
}

}  // namespace

// ---------------------------------------------------------------- units and text

float pt(float points) {
    // Points to pixels; at scale 1.5, 8 points are 12 pixels.
    return points * state.scale;
}

ImVec2 pt(float x, float y) {
    return {x * state.scale, y * state.scale};
}

Family style_family(TextStyle style) {
    return style == TextStyle::Monospace ? Family::Monospace : Family::Proportional;
}

// Sizes in points: heading 22, small 12.5, every other style 15.
float style_size(TextStyle style) {
    switch (style) {
        case TextStyle::Heading: return 22;
        case TextStyle::Small: return 12.5f;
        case TextStyle::Body:
        case TextStyle::Button:
        case TextStyle::Monospace: break;
    }
    return 15;
}

FontScope::FontScope(Family family, float size) {
    // The font stays pushed until the scope ends, so scopes must nest.
    ImGui::PushFont(font_for(family, size));
}

// A size of zero or less means the style's own size.
FontScope::FontScope(TextStyle style, float size)
    : FontScope(style_family(style), size > 0 ? size : style_size(style)) {}

FontScope::~FontScope() {
    ImGui::PopFont();
}

Rgb text_colour() {
    return to_rgb(state.palette->text);
}

Rgb strong_text_colour() {
    return to_rgb(state.palette->strong);
}

Rgb weak_text_colour() {
    return to_rgb(state.palette->weak);
}

ImU32 faint_fill() {
    // Packed by ImGui, which also applies the style's global alpha.
    return ImGui::GetColorU32(state.palette->faint);
}

ImVec4 side_panel_fill() {
    return state.palette->side;
}

// ---------------------------------------------------------------- widgets

void record(DrawnItem item) {
    // Moves the item into the probe; without a probe it is dropped.
    report([&] { return std::move(item); });
}

namespace {

// The width of [s, e) in the current font, as one piece.
float font_width(const char* s, const char* e) {
    // With FLT_MAX as the wrap width, the range is measured as one line.
    return ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, 0.0f, s, e).x;
}

// Steps past one UTF-8 character, its lead byte and any 10xxxxxx bytes, so a long word is never
// cut inside a character.
const char* next_char(const char* p, const char* end) {
    ++p;
    while (p < end && (*p & 0xC0) == 0x80) ++p;  // UTF-8 continuation bytes
    return p;
}

// The text with a line feed where each line ends, at most `width` pixels wide.
std::string wrapped(std::string_view text, float width) {
    std::string out;
    const char* s = text.data();
    const char* const end = s + text.size();
    while (s < end) {
        // Each pass takes one line: break_line gives where it ends and where the next begins, past
        // a line feed or past the spaces after a wrap.
        const LineBreak line = break_line({s, static_cast<std::size_t>(end - s)}, width, font_width);
        out.append(s, line.end);
        const bool line_feed = line.end < end && *line.end == '\n';
        s = line.next;
        // A line feed is added where the text had one or where more text follows, so "a\n" comes
        // out as "a\n" with its last line feed kept.
        if (line_feed || s < end) out += '\n';
    }
    return out;
}

}  // namespace

// Measured in the current ImGui font.
const char* line_end(std::string_view text, float width) { return line_end(text, width, font_width); }

// The longest prefix of whole words that fits. Each pass skips spaces and takes the next word,
// keeping it only if the text from the start through that word fits; it stops at a line feed. With
// "ab cd ef" where only "ab cd" fits, the result points just after "cd"; if even the first word is
// too wide, it is start.
const char* line_end(std::string_view text, float width, const TextWidth& measure) {
    const char* const start = text.data();
    const char* const end = start + text.size();
    const char* fits = start;
    for (const char* p = start; p < end && *p != '\n';) {
        const char* word = p;
        while (word < end && *word == ' ') ++word;
        const char* word_end = word;
        while (word_end < end && *word_end != ' ' && *word_end != '\n') ++word_end;
        // word_end == word means only spaces remain before the end or a line feed, so trailing
        // spaces are left out of the line.
        if (word_end == word || measure(start, word_end) > width) break;
        fits = p = word_end;
    }
    return fits;
}

LineBreak break_line(std::string_view text, float width, const TextWidth& measure) {
    const char* const start = text.data();
    const char* const end = start + text.size();
    const char* cut = line_end(text, width, measure);
    if (cut == start && start < end && *start != '\n') {
        // One word wider than the line: broken where it overflows.
        cut = next_char(start, end);
        // Grows the cut a character at a time while the text up to the next character fits; at a
        // width of three letters, "abcdef" is cut after "abc".
        for (const char* next = cut; next < end && *next != ' ' && *next != '\n'; cut = next) {
            next = next_char(next, end);
            if (measure(start, next) > width) break;
        }
    }
    const char* next = cut;
    // A line feed at the cut is consumed once; spaces after it stay at the start of the next line.
    if (next < end && *next == '\n') {
        ++next;
    } else {
        while (next < end && *next == ' ') ++next;  // a wrapped line starts at its first word
    }
    return {cut, next};
}

void label(std::string_view text, const TextOptions& options) {
    const Family family = style_family(options.style);
    const float size = options.size > 0 ? options.size : style_size(options.style);
    // An explicit colour wins over `strong`, and the probe then reports strong as false.
    const Rgb colour = options.colour ? *options.colour : options.strong ? strong_text_colour() : text_colour();
    FontScope font(family, size);
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
    if (options.wrap) {
        // Wraps at the region's width, or at 1 pixel when no width is left.
        const std::string lines = wrapped(text, std::max(ImGui::GetContentRegionAvail().x, 1.0f));
        ImGui::TextUnformatted(lines.data(), lines.data() + lines.size());
    } else {
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
    }
    ImGui::PopStyleColor();
    report([&] {
        return DrawnItem{.kind = ItemKind::Label, .text = owned(text), .colour = colour,
                         .strong = options.strong && !options.colour, .family = family, .size = size};
    });
}

bool button(std::string_view text, const ButtonOptions& options) {
    const float size = options.text_size > 0 ? options.text_size : style_size(TextStyle::Button);
    FontScope font(Family::Proportional, size);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, button_margin());
    if (options.text_colour) ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*options.text_colour));
    ImGui::BeginDisabled(!options.enabled);
    const bool clicked = ImGui::Button(owned(text).c_str());
    ImGui::EndDisabled();
    if (options.text_colour) ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    report([&] {
        return DrawnItem{.kind = ItemKind::Button, .text = owned(text),
                         .colour = options.text_colour.value_or(text_colour()), .size = size,
                         .enabled = options.enabled};
    });
    // A disabled button never reports a click.
    return clicked && options.enabled;
}

// Moves the text baseline down by the buttons' vertical margin, so text in the row lines up with a
// button beside it.
void align_to_buttons() {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, button_margin());
    ImGui::AlignTextToFramePadding();
    ImGui::PopStyleVar();
}

namespace {

// A selectable area of `size` pixels with its text, drawn with the selection
// highlight and a frame when selected, without a frame unless hovered
// otherwise. True when clicked.
bool selectable_box(ItemKind kind, std::string_view text, bool selected, ImVec2 size, float text_size) {
    const Palette& p = *state.palette;
    // The entry's ID comes from its text, so entries in one ID scope need different texts.
    ImGui::PushID(owned(text).c_str());
    const bool clicked = ImGui::InvisibleButton("##entry", size);
    ImGui::PopID();
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 a = ImGui::GetItemRectMin();
    const ImVec2 b = ImGui::GetItemRectMax();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    if (selected) {
        draw->AddRectFilled(a, b, ImGui::GetColorU32(p.selection), pt(6));
        draw->AddRect(a, b, ImGui::GetColorU32(p.accent), pt(6), 0, pt(1));
    } else if (hovered) {
        draw->AddRectFilled(a, b, ImGui::GetColorU32(p.hover), pt(6));
        draw->AddRect(a, b, ImGui::GetColorU32(p.border), pt(6), 0, pt(1));
    }
    const Rgb colour = selected ? strong_text_colour() : text_colour();
    {
        FontScope font(Family::Proportional, text_size);
        // Centred vertically and floored to a whole pixel.
        const float y = a.y + (size.y - ImGui::GetTextLineHeight()) / 2;
        draw->AddText({a.x + pt(12), std::floor(y)}, ImGui::GetColorU32(to_vec4(colour)), text.data(),
                      text.data() + text.size());
    }
    report([&] {
        return DrawnItem{.kind = kind, .text = owned(text), .colour = colour, .strong = selected, .size = text_size,
                         .selected = selected};
    });
    return clicked;
}

}  // namespace

bool nav_entry(std::string_view text, bool selected, ImVec2 size_pt, float text_size) {
    // The size is given in points.
    return selectable_box(ItemKind::NavEntry, text, selected, pt(size_pt.x, size_pt.y), text_size);
}

bool tab(std::string_view text, bool selected) {
    const float text_size = style_size(TextStyle::Button);
    float width = 0;
    float height = 0;
    {
        FontScope font(Family::Proportional, text_size);
        width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
        height = ImGui::GetTextLineHeight();
    }
    // The button margin, so a tab stands as high as the buttons beside it.
    const ImVec2 margin = button_margin();
    // For example, a 60-pixel word at scale 1 gives a box 84 pixels wide and the line height plus
    // 12 high.
    return selectable_box(ItemKind::Tab, text, selected, {width + 2 * margin.x, height + 2 * margin.y}, text_size);
}

bool section(std::string_view title) {
    const Palette& p = *state.palette;
    ImGui::PushStyleColor(ImGuiCol_Header, p.frame);
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, p.button_hovered);
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, p.button_active);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pt(8, 6));
    // Open on first show; afterwards ImGui keeps each header's state by its title.
    const bool open = ImGui::CollapsingHeader(owned(title).c_str(), ImGuiTreeNodeFlags_DefaultOpen);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    report([&] {
        return DrawnItem{.kind = ItemKind::Section, .text = owned(title), .colour = text_colour(), .selected = open};
    });
    return open;
}

void image(const Texture& texture, ImVec2 size_pt) {
    // The size is given in points.
    ImGui::Image(texture.id(), pt(size_pt.x, size_pt.y));
    report([&] { return DrawnItem{.kind = ItemKind::Image, .text = texture.name()}; });
}

bool hyperlink(std::string_view text, std::string_view url) {
    const Palette& p = *state.palette;
    const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    ImGui::PushID(owned(url).c_str());
    // The link's ID comes from its URL; the text is drawn over the invisible button, and the
    // underline only while it is hovered.
    const bool clicked = ImGui::InvisibleButton("##link", size);
    ImGui::PopID();
    const ImVec2 a = ImGui::GetItemRectMin();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddText(a, ImGui::GetColorU32(p.link), text.data(), text.data() + text.size());
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        const float y = a.y + size.y - pt(1);
        draw->AddLine({a.x, y}, {a.x + size.x, y}, ImGui::GetColorU32(p.link), pt(1));
    }
    // The URL reaches the context only during a paint, when state.context is set.
    if (clicked && state.context) state.context->open_url(owned(url));
    report([&] {
        return DrawnItem{.kind = ItemKind::Link, .text = owned(text), .detail = owned(url), .colour = to_rgb(p.link)};
    });
    return clicked;
}

void progress_bar(float fraction, float width_pt, std::string_view overlay) {
    // The track stands out from a card's faint fill.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, state.palette->button);
    ImGui::ProgressBar(std::clamp(fraction, 0.0f, 1.0f), {pt(width_pt), 0}, "");
    ImGui::PopStyleColor();
    // The text in the middle of the bar, whatever its fill.
    const ImVec2 a = ImGui::GetItemRectMin();
    const ImVec2 b = ImGui::GetItemRectMax();
    const ImVec2 size = ImGui::CalcTextSize(overlay.data(), overlay.data() + overlay.size());
    // Centred and floored: for a bar from x 100 to 300 and text 50 wide, the text starts at x 175.
    ImGui::GetWindowDrawList()->AddText({std::floor((a.x + b.x - size.x) / 2), std::floor((a.y + b.y - size.y) / 2)},
                                        ImGui::GetColorU32(ImGuiCol_Text), overlay.data(),
                                        overlay.data() + overlay.size());
    report([&] {
        return DrawnItem{.kind = ItemKind::ProgressBar, .text = owned(overlay), .colour = text_colour()};
    });
}

void space(float points) {
    // Moves the cursor down only; the gap is in points.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + pt(points));
}

namespace {

// A width in points, or the rest of the row when that is narrower.
float fitted(float width_pt) {
    // For example, 200 points at scale 2 with 300 pixels left in the row gives 300.
    return std::min(pt(width_pt), ImGui::GetContentRegionAvail().x);
}

// For the scope, the frames of controls the user ticks or fills in get an
// edge that stands out from the page: their fill alone barely differs from
// it. Their height is made a whole number of pixels (the fonts' line heights
// aren't), so the bottom and right edges fall on pixels instead of being
// smeared across two at half strength.
class ControlEdge {
public:
    ControlEdge() {
        const ImVec2 padding = ImGui::GetStyle().FramePadding;
        const float font = ImGui::GetFontSize();
        // With a 17.6-pixel font and padding 4, the frame of 25.6 rounds to 26, so the padding
        // becomes 4.2.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                            {padding.x, (std::round(font + 2 * padding.y) - font) / 2});
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, pt(1));
        // A 1-point border in the control-edge colour.
        ImGui::PushStyleColor(ImGuiCol_Border, state.palette->control_edge);
    }
    ~ControlEdge() {
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(2);
    }
    ControlEdge(const ControlEdge&) = delete;
    ControlEdge& operator=(const ControlEdge&) = delete;
};

// A check box or radio button (`control`, drawn without text) followed by its
// text, which wraps at the available width; a click on the text counts as a
// click on the control. True when clicked.
bool with_text(std::string_view text, const std::function<bool()>& control) {
    // The ID from the text keeps each row's "##box" or "##radio" distinct.
    ImGui::PushID(owned(text).c_str());
    ImGui::BeginGroup();
    const bool on_control = control();
    // The text follows the control on the same line, at ImGui's inner spacing.
    ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    ImGui::PopID();
    // Pressed and released over the group, and not taken by the control.
    const ImVec2 a = ImGui::GetItemRectMin();
    const ImVec2 b = ImGui::GetItemRectMax();
    const ImVec2 pressed = ImGui::GetIO().MouseClickedPos[0];
    // MouseClickedPos is where the left button went down, so a press begun elsewhere and released
    // on the text doesn't count.
    const bool on_text = !on_control && ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
                         pressed.x >= a.x && pressed.x < b.x && pressed.y >= a.y && pressed.y < b.y;
    return on_control || on_text;
}

}  // namespace

bool checkbox(std::string_view text, bool& value) {
    bool toggled = false;
    const bool clicked = with_text(text, [&] {
        const ControlEdge edge;
        return toggled = ImGui::Checkbox("##box", &value);
    });
    // A click on the text toggles here; a click on the box was already toggled by ImGui, so it
    // isn't toggled twice.
    if (clicked && !toggled) value = !value;
    report([&] { return DrawnItem{.kind = ItemKind::Checkbox, .text = owned(text), .colour = text_colour(), .selected = value}; });
    return clicked;
}

// Doesn't change any state; the caller reacts to the returned click.
bool radio(std::string_view text, bool active) {
    const bool clicked = with_text(text, [&] {
        const ControlEdge edge;
        return ImGui::RadioButton("##radio", active);
    });
    report([&] { return DrawnItem{.kind = ItemKind::Radio, .text = owned(text), .colour = text_colour(), .selected = active}; });
    return clicked;
}

TextFieldResult text_field(std::string_view id, std::string& text, const TextFieldOptions& options) {
    ImGui::PushID(owned(id).c_str());
    if (options.take_focus) ImGui::SetKeyboardFocusHere();
    // -FLT_MIN stretches the field to the row's right edge.
    ImGui::SetNextItemWidth(options.width_pt > 0 ? fitted(options.width_pt) : -FLT_MIN);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {pt(6), button_margin().y});  // as high as a button
    // Copied so that this frame's typing can be detected.
    const std::string before = text;
    const std::string hint = owned(options.hint);
    {
        const ControlEdge edge;
        // A field given the keyboard selects what it holds, so typing replaces it.
        ImGui::InputTextWithHint("##field", hint.c_str(), &text,
                                 options.take_focus ? ImGuiInputTextFlags_AutoSelectAll : ImGuiInputTextFlags_None);
    }
    ImGui::PopStyleVar();
    TextFieldResult result;
    result.changed = text != before;
    // A single-line field lets go of the keyboard on Enter, Escape, Tab or a click elsewhere.
    if (ImGui::IsItemDeactivated()) {
        result.released = true;
        // The key is read on the frame the field lets go, which is the frame it was pressed.
        result.entered = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
        result.escaped = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
    }
    report([&] {
        return DrawnItem{.kind = ItemKind::TextField, .text = text, .detail = hint, .colour = text_colour(),
                         .selected = ImGui::IsItemActive()};
    });
    ImGui::PopID();
    return result;
}

bool number_field(std::string_view id, int& value, int min, int max, float speed, float width_pt) {
    ImGui::PushID(owned(id).c_str());
    ImGui::SetNextItemWidth(fitted(width_pt));
    const ControlEdge edge;
    // AlwaysClamp keeps typed values within min and max as well as dragged ones.
    const bool changed = ImGui::DragInt("##number", &value, speed, min, max, "%d", ImGuiSliderFlags_AlwaysClamp);
    report([&] { return DrawnItem{.kind = ItemKind::Number, .text = std::to_string(value), .colour = text_colour(),
            .selected = ImGui::IsItemActive()}; });
    ImGui::PopID();
    return changed;
}

std::optional<std::size_t> combo(std::string_view id, std::string_view preview, const std::vector<ComboEntry>& entries,
                                 float width_pt) {
    ImGui::PushID(owned(id).c_str());
    const ControlEdge edge;  // also the open list's edge
    // The box's own rectangle: once open, the last item is the list's window.
    const float width = fitted(width_pt);
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const ImVec2 b{a.x + width, a.y + ImGui::GetFrameHeight()};
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo("##combo", owned(preview).c_str());
    // Reported by hand with the box's rectangle, since report would take the open list's.
    if (state.probe) {
        state.probe->items.push_back({.kind = ItemKind::Combo, .text = owned(preview), .colour = text_colour(),
                                      .selected = open, .visible = ImGui::IsRectVisible(a, b), .min = a, .max = b});
    }
    std::optional<std::size_t> clicked;
    if (open) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            // The index of the clicked entry; none when nothing was clicked or the list was
            // closed.
            if (ImGui::Selectable(entries[i].text.c_str(), entries[i].selected)) clicked = i;
            // Keyboard navigation starts at the selected entry when the list opens.
            if (entries[i].selected) ImGui::SetItemDefaultFocus();
            report([&] { return DrawnItem{.kind = ItemKind::ComboEntry, .text = entries[i].text, .colour = text_colour(),
                    .selected = entries[i].selected}; });
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    ImGui::PopID();
    return clicked;
}

void menu_button(std::string_view text, const std::function<void()>& body) {
    // The popup is named from the button's text, so buttons with different texts open different
    // menus.
    const std::string menu = "##menu " + owned(text);
    if (button(text)) ImGui::OpenPopup(menu.c_str());
    // Placed each frame 2 points below the button's bottom-left corner.
    ImGui::SetNextWindowPos({ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y + pt(2)});
    if (ImGui::BeginPopup(menu.c_str())) {
        body();
        // `false` ignores key repeat, so one Escape press closes the menu.
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
}

void close_menu() {
    // Closes the popup being drawn, so it belongs inside a menu_button body.
    ImGui::CloseCurrentPopup();
}

void spinner(bool turning) {
    // Four steps of an eighth of a turn a second: a turn every two seconds.
    constexpr double steps_per_second = 4;
    constexpr float step_angle = 3.14159265f / 4;
    const float size = ImGui::GetTextLineHeight();
    ImGui::Dummy({size, size});
    const ImVec2 a = ImGui::GetItemRectMin();
    const ImVec2 centre{a.x + size / 2, a.y + size / 2};
    // The angle snaps to eighths of a turn: at 2.6 s, floor(10.4) = 10 steps of π/4.
    const float start = static_cast<float>(std::floor(ImGui::GetTime() * steps_per_second)) * step_angle;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // An arc of 4.5 radians, which leaves a gap, with a radius of 38 % of the line height.
    draw->PathArcTo(centre, size * 0.38f, start, start + 4.5f, 24);
    draw->PathStroke(ImGui::GetColorU32(to_vec4(text_colour())), 0, pt(2));
    report([&] { return DrawnItem{.kind = ItemKind::Spinner, .colour = text_colour()}; });
    // A repaint every 250 ms keeps it turning without input; each repaint shows one step.
    if (turning && state.context) state.context->request_repaint_after(std::chrono::milliseconds(250));
}

// ---------------------------------------------------------------- textures

struct Texture::Life {
    bool alive = true;  // the graphics context still exists
};

Texture::Texture(unsigned gl_name, std::uint32_t width, std::uint32_t height, std::string name,
                 std::shared_ptr<Life> life)
    : gl_name_(gl_name), width_(width), height_(height), name_(std::move(name)), life_(std::move(life)) {}

Texture::~Texture() {
    // Deleted only while the graphics context lives; once the Toolkit has cleared `alive`, the
    // name is left alone.
    if (life_ && life_->alive) {
        const GLuint name = gl_name_;
        glDeleteTextures(1, &name);
    }
}

ImTextureID Texture::id() const {
    // ImGui's OpenGL back end takes the texture name as the ID.
    return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(gl_name_));
}

// ---------------------------------------------------------------- waker and context

void Waker::request_repaint() {
    // The flag is set before waking, so the woken loop sees it in `pending` or `take`.
    requested_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    // The lock orders this against `close`, so no wake is sent once the window system is stopping.
    if (open_) window_system::wake();
}

void Waker::request_quit() {
    quit_.store(true, std::memory_order_release);
    // The quit flag is set first, then the loop is woken so it sees it.
    request_repaint();
}

bool Waker::take_quit() {
    // Reads and clears in one step, so each request is taken once.
    return quit_.exchange(false, std::memory_order_acq_rel);
}

bool Waker::take() {
    return requested_.exchange(false, std::memory_order_acq_rel);
}

bool Waker::pending() const {
    return requested_.load(std::memory_order_acquire);
}

void Waker::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

Context::Context(GLFWwindow* window) : window_(window), life_(std::make_shared<Texture::Life>()) {}

void Context::request_repaint_after(std::chrono::steady_clock::duration delay) {
    const auto at = std::chrono::steady_clock::now() + delay;
    // Keeps the earliest request: asked for 400 ms and then 250 ms, the repaint comes at 250 ms.
    if (!repaint_at_ || at < *repaint_at_) repaint_at_ = at;
}

bool Context::visible() const {
    return glfwGetWindowAttrib(window_, GLFW_VISIBLE) != 0;
}

std::vector<std::string> Context::take_open_urls() {
    // Hands over the queued URLs and leaves the list empty.
    return std::exchange(open_urls_, {});
}

Result<std::shared_ptr<Texture>> Context::load_texture(std::string name, const Image& image, TextureFilter filter) {
    // For example, a 10 by 10 image needs exactly 400 bytes.
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return fail(fmt::format("the image for the texture \"{}\" doesn't match its size", name));
    }
    // Clears earlier errors, so the check after the upload sees only its own.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint previous = 0;
    // The binding in use is restored afterwards, so the renderer's state is left as it was.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    const GLint gl_filter = filter == TextureFilter::Nearest ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, gl_filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, gl_filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // A row alignment of 1 matches the tightly packed vector.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
    const GLenum error = glGetError();
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    if (error != GL_NO_ERROR) {
        glDeleteTextures(1, &texture);
        return fail(fmt::format("can't make the texture \"{}\": OpenGL error {:#x}", name, error));
    }
    // Shares the context's life flag, so the texture can tell whether it may still delete its
    // name.
    return std::make_shared<Texture>(texture, image.width, image.height, std::move(name), life_);
}

// ---------------------------------------------------------------- the toolkit

// GLFW's callbacks: the close request is intercepted, and any input asks for
// a few more frames so hover and layout settle.
struct ToolkitCallbacks {
    // `open` sets the user pointer to the Toolkit before these callbacks are installed.
    static Toolkit& of(GLFWwindow* window) { return *static_cast<Toolkit*>(glfwGetWindowUserPointer(window)); }
    // Two more frames after any input, counted down by `wait`.
    static void input(GLFWwindow* window) { of(window).settle_frames_ = 2; }

    static void install(GLFWwindow* window) {
        glfwSetWindowCloseCallback(window, [](GLFWwindow* w) {
            glfwSetWindowShouldClose(w, GLFW_FALSE);  // the application decides
            // The request reaches the application's `logic` at the next step, which may cancel it.
            of(w).context_.close_requested_ = true;
        });
        glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { input(w); });
        glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { input(w); });
        glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { input(w); });
        glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int) { input(w); });
        // ImGui's back end chains these to ours.
        glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { input(w); });
        glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { input(w); });
        glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { input(w); });
        glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { input(w); });
        glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { input(w); });
        glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { input(w); });
    }
};

Toolkit::Toolkit(GLFWwindow* window, ImGuiContext* imgui) : window_(window), imgui_(imgui), context_(window) {}

Result<std::unique_ptr<Toolkit>> Toolkit::open(const WindowOptions& options) {
    auto error = [](std::string what) {
        // Appends the latest GLFW error, if any, to the message.
        std::string text = last_glfw_error.empty() ? what : fmt::format("{}: {}", what, last_glfw_error);
        return fail(std::move(text));
    };
    last_glfw_error.clear();
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return error("can't start GLFW");
    if (auto started = window_system::start(); !started) {
        glfwTerminate();
        return std::unexpected(std::move(started.error()));
    }

    // Created hidden; `begin` shows it unless a Hide command is queued.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
    GLFWwindow* window = [&] {
        window_system::ExitOnLoss in_creation;
        return glfwCreateWindow(static_cast<int>(options.size.x), static_cast<int>(options.size.y),
                                options.title.c_str(), nullptr, nullptr);
    }();
    // Before the Toolkit exists, failures undo the window system and GLFW here; later failures
    // leave that to ~Toolkit when the unique_ptr goes.
    if (!window) {
        auto failed = error("can't create the window");
        window_system::stop();
        glfwTerminate();
        return failed;
    }
    glfwMakeContextCurrent(window);
    // Buffer swaps wait for the display's refresh.
    glfwSwapInterval(1);

    float scale_x = 1.0f;
    float scale_y = 1.0f;
    glfwGetWindowContentScale(window, &scale_x, &scale_y);
    // A fresh state for each window, before the theme and fonts are set.
    state = WindowState{};
    // The larger axis scale, never below 1: 1.25 by 1.25 gives 1.25, and 0.9 gives 1.
    state.scale = std::max(1.0f, std::max(scale_x, scale_y));
    // The minimum size in points, scaled to pixels and rounded.
    glfwSetWindowSizeLimits(window, static_cast<int>(std::lround(options.min_size.x * state.scale)),
                            static_cast<int>(std::lround(options.min_size.y * state.scale)), GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
    if (!options.icon.rgba.empty()) {
        GLFWimage icon{static_cast<int>(options.icon.width), static_cast<int>(options.icon.height),
                       const_cast<unsigned char*>(options.icon.rgba.data())};
        glfwSetWindowIcon(window, 1, &icon);
    }

    IMGUI_CHECKVERSION();
    ImGuiContext* imgui = ImGui::CreateContext();
    std::unique_ptr<Toolkit> toolkit(new Toolkit(window, imgui));
    // Set before the callbacks, which look the Toolkit up through it.
    glfwSetWindowUserPointer(window, toolkit.get());
    ToolkitCallbacks::install(window);

    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing of the window is kept between runs
    io.LogFilename = nullptr;
    apply_theme(options.theme);
    // Fonts are added before the OpenGL back end builds the font texture from the atlas.
    if (auto loaded = load_fonts(io); !loaded) return std::unexpected(loaded.error());
    // `true` installs ImGui's own callbacks, which chain to the ones installed above.
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) return error("can't set up the window's input");
    if (!ImGui_ImplOpenGL3_Init("#version 130") || !ImGui_ImplOpenGL3_CreateDeviceObjects()) {
        return error("can't set up OpenGL for the window");
    }
    io.Fonts->ClearTexData();  // uploaded; the atlas keeps only the glyph tables
    return toolkit;
}

Toolkit::~Toolkit() {
    // Closed first, so other threads stop waking the window system before it stops.
    context_.waker_->close();
    // Textures that outlive the Toolkit no longer call OpenGL after this.
    context_.life_->alive = false;
    // With the display server gone, neither its connection nor the OpenGL
    // context on it may be touched: all is left as it is for the process's end.
    if (window_system::lost()) return;
    // Back ends are shut down only if they were set up; a failed `open` may leave either missing.
    if (ImGui::GetCurrentContext() == imgui_) {
        if (ImGui::GetIO().BackendRendererUserData) ImGui_ImplOpenGL3_Shutdown();
        if (ImGui::GetIO().BackendPlatformUserData) ImGui_ImplGlfw_Shutdown();
    }
    ImGui::DestroyContext(imgui_);
    state = WindowState{};
    glfwDestroyWindow(window_);
    window_system::stop();
    glfwTerminate();
}

Result<void> Toolkit::run(const std::function<std::unique_ptr<Application>(Context&)>& create) {
    // The application is made before the window shows and destroyed before `run` returns, while
    // OpenGL still exists, so its textures can delete their names.
    auto app = create(context_);
    begin();
    while (step(*app)) wait();
    app.reset();
    if (auto lost = window_system::lost()) return fail(fmt::format("lost the connection to {}", *lost));
    return {};
}

void Toolkit::begin() {
    // Read before apply_commands empties the list: a Hide queued by the application's constructor
    // keeps the window hidden at start.
    const bool hidden = std::find(context_.commands_.begin(), context_.commands_.end(), ViewportCommand::Hide) !=
                        context_.commands_.end();
    apply_commands();
    if (!hidden) {
        window_system::ExitOnLoss in_show;
        glfwShowWindow(window_);
    }
    // The first frame is painted without waiting for input.
    context_.request_repaint();
}

void Toolkit::apply_commands() {
    // Taken out first, so commands queued while these run wait for the next call.
    for (ViewportCommand command : std::exchange(context_.commands_, {})) {
        switch (command) {
            case ViewportCommand::Show: {
                window_system::ExitOnLoss in_show;
                glfwShowWindow(window_);
                context_.request_repaint();
                break;
            }
            case ViewportCommand::Hide: glfwHideWindow(window_); break;
            case ViewportCommand::Focus: glfwFocusWindow(window_); break;
            case ViewportCommand::Unminimize:
                // Restored only when minimised.
                if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) {
                    window_system::ExitOnLoss in_restore;
                    glfwRestoreWindow(window_);
                }
                break;
            case ViewportCommand::Close:
                // Close becomes a close request at the next step, where the application may still
                // cancel it.
                close_pending_ = true;
                context_.request_repaint();
                break;
        }
    }
}

// The display server gone: the window ends here, before anything touches
// the connection or OpenGL again (the application's textures included).
bool Toolkit::lost_display() {
    auto lost = window_system::lost();
    if (!lost) return false;
    QLOG_ERROR(log_target, fmt::format("lost the connection to {}; quitting", *lost));
    context_.life_->alive = false;
    return true;
}

bool Toolkit::step(Application& app, Image* capture) {
    glfwPollEvents();
    if (lost_display()) return false;
    // The wake flag is cleared now; anything requested later makes `wait` return at once.
    context_.waker_->take();
    // A timed repaint that is due is dropped, since this step paints.
    if (context_.repaint_at_ && std::chrono::steady_clock::now() >= *context_.repaint_at_) context_.repaint_at_.reset();
    if (close_pending_) context_.close_requested_ = true;
    close_pending_ = false;
    // A cancellation holds for this step only.
    context_.close_cancelled_ = false;

    app.logic(context_);
    const bool closing = context_.close_requested_ && !context_.close_cancelled_;
    context_.close_requested_ = false;
    // Commands from `logic` run before painting, so a Show or Hide takes effect in this step.
    apply_commands();
    if (closing) return false;

    // A hidden or minimised window isn't painted, but `logic` still runs.
    if (glfwGetWindowAttrib(window_, GLFW_VISIBLE) && !glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) {
        paint(app, capture);
    }
    return true;
}

void Toolkit::wait() {
    // Settle frames come first: each one returns without sleeping.
    if (settle_frames_ > 0) {
        --settle_frames_;
        return;
    }
    if (close_pending_ || context_.waker_->pending()) return;
    if (context_.repaint_at_) {
        const auto left = *context_.repaint_at_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        window_system::wait(left);
    } else {
        // No deadline: sleeps until an event or a wake.
        window_system::wait(std::nullopt);
    }
}

void Toolkit::paint(Application& app, Image* capture) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    // ImGui requires a DeltaTime above zero.
    io.DeltaTime = std::max(io.DeltaTime, 1e-6f);  // two frames within the clock's resolution
    // Lets the input be changed after the back end fills it and before the frame starts.
    if (input_hook_) input_hook_(io);
    ImGui::NewFrame();
    // Set only around the application's `update`, so widgets drawn outside a paint see neither.
    state.probe = probe_;
    state.context = &context_;
    app.update(context_);
    state.probe = nullptr;
    state.context = nullptr;
    ImGui::Render();

    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window_, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4& clear = state.palette->central;
    glClearColor(clear.x, clear.y, clear.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (capture) {
        capture->width = static_cast<std::uint32_t>(width);
        capture->height = static_cast<std::uint32_t>(height);
        capture->rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
        std::vector<std::uint8_t> bottom_up(capture->rgba.size());
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
        const std::size_t row = static_cast<std::size_t>(width) * 4;
        // OpenGL's rows start at the bottom, so capture row y takes read row height − 1 − y.
        for (int y = 0; y < height; ++y) {
            std::memcpy(&capture->rgba[static_cast<std::size_t>(y) * row],
                        &bottom_up[static_cast<std::size_t>(height - 1 - y) * row], row);
        }
    }
    glfwSwapBuffers(window_);
    // The text cursor blinks while a field has the keyboard.
    if (io.WantTextInput) context_.request_repaint_after(std::chrono::milliseconds(400));
}

void Toolkit::resize(int width, int height) {
    glfwSetWindowSize(window_, width, height);
    // Returns once the framebuffer reports the asked size or after 2 seconds, waiting on events in
    // 20 ms steps.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int w = 0;
    int h = 0;
    do {
        glfwWaitEventsTimeout(0.02);
        glfwGetFramebufferSize(window_, &w, &h);
    } while ((w != width || h != height) && std::chrono::steady_clock::now() < deadline);
}

ImVec2 Toolkit::size() const {
    int w = 0;
    int h = 0;
    // The size is in screen coordinates, not framebuffer pixels.
    glfwGetWindowSize(window_, &w, &h);
    return {static_cast<float>(w), static_cast<float>(h)};
}

}  // namespace quillory::gui
