// The Devices page: the paired devices, renamed or forgotten here. The list
// changes only when the service has carried out a command and published the
// new one.

#include <string>

#include <fmt/format.h>

#include "gui/app.hpp"
#include "gui/pages.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"
#include "quillory/core/utf8.hpp"
#include "service/service.hpp"

namespace quillory::pages {

namespace {

namespace colours = gui::colours;

bool is_connected(const status::ServiceStatus& status, const PhoneId& id) {
    return status.session && status.session->phone_id == id;
}

// The trimmed name goes to the service; a blank one keeps the field open.
void submit_rename(gui::App& app) {
    const auto& [id, buffer] = *app.renaming;
    const std::string_view name = utf8::trim(buffer);
    if (name.empty()) return;
    app.service_handle.send({service::ServiceCommand::Rename{id, std::string(name)}});
    app.renaming.reset();
}

// The first cell of the row being renamed.
void rename_field(gui::App& app) {
    gui::align_to_buttons();
    gui::label("New name:", {.wrap = false});
    ImGui::SameLine();
    const gui::TextFieldResult result =
        gui::text_field("new name", app.renaming->second, {.take_focus = app.focus_rename});
    app.focus_rename = false;
    if (result.entered) submit_rename(app);
    if (result.escaped) app.renaming.reset();
}

void device_actions(gui::App& app, const status::PairedDeviceSummary& device) {
    if (app.confirm_forget == device.phone_id) {
        gui::align_to_buttons();
        gui::label("Remove its key?", {.wrap = false});
        ImGui::SameLine();
        if (gui::button("Forget", {.text_colour = colours::red})) {
            app.service_handle.send({service::ServiceCommand::Forget{device.phone_id}});
            app.confirm_forget.reset();
        }
        ImGui::SameLine();
        if (gui::button("Keep")) app.confirm_forget.reset();
        return;
    }
    if (gui::button("Rename")) {
        // Any other rename in progress is dropped.
        app.renaming.emplace(device.phone_id, utf8::printable(device.name));
        app.focus_rename = true;
    }
    ImGui::SameLine();
    if (gui::button("Forget…")) app.confirm_forget = device.phone_id;
}

void device_rows(gui::App& app, const status::ServiceStatus& status) {
    for (std::size_t i = 0; i < status.paired.size(); ++i) {
        const auto& device = status.paired[i];
        ImGui::PushID(static_cast<int>(i));
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        if (app.renaming && app.renaming->first == device.phone_id) {
            rename_field(app);
            ImGui::TableNextColumn();
            // The field may have just ended rename mode (Enter, Escape).
            if (app.renaming && gui::button("Save")) submit_rename(app);
        } else {
            gui::align_to_buttons();
            gui::label(utf8::printable(device.name), {.strong = true});
            ImGui::TableNextColumn();
            gui::align_to_buttons();
            if (is_connected(status, device.phone_id)) {
                gui::label(fmt::format("connected ({})", service::transport_name(status.session->transport)),
                           {.colour = colours::green, .wrap = false});
            } else {
                gui::label("not connected", {.colour = colours::grey, .wrap = false});
            }
        }
        ImGui::TableNextColumn();
        device_actions(app, device);
        ImGui::PopID();
    }
}

}  // namespace

void devices(gui::App& app, const status::ServiceStatus& status) {
    if (status.paired.empty()) {
        gui::label("No paired devices.");
        if (gui::button("Start pairing")) {
            app.service_handle.send({service::ServiceCommand::OpenPairing{}});
            app.page = gui::Page::Pair;
        }
        return;
    }
    // 24 points between the columns, 10 between the rows; the name takes
    // what the state and the buttons leave, and wraps.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, gui::pt(12, 5));
    constexpr ImGuiTableFlags flags =
        ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_PadOuterX;
    const bool open = ImGui::BeginTable("devices", 3, flags);
    ImGui::PopStyleVar();
    if (open) {
        ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("state", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("actions", ImGuiTableColumnFlags_WidthFixed);
        device_rows(app, status);
        ImGui::EndTable();
    }
    gui::space(10);
    widgets::marked_up_text("**Forget** deletes the device's key: it can't connect until it pairs again. Remove this "
                            "PC on the mobile device too (**Forget** in its list).");
}

}  // namespace quillory::pages
