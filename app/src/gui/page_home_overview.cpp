// The Home page's overview: what a device needs to know about this PC and
// where the pen draws, beside the paired devices.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "gui/pages.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"
#include "quillory/core/utf8.hpp"

namespace quillory::pages {

namespace {

namespace colours = gui::colours;

std::string address_text(const std::vector<net::IpAddr>& addresses) {
    if (addresses.empty()) return "no network address found";
    std::vector<std::string> texts;
    for (const auto& address : addresses) texts.push_back(address.to_string());
    return fmt::format("{}", fmt::join(texts, ", "));
}

// Fills rows of a two-column table that the caller has already opened. It must run between
// BeginTable and EndTable, since each row call starts a new row with the name unwrapped in the
// first column and the value in the second.
void this_pc_grid(const status::ServiceStatus& status, const TargetText& target) {
    auto row = [](std::string_view name, std::string_view value, std::optional<gui::Rgb> colour = std::nullopt) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        gui::label(name, {.wrap = false});
        ImGui::TableNextColumn();
        gui::label(value, {.colour = colour});
    };
    row("Name", status.pc_name);
    row("Address", address_text(status.addresses));
    row("Port", fmt::format("{}", status.port));
    // Only this row can take a colour: amber when the target text carries its warning flag, the
    // default colour otherwise.
    row("Pen goes to", target.text, target.warning ? std::optional(colours::amber) : std::nullopt);
}

// Green marks a device of the running session and grey marks every other one. The name passes
// through utf8::printable before it is drawn.
void paired_device_line(bool connected, const status::PairedDeviceSummary& device) {
    widgets::dot_label(connected ? colours::green : colours::grey, utf8::printable(device.name),
                       gui::TextStyle::Body);
}

}  // namespace

// The cases are checked in order. With no target name the pen goes to the primary monitor. A named
// target that is not found gives the warning text with the flag set. A name found while `monitor`
// is empty is marked "(primary)". Otherwise the bare name is shown.
TargetText drawing_target_text(const display::MonitorTarget& target, const std::optional<std::string>& monitor) {
    if (!target.name) return {"primary monitor"};
    if (target.not_found) return {fmt::format("{}: the chosen monitor isn't connected", *target.name), true};
    if (!monitor) return {fmt::format("{} (primary)", *target.name)};
    return {*target.name};
}

void overview_columns(const status::ServiceStatus& status, const std::optional<std::string>& monitor,
                      const display::DisplayHandle& display) {
    const TargetText target = drawing_target_text(display::current_target(display), monitor);
    const ImGuiStyle& style = ImGui::GetStyle();
    // Two equal columns with the normal item spacing between them.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {style.ItemSpacing.x / 2, 0});
    const bool open = ImGui::BeginTable("overview", 2, ImGuiTableFlags_SizingStretchSame);
    ImGui::PopStyleVar();
    // EndTable is called only after a successful BeginTable, so a closed table returns before
    // drawing anything. The style variable was already popped above, so the push and pop stay
    // balanced on this path.
    if (!open) return;
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    gui::label("This PC", {.strong = true});
    // 16 points between the grid's columns, 6 between its rows.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, gui::pt(8, 3));
    if (ImGui::BeginTable("this pc", 2, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
        this_pc_grid(status, target);
        ImGui::EndTable();
    }
    // Pops whether or not the inner table opened, matching the push just before it.
    ImGui::PopStyleVar();

    ImGui::TableNextColumn();
    gui::label("Paired devices", {.strong = true});
    if (status.paired.empty()) gui::label("none yet");
    // Each row pushes its index as the ImGui ID, so two devices with the same name don't clash.
    for (std::size_t i = 0; i < status.paired.size(); ++i) {
        const auto& device = status.paired[i];
        ImGui::PushID(static_cast<int>(i));
        // A device counts as connected only when a session exists and its phone_id equals the
        // device's.
        paired_device_line(status.session && status.session->phone_id == device.phone_id, device);
        ImGui::PopID();
    }
    ImGui::EndTable();
}

}  // namespace quillory::pages
