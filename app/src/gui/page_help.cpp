// The Help page (six topics, the version line, the way to the licences) and
// the Licences page, a viewer that lays out only the rows in sight so the
// long notices scroll smoothly.

#include <algorithm>
#include <cfloat>

#include <fmt/format.h>

#include "gui/app.hpp"
#include "gui/help_text.hpp"
#include "gui/licenses.hpp"
#include "gui/pages.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace quillory::pages {

namespace {

constexpr float licence_font_size = 12;

void help_topic_body(const std::vector<std::string_view>& bullets) {
    for (std::string_view bullet : bullets) widgets::marked_up_text(bullet);
}

void licence_links(gui::App& app) {
    if (gui::button("Licence agreement")) {
        app.licence_tab = false;
        app.page = gui::Page::Licences;
    }
    ImGui::SameLine();
    if (gui::button("Open-source licences")) {
        app.licence_tab = true;
        app.page = gui::Page::Licences;
    }
}

void licences_header(gui::App& app) {
    if (gui::button("< Help")) app.page = gui::Page::Help;
    ImGui::SameLine();
    if (gui::tab("Licence agreement", !app.licence_tab)) app.licence_tab = false;
    ImGui::SameLine();
    if (gui::tab("Open-source licences", app.licence_tab)) app.licence_tab = true;
}

// Rows `first` to `last` (exclusive), each at exactly `top` + its number ×
// `row_height`: the layout would otherwise round every step down to whole
// pixels and drift from the rows the clipper expects.
void licence_rows(int first, int last, const std::vector<std::string_view>& lines, float top, float row_height) {
    for (int row = first; row < last; ++row) {
        ImGui::SetCursorPosY(top + static_cast<float>(row) * row_height);
        gui::label(lines[static_cast<std::size_t>(row)],
                   {.style = gui::TextStyle::Monospace, .size = licence_font_size, .wrap = false});
    }
}

// Columns of the longest line, a tab counting as the four the font gives it,
// so the scroll area is as wide as that line before it comes into sight.
std::size_t widest_line(const std::vector<std::string_view>& lines) {
    std::size_t widest = 0;
    for (std::string_view line : lines) {
        std::size_t columns = 0;
        for (unsigned char c : line) {
            if (c == '\t') {
                columns += 4;
            } else if ((c & 0xC0) != 0x80) {  // not a continuation byte
                ++columns;
            }
        }
        widest = std::max(widest, columns);
    }
    return widest;
}

}  // namespace

std::vector<std::string_view> licence_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return lines;
}

void help(gui::App& app, const status::ServiceStatus& status) {
    for (const help::Topic& topic : help::topics()) {
        if (gui::section(topic.title)) help_topic_body(topic.bullets);
    }
    gui::space(8);
    gui::label(fmt::format("Quillory {} · {} · port {}", QUILLORY_VERSION, status.pc_name, status.port),
               {.style = gui::TextStyle::Small});
    licence_links(app);
}

void licences(gui::App& app) {
    gui::space(4);
    licences_header(app);
    ImGui::Separator();
    // Chosen after the header, so a tab clicked in this frame shows at once.
    const bool notices = app.licence_tab;
    const std::vector<std::string_view> lines = licence_lines(notices ? licenses::notices() : licenses::agreement());

    float row_height = 0;
    float advance = 0;
    {
        gui::FontScope font(gui::Family::Monospace, licence_font_size);
        row_height = ImGui::GetTextLineHeight();
        // One glyph's advance, unrounded (CalcTextSize rounds up to a pixel).
        advance = ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, 0.0f, "M").x;
    }
    // Rows touch; each text keeps its own scroll position.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0});
    ImGui::SetNextWindowContentSize({static_cast<float>(widest_line(lines)) * advance, 0});
    if (ImGui::BeginChild(notices ? "open-source licences" : "licence agreement", {0, 0}, false,
                          ImGuiWindowFlags_HorizontalScrollbar)) {
        const float top = ImGui::GetCursorPosY();
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(lines.size()), row_height);
        while (clipper.Step()) licence_rows(clipper.DisplayStart, clipper.DisplayEnd, lines, top, row_height);
        clipper.End();
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

}  // namespace quillory::pages
