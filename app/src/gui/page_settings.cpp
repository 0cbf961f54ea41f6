// The Settings page and its Save: the edits live in the App until Save
// writes "config.toml" and applies what can change while the program runs.

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gui/app.hpp"
#include "gui/pages.hpp"
#include "gui/toolkit.hpp"
#include "integration/display.hpp"
#include "quillory/core/native_text.hpp"
#include "quillory/core/utf8.hpp"

namespace quillory::pages {

namespace {

constexpr int lowest_port = 1024;
constexpr int highest_port = 65535;

void section_title(std::string_view title) {
    gui::label(title, {.size = 17, .strong = true});
}

// The names in the grids' first columns.
constexpr std::string_view row_names[] = {"Monitor", "Proportions", "PC name", "Port", "adb path"};

// Two columns, 16 points between them and 8 between rows; the controls'
// column takes the rest of the page. Both grids give their names the same
// width, so their controls line up.
bool begin_grid(const char* id) {
    float names_width = 0;
    const gui::FontScope body(gui::TextStyle::Body);
    for (std::string_view name : row_names) {
        names_width = std::max(names_width, ImGui::CalcTextSize(name.data(), name.data() + name.size()).x);
    }
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, gui::pt(8, 4));
    if (ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoSavedSettings)) {
        ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthFixed, names_width);
        ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);
        return true;
    }
    ImGui::PopStyleVar();
    return false;
}

void end_grid() {
    ImGui::EndTable();
    ImGui::PopStyleVar();
}

// A new row: its name in the first column (lined up with the control's
// text), then the second column for the control.
void row(std::string_view name) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    if (!name.empty()) {
        ImGui::AlignTextToFramePadding();
        gui::label(name, {.wrap = false});
    }
    ImGui::TableNextColumn();
}

// The value of "All monitors". The drawing target takes "all" in any case,
// but the list names only this spelling: another one shows as it is stored.
constexpr std::string_view all_monitors = "all";

std::string closed_text(const std::optional<std::string>& monitor) {
    if (!monitor) return "Primary monitor";
    if (*monitor == all_monitors) return "All monitors";
    return *monitor;
}

void monitor_row(gui::App& app, const std::vector<monitors::Monitor>& monitors) {
    std::optional<std::string>& monitor = app.edited_config.monitor;
    if (monitors.empty()) {
        ImGui::AlignTextToFramePadding();
        gui::label("primary (monitor choice needs Windows)");
        return;
    }
    // The entries' values: none for the primary monitor, then the names, then "all".
    std::vector<std::optional<std::string>> values{std::nullopt};
    std::vector<gui::ComboEntry> entries{{"Primary monitor", !monitor}};
    for (const auto& m : monitors) {
        values.emplace_back(m.name);
        entries.push_back({fmt::format("{} ({}\u00d7{})", m.name, m.rect.width, m.rect.height), monitor == m.name});
    }
    if (monitors.size() >= 2) {
        values.emplace_back(all_monitors);
        entries.push_back({"All monitors", monitor == all_monitors});
    }
    const auto clicked = gui::combo("monitor", closed_text(monitor), entries, 300);
    if (clicked && !entries[*clicked].selected) monitor = values[*clicked];
}

void proportions_row(config::AppConfig& config) {
    ImGui::BeginGroup();
    if (gui::radio("Keep the mobile device's proportions (recommended)", config.aspect == config::Aspect::KeepProportions)) {
        config.aspect = config::Aspect::KeepProportions;
    }
    if (gui::radio("Stretch to the whole monitor", config.aspect == config::Aspect::Stretch)) {
        config.aspect = config::Aspect::Stretch;
    }
    ImGui::EndGroup();
}

// The path exactly as typed while the field has the keyboard (so a name
// with a space can be typed), trimmed once it lets go; empty means none.
void set_adb_path(config::AppConfig& config, std::string_view text) {
    if (text.empty()) {
        config.adb_path.reset();
    } else {
        config.adb_path = native_text::to_path(text);
    }
}

void trim_adb_path(config::AppConfig& config) {
    if (config.adb_path) set_adb_path(config, utf8::trim(native_text::to_utf8(*config.adb_path)));
}

