// The "Pair a device" page: an introduction, the open pairing window (its
// countdown, QR code and the values to type) or the success card, as the
// service's status says.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gui/app.hpp"
#include "gui/pages.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"
#include "quillory/core/utf8.hpp"

namespace quillory::pages {

namespace {

namespace colours = gui::colours;
using Clock = std::chrono::steady_clock;

// Width and height of the QR image; it is always drawn square.
constexpr float qr_size = 260;
constexpr float qr_gap = 12;
// Shared by grid_fits and the grid's cell padding, so the width that is measured matches the width
// that is drawn.
constexpr float field_gap = 16;  // between the grid's columns

// The button only sends OpenPairing. This page switches to the pairing window once a later status
// reports one open.
void introduction(gui::App& app, const status::ServiceStatus& status) {
    gui::label("Pairing links this PC and your mobile device once, with a QR code or a short code.");
    gui::label("Only paired devices can control the pen on this PC.");
    gui::space(8);
    if (gui::button("Show pairing code", {.text_size = 17})) {
        app.service_handle.send({service::ServiceCommand::OpenPairing{}});
    }
    // The warning appears only when the status lists no address at all.
    if (status.addresses.empty()) {
        gui::space(8);
        gui::label("This PC has no network address, so pairing over Wi-Fi won't work. Use USB.",
                   {.colour = colours::amber});
    }
}

void paired_card(std::string_view name) {
    gui::label(fmt::format("Paired with {}", utf8::printable(name)),
               {.size = 18, .colour = colours::green, .strong = true});
    widgets::marked_up_text("The device is connected. Tap **Start drawing** on it.");
    widgets::marked_up_text("Next time, just tap **Connect** in Quillory on the mobile device.");
}

// The card's button sends the same OpenPairing command as the introduction, so another pairing
// starts straight from the success card.
void success(gui::App& app, std::string_view name) {
    card(colours::green, [&] { paired_card(name); });  // the card's 8 points follow it
    if (gui::button("Pair another device")) app.service_handle.send({service::ServiceCommand::OpenPairing{}});
}

// The bar and "Cancel", centred on one line.
void pairing_code(std::chrono::nanoseconds left, const service::ServiceHandle& service) {
    // Both widgets are set on one line and centred on the taller of the two. Each is moved down by
    // half of its shortfall. For example, with a bar 20 high and a button 30 high, the bar moves
    // down 5 and the button 0.
    const float bar_height = ImGui::GetFrameHeight();
    float button_height = 0;
    {
        // The scope ends with the block, so the button font is used only to measure the line
        // height and doesn't change the bar that follows.
        gui::FontScope font(gui::TextStyle::Button);
        button_height = ImGui::GetTextLineHeight() + gui::pt(12);
    }
    const float top = ImGui::GetCursorPosY();
    const float height = std::max(bar_height, button_height);
    ImGui::SetCursorPosY(top + (height - bar_height) / 2);
    gui::progress_bar(countdown_fraction(left), 260, countdown_text(left));
    ImGui::SameLine();
    ImGui::SetCursorPosY(top + (height - button_height) / 2);
    if (gui::button("Cancel")) service.send({service::ServiceCommand::ClosePairing{}});
}

// Joins the addresses with "  or  ". An empty list gives an empty string, but pairing_fields shows
// its own text in that case instead.
std::string address_list(const std::vector<net::IpAddr>& addresses) {
    std::vector<std::string> texts;
    for (const auto& address : addresses) texts.push_back(address.to_string());
    return fmt::format("{}", fmt::join(texts, "  or  "));
}

constexpr std::string_view field_names[] = {"PC address", "Port", "Pairing code"};

// The grid fits beside the code when its widest name, the gap and the code
// do; otherwise each name stands above its value.
bool grid_fits(std::string_view code) {
    // The names are measured in the current font, and the code in monospace at size 26, the same
    // as the code's field options. For example, names 90 wide, a 16-point gap and a code 150 wide
    // fit only when at least 256 remains in the content region.
    float names = 0;
    for (std::string_view name : field_names) {
        names = std::max(names, ImGui::CalcTextSize(name.data(), name.data() + name.size()).x);
    }
    gui::FontScope font(gui::Family::Monospace, 26);
    const float code_width = ImGui::CalcTextSize(code.data(), code.data() + code.size()).x;
    return names + gui::pt(field_gap) + code_width <= ImGui::GetContentRegionAvail().x;
}

// The values to type: "PC address", "Port" and "Pairing code", each with its
// value, in two columns or, when narrow, one below the other.
void pairing_fields(std::string_view code, const std::vector<net::IpAddr>& addresses, std::uint16_t port) {
    // The fields hold string_views into port_text and address_text. These locals must outlive
    // `fields`, which is why they are built here first.
    const std::string port_text = fmt::format("{}", port);
    const std::string address_text = address_list(addresses);
    struct Field {
        std::string_view name;
        std::string_view value;
        gui::TextOptions options;
    };
    // With no address, the address field shows amber advice instead of an empty monospace value.
    const Field fields[] = {
        addresses.empty()
            ? Field{field_names[0], "none found, use Over USB", {.colour = colours::amber}}
            : Field{field_names[0], address_text, {.style = gui::TextStyle::Monospace, .size = 17}},
        {field_names[1], port_text, {.style = gui::TextStyle::Monospace, .size = 17}},
        {field_names[2], code, {.style = gui::TextStyle::Monospace, .size = 26, .strong = true}},
    };
    // In the narrow layout each name is drawn above its value, with no table at all.
    if (!grid_fits(code)) {
        for (const Field& field : fields) {
            gui::label(field.name, {.wrap = false});
            gui::label(field.value, field.options);
        }
        return;
    }
    // 16 points between the columns, 6 between the rows.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, gui::pt(field_gap / 2, 3));
    const bool open = ImGui::BeginTable("pairing fields", 2, ImGuiTableFlags_SizingFixedFit);
    ImGui::PopStyleVar();
    // When the table doesn't open nothing is drawn. The padding was already popped, so the stack
    // stays balanced.
    if (!open) return;
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    for (const Field& field : fields) {
        // The name centred on its value's first line.
        float value_line = 0;
        {
            gui::FontScope font(field.options.style, field.options.size);
            value_line = ImGui::GetTextLineHeight();
        }
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (value_line - ImGui::GetTextLineHeight()) / 2));
        gui::label(field.name, {.wrap = false});
        ImGui::TableNextColumn();
        gui::label(field.value, field.options);
    }
    ImGui::EndTable();
}

