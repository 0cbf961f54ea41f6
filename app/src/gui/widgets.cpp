#include "gui/widgets.hpp"

#include <algorithm>
#include <cfloat>
#include <string>

#include <fmt/format.h>

#include "gui/toolkit.hpp"

namespace quillory::widgets {

namespace {

ImU32 colour_u32(gui::Rgb c) {
    return IM_COL32(c.r, c.g, c.b, 255);
}

// Lays out runs of text left to right, breaking lines at spaces when the
// available width is used up; continuation lines start at the row's left.
class Flow {
public:
    Flow()
        : left_(ImGui::GetCursorScreenPos().x),
          right_(left_ + std::max(ImGui::GetContentRegionAvail().x, gui::pt(20))),
          x_(left_),
          y_(ImGui::GetCursorScreenPos().y) {}

    void add(std::string_view text, bool strong) {
        ImFont* font = ImGui::GetFont();
        const float size = ImGui::GetFontSize();
        const char* s = text.data();
        const char* end = s + text.size();
        while (s < end) {
            if (x_ == left_ && started_line_) {
                while (s < end && *s == ' ') ++s;  // a wrapped line starts at its first word
                if (s == end) break;
            }
            const float room = right_ - x_;
            const float width = font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, end).x;
            if (width <= room) {
                draw(s, end, strong);
                break;
            }
            const char* cut = gui::line_end({s, static_cast<std::size_t>(end - s)}, room);
            if (cut == s || cut == nullptr) {
                if (x_ > left_) {  // nothing fits behind what is on this line
                    new_line();
                    continue;
                }
                // One word wider than the row: break it where it overflows.
                cut = s + 1;
                while (cut < end && font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, cut + 1).x <= room) ++cut;
            }
            draw(s, cut, strong);
            s = cut;
            new_line();
        }
    }

private:
    // Each run is a label of its own; ImGui's cursor then stands below the
    // last one, where the next item belongs.
    void draw(const char* s, const char* e, bool strong) {
        if (s == e) return;
        ImGui::SetCursorScreenPos({x_, y_});
        gui::label(std::string_view(s, static_cast<std::size_t>(e - s)), {.strong = strong, .wrap = false});
        x_ = ImGui::GetItemRectMax().x;
        line_height_ = std::max(line_height_, ImGui::GetItemRectSize().y);
        started_line_ = true;
    }

    void new_line() {
        y_ += line_height_ > 0 ? line_height_ : ImGui::GetTextLineHeight();
        x_ = left_;
        line_height_ = 0;
    }

    float left_;
    float right_;
    float x_;
    float y_;
    float line_height_ = 0;
    bool started_line_ = false;
};

}  // namespace

void marked_up_text(std::string_view text) {
    Flow flow;
    std::size_t index = 0;
    for (std::size_t start = 0;;) {
        const std::size_t marker = text.find("**", start);
        const std::string_view piece = text.substr(start, marker == std::string_view::npos ? marker : marker - start);
        if (!piece.empty()) flow.add(piece, index % 2 == 1);
        if (marker == std::string_view::npos) break;
        start = marker + 2;
        ++index;
    }
}

void numbered_step(unsigned number, std::string_view text) {
    gui::label(fmt::format("{}.", number), {.strong = true, .wrap = false});
    ImGui::SameLine();
    marked_up_text(text);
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