void adb_path_row(config::AppConfig& config) {
    std::string text = config.adb_path ? native_text::to_utf8(*config.adb_path) : std::string();
    const gui::TextFieldResult field = gui::text_field("adb path", text, {.width_pt = 420, .hint = "Quillory's copy"});
    if (field.changed) set_adb_path(config, text);
    if (field.released) trim_adb_path(config);
}

void connection_rows(config::AppConfig& config) {
    row("PC name");
    gui::text_field("pc name", config.pc_name, {.width_pt = 300});

    row("Port");
    int port = std::clamp<int>(config.port, lowest_port, highest_port);
    gui::number_field("port", port, lowest_port, highest_port, 0.25f, 120);
    config.port = static_cast<std::uint16_t>(port);

    row("");
    gui::checkbox("Send pen data over UDP on Wi-Fi (faster)", config.udp);
    row("");
    gui::checkbox("Let paired devices find this PC automatically (mDNS)", config.mdns);
    row("");
    gui::checkbox("Use USB (adb)", config.adb);

    row("adb path");
    adb_path_row(config);
}

// The settings that only a new start of the program takes up.
bool needs_restart(const config::AppConfig& before, const config::AppConfig& after) {
    return before.pc_name != after.pc_name || before.port != after.port || before.udp != after.udp ||
           before.mdns != after.mdns || before.advertised_hosts != after.advertised_hosts;
}

}  // namespace

void settings(gui::App& app) {
    std::vector<monitors::Monitor> monitors;
    {
        std::lock_guard lock(app.display_state->mutex);
        monitors = app.display_state->state.monitors;
    }

    section_title("Drawing area");
    if (begin_grid("drawing area")) {
        row("Monitor");
        monitor_row(app, monitors);
        row("Proportions");
        proportions_row(app.edited_config);
        end_grid();
    }

    gui::space(8);
    section_title("Connection");
    if (begin_grid("connection")) {
        connection_rows(app.edited_config);
        end_grid();
    }

    gui::space(8);
    section_title("Start-up");
    gui::checkbox("Start Quillory when I sign in (in the tray)", app.autostart_edited);

    gui::space(12);
    save_settings(settings_changed(app), app);
    if (app.save_notice) gui::label(*app.save_notice);
}

bool settings_changed(const gui::App& app) {
    return app.edited_config != app.saved_config || app.autostart_edited != app.autostart_saved;
}

void save_settings(bool changed, gui::App& app) {
    if (gui::button("Save", {.enabled = changed})) save(app);
    ImGui::SameLine();
    if (gui::button("Undo changes", {.enabled = changed})) undo(app);
}

void save(gui::App& app) {
    trim_adb_path(app.edited_config);
    config::AppConfig previous = std::exchange(app.saved_config, app.edited_config.clone());
    const config::AppConfig& saved = app.saved_config;
    if (auto written = saved.save(app.config_path); !written) {
        app.saved_config = std::move(previous);
        app.save_notice = fmt::format("Couldn't save: {}", written.error().joined());
        return;
    }

    (void)display::apply_settings(app.display_state, saved.monitor, saved.aspect, app.injector_sender);
    if (saved.adb != previous.adb || saved.adb_path != previous.adb_path) {
        app.service_handle.send({service::ServiceCommand::UsbSettings{.use_usb = saved.adb, .adb_path = saved.adb_path}});
    }

    if (app.autostart_edited != app.autostart_saved) {
        auto switched = app.autostart_switch.set_enabled(app.autostart_edited, app.autostart_switch.launch);
        if (!switched) {
            app.save_notice = fmt::format("Saved, but couldn't change autostart: {}", switched.error());
            return;
        }
        app.autostart_saved = app.autostart_edited;
    }
    app.save_notice = needs_restart(previous, saved) ? "Saved. Restart Quillory to apply the connection settings."
                                                     : "Saved.";
}

void undo(gui::App& app) {
    app.edited_config = app.saved_config.clone();
    app.autostart_edited = app.autostart_saved;
    app.save_notice.reset();
}

}  // namespace quillory::pages
