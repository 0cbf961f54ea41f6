#include "gui/widgets.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gui/toolkit.hpp"

namespace quillory::widgets {

namespace {

ImU32 colour_u32(gui::Rgb c) {
    return IM_COL32(c.r, c.g, c.b, 255);
}

// A paragraph of runs, plain or strong, laid out as one text: lines break
// only at spaces (or inside a word wider than the row), wherever the runs
// begin and end, so a run that follows the previous one without a space
// stays on the line of the word it ends. Each run's part of a line is a label
// of its own, placed right after the one before. The first line starts at
// the cursor, which may stand right of the row's left (after a step's
// number); continuation lines start at the row's left.
class Paragraph {
public:
    void add(std::string_view piece, bool strong) {
        runs_.push_back({text_.size(), text_.size() + piece.size(), strong});
        text_ += piece;
    }

    // The text between "**" markers strong, the rest plain.
    static Paragraph marked_up(std::string_view text) {
        Paragraph paragraph;
        std::size_t index = 0;
        for (std::size_t start = 0;;) {
            const std::size_t marker = text.find("**", start);
            const std::string_view piece = text.substr(start, marker == std::string_view::npos ? marker : marker - start);
            if (!piece.empty()) paragraph.add(piece, index % 2 == 1);
            if (marker == std::string_view::npos) break;
            start = marker + 2;
            ++index;
        }
        return paragraph;
    }

    // The row spans `width` pixels from `left`.
    void draw(float left, float width) const {
        const gui::FontScope body(gui::TextStyle::Body);  // the labels' font, for measuring
        float x = ImGui::GetCursorScreenPos().x;
        float y = ImGui::GetCursorScreenPos().y;
        const auto measure = [this](const char* s, const char* e) { return drawn_width(s, e); };
        const char* s = text_.data();
        const char* const end = s + text_.size();
        while (s < end) {
            const std::string_view rest{s, static_cast<std::size_t>(end - s)};
            const float room = left + width - x;
            if (x > left && gui::line_end(rest, room, measure) == s) {
                // Not even the first word fits beside what went before: it starts the next line.
                x = left;
                y += ImGui::GetTextLineHeight();
                continue;
            }
            const gui::LineBreak line = gui::break_line(rest, room, measure);
            y += draw_line(s, line.end, x, y);
            s = line.next;
            x = left;
        }
    }

private:
    struct Run {
        std::size_t begin;
        std::size_t end;
        bool strong;
    };

    // Calls `piece` for each run's part of [s, e), in order.
    template <typename F>
    void pieces(const char* s, const char* e, F&& piece) const {
        const auto from = static_cast<std::size_t>(s - text_.data());
        const auto to = static_cast<std::size_t>(e - text_.data());
        for (const Run& run : runs_) {
            const std::size_t a = std::max(run.begin, from);
            const std::size_t b = std::min(run.end, to);
            if (a < b) piece(text_.data() + a, text_.data() + b, run.strong);
        }
    }

    // As wide as the labels of [s, e) will be: each is as wide as ImGui
    // makes a text item, rounded up to whole pixels.
    float drawn_width(const char* s, const char* e) const {
        float width = 0;
        pieces(s, e, [&](const char* a, const char* b, bool) { width += ImGui::CalcTextSize(a, b).x; });
        return width;
    }

    // The line's labels at (left, y); returns the line's height. Each label
    // leaves ImGui's cursor below it, where the next item belongs.
    float draw_line(const char* s, const char* e, float x, float y) const {
        float height = 0;
        pieces(s, e, [&](const char* a, const char* b, bool strong) {
            ImGui::SetCursorScreenPos({x, y});
            gui::label(std::string_view(a, static_cast<std::size_t>(b - a)), {.strong = strong, .wrap = false});
            x = ImGui::GetItemRectMax().x;
            height = std::max(height, ImGui::GetItemRectSize().y);
        });
        return height > 0 ? height : ImGui::GetTextLineHeight();
    }

    std::string text_;
    std::vector<Run> runs_;
};

// The row's width from the cursor on, however narrow the page.
float row_width() {
    return std::max(ImGui::GetContentRegionAvail().x, gui::pt(20));
}

}  // namespace

void marked_up_text(std::string_view text) {
    Paragraph::marked_up(text).draw(ImGui::GetCursorScreenPos().x, row_width());
}

void numbered_step(unsigned number, std::string_view text) {
    const float left = ImGui::GetCursorScreenPos().x;
    const float width = row_width();
    gui::label(fmt::format("{}.", number), {.strong = true, .wrap = false});
    ImGui::SameLine();
    Paragraph::marked_up(text).draw(left, width);
}

void status_dot(gui::Rgb colour) {
    const ImVec2 size = gui::pt(12, 12);
    ImGui::Dummy(size);
    const ImVec2 a = ImGui::GetItemRectMin();
    ImGui::GetWindowDrawList()->AddCircleFilled({a.x + size.x / 2, a.y + size.y / 2}, gui::pt(5), colour_u32(colour));
    gui::record({.kind = gui::ItemKind::Dot, .colour = colour});
}

void dot_label(gui::Rgb colour, std::string_view text, gui::TextStyle style) {
    float line_height = 0;
    {
        gui::FontScope font(style);
        line_height = ImGui::GetTextLineHeight();
    }
    const float dot = gui::pt(12);
    const float height = std::max(dot, line_height);
    const float top = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(top + (height - dot) / 2);
    status_dot(colour);
    ImGui::SameLine();
    ImGui::SetCursorPosY(top + (height - line_height) / 2);
    gui::label(text, {.style = style});
}

}  // namespace quillory::widgets
