/*
 * Draws the central panel's page body (a gap, the page's title, then that page's own drawing
 * function) and supplies the shared card frame. Both the title and the function are chosen by
 * switching on `app.page`. Everything here draws through the toolkit or ImGui directly, so it must
 * run inside an ImGui frame and window. `card` numbers its cards in function statics that restart
 * whenever ImGui's frame count changes, so each card gets an ID from its order within the frame.
 */
#include "gui/pages.hpp"

#include <string>

#include "gui/app.hpp"
#include "gui/toolkit.hpp"

namespace quillory::pages {

namespace {

// Licences maps to an empty title, but `show` returns before asking for it, so that empty view is
// never drawn.
std::string_view title_of(gui::Page page) {
    switch (page) {
        case gui::Page::Home: return "Home";
        case gui::Page::Pair: return "Pair a device";
        case gui::Page::Devices: return "Devices";
        case gui::Page::Usb: return "USB connectivity";
        case gui::Page::Settings: return "Settings";
        case gui::Page::Help: return "Help";
        case gui::Page::Licences: break;
    }
    return {};
}

}  // namespace

void show(gui::App& app, const status::ServiceStatus& status, gui::Context& context) {
    gui::space(4);
    // Licences stops after the gap, before any heading is drawn.
    if (app.page == gui::Page::Licences) return;
    heading(title_of(app.page));
    switch (app.page) {
        case gui::Page::Home: home(app, status, context); break;
        case gui::Page::Pair: pair(app, status, context); break;
        case gui::Page::Devices: devices(app, status); break;
        case gui::Page::Help: help(app, status); break;
        case gui::Page::Usb: usb_page(app, status, context); break;
        case gui::Page::Settings: settings(app); break;
        case gui::Page::Licences: break;
    }
}

void heading(std::string_view title) {
    gui::label(title, {.style = gui::TextStyle::Heading});
    gui::space(6);
}

void card(gui::Rgb colour, const std::function<void()>& body) {
    // Cards are told apart by their order on the page, which is the same in
    // every frame that shows the page.
    static int frame = -1;
    static int index = 0;
    // First card of a new frame: the count restarts, so three cards get IDs 1, 2 and 3 in every
    // frame that shows them and ImGui keeps each table's state.
    if (ImGui::GetFrameCount() != frame) {
        frame = ImGui::GetFrameCount();
        index = 0;
    }
    // A one-cell table gives the body a cell as wide as the page, whose
    // height follows its contents; the frame is drawn behind it afterwards.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // Two channels: the body draws into channel 1 now, and the fill and border go into channel 0
    // once the body's height is known; Merge puts channel 0 underneath.
    ImDrawListSplitter layers;
    layers.Split(draw, 2);
    layers.SetCurrentChannel(draw, 1);
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, gui::pt(14, 14));
    // Each card's table is named "card", so the pushed number is what keeps them apart.
    ImGui::PushID(++index);
    if (ImGui::BeginTable("card", 1, ImGuiTableFlags_PadOuterX, {width, 0})) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        body();
        ImGui::EndTable();
    }
    ImGui::PopID();
    ImGui::PopStyleVar();
    // The bottom edge is the cursor after the table, less the item spacing ImGui added below it,
    // so the frame ends at the table and not at the gap.
    const ImVec2 b{a.x + width, ImGui::GetCursorScreenPos().y - ImGui::GetStyle().ItemSpacing.y};
    layers.SetCurrentChannel(draw, 0);
    const float rounding = gui::pt(8);
    draw->AddRectFilled(a, b, gui::faint_fill(), rounding);
    draw->AddRect(a, b, IM_COL32(colour.r, colour.g, colour.b, 255), rounding, 0, gui::pt(1.5f));
    layers.Merge(draw);
    gui::space(8);
}

}  // namespace quillory::pages