void pairing_steps(std::string_view code, const std::vector<net::IpAddr>& addresses, std::uint16_t port) {
    gui::label("With the camera", {.size = 17, .strong = true});
    widgets::numbered_step(1, "On the mobile device, open **Quillory**.");
    widgets::numbered_step(2, "Under **Pair a new PC**, tap **Scan QR code**.");
    widgets::numbered_step(3, "Point the camera at the code on the left.");
    gui::space(10);
    gui::label("Or type it", {.size = 17, .strong = true});
    widgets::numbered_step(1, "Tap **Enter code** instead.");
    widgets::numbered_step(2, "Fill in:");
    pairing_fields(code, addresses, port);
    widgets::numbered_step(3, "Tap **Pair**.");
    gui::space(6);
    widgets::marked_up_text("Over a USB cable (needs the **USB connectivity** setup first): the QR code tries USB by "
                            "itself; when typing the code, keep **Over USB** ticked (it is already ticked while the "
                            "cable is plugged in).");
}

// The code, with the steps beside it.
// The pairing code and URI carry the window's secret: read them in place,
// never copied into a plain string.
void pairing_qr(qr::QrCache& cache, gui::Context& context, const server::PairingInfo& info) {
    // The image and its gap appear only when the cache yields a texture. Otherwise the steps start
    // at the left edge.
    if (auto texture = qr::texture(cache, context, info.uri.view())) {
        gui::image(*texture, {qr_size, qr_size});
        ImGui::SameLine(0, gui::pt(qr_gap));
    }
    // The group makes the steps one block, so SameLine keeps all of them beside the image rather
    // than only their first line.
    ImGui::BeginGroup();
    pairing_steps(info.code.view(), info.addresses, info.port);
    ImGui::EndGroup();
}

void open_window(gui::App& app, const server::PairingInfo& info, gui::Context& context) {
    // The time left is worked out again each frame from the steady clock, so the countdown moves
    // without any status update.
    pairing_code(remaining(info.expires_at, Clock::now()), app.service_handle);
    gui::space(8);
    pairing_qr(app.pairing_qr_cache, context, info);
    gui::space(8);
    gui::label("The code works once, for 2 minutes. After 5 wrong tries it changes.", {.style = gui::TextStyle::Small});
}

}  // namespace

// Clamps at zero. A window that ended 3 s ago gives 0, not a negative time.
std::chrono::nanoseconds remaining(Clock::time_point expires_at, Clock::time_point now) {
    return std::max(std::chrono::nanoseconds::zero(),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(expires_at - now));
}

std::string countdown_text(std::chrono::nanoseconds left) {
    // Whole seconds are truncated. For example, 125.7 s shows "valid for 2:05" and 59.9 s shows
    // "0:59".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    return fmt::format("valid for {}:{:02}, one device", seconds / 60, seconds % 60);
}

float countdown_fraction(std::chrono::nanoseconds left) {
    const float seconds = std::chrono::duration<float>(left).count();
    // The seconds left are divided by pairing_window_length's count and capped at 1. For example,
    // 60 s left over a count of 120 gives 0.5.
    return std::min(1.0f, seconds / static_cast<float>(pairing_window_length.count()));
}

void pair(gui::App& app, const status::ServiceStatus& status, gui::Context& context) {
    network_warnings(status);
    // The snapshot lives for the frame, so the window's details are read in
    // place rather than copied.
    if (status.pairing) {
        open_window(app, *status.pairing, context);
    } else if (status.just_paired) {
        success(app, *status.just_paired);
    } else {
        introduction(app, status);
    }
}

}  // namespace quillory::pages
