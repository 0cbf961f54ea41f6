// The Home page: whether this PC can take connections, whether a device is
// connected and what to do next.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gui/app.hpp"
#include "gui/pages.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"
#include "integration/links.hpp"
#include "integration/network_text.hpp"
#include "quillory/core/utf8.hpp"
#include "service/service.hpp"

namespace quillory::pages {

namespace {

using status::FirewallVerdict;
namespace colours = gui::colours;

// How many of the newest events the Activity list shows.
constexpr std::size_t shown_events = 8;

// An amber card: the title, then advice (marked up) and, first, any outside
// text (an error) as it is.
void warning_card(std::string_view title, std::string_view advice, std::string_view detail = {}) {
    card(colours::amber, [&] {
        gui::label(title, {.colour = colours::amber, .strong = true});
        // An empty detail, the default, adds no line.
        if (!detail.empty()) gui::label(detail);
        widgets::marked_up_text(advice);
    });
}

// The card for a network text, when there is one.
void warning_card(const network::WarningText& text) { warning_card(text.title, text.advice); }

void public_network_card(const status::ServiceStatus& status) {
    // Only when at least one public network is listed.
    if (!status.public_networks.empty()) warning_card(network::public_network_warning(status.public_networks));
}

void firewall_card(network::Profile profile, FirewallVerdict verdict, std::uint16_t port) {
    // Any verdict other than Allowed gets the card, whose text depends on the profile, the verdict
    // and the port.
    if (verdict != FirewallVerdict::Allowed) warning_card(network::firewall_warning(profile, verdict, port));
}

// The service couldn't announce this PC on the network: devices then don't
// find it by themselves, which is what a user whose device can't see the PC
// needs to know.
void mdns_warning(const status::ServiceStatus& status) {
    // Nothing to show when no announcement error is recorded.
    if (!status.mdns_error) return;
    warning_card("Devices can't find this PC on the network by themselves",
                 "Pairing with the QR code gives the mobile device this PC's address, and a USB cable works without "
                 "the network (see **USB connectivity**).",
                 fmt::format("Quillory couldn't announce itself: {}", *status.mdns_error));
}

// Shown in place of every other status while the service can't listen; the error text is printed
// as given.
void listen_error_card(const std::string& error) {
    gui::label("Quillory can't accept connections", {.size = 18, .colour = colours::red, .strong = true});
    gui::label(error);
    widgets::marked_up_text("Close the other Quillory (check the tray), or pick another port under **Settings** and "
                            "restart.");
}

// E.g. 1234 microseconds gives "1.2 ms".
std::string milliseconds(std::int64_t microseconds) {
    return fmt::format("{:.1f} ms", static_cast<double>(microseconds) / 1000.0);
}

void connected_card(const status::SessionStatus& session, const status::ServiceStatus& status) {
    gui::label(fmt::format("Connected to {} over {}", utf8::printable(session.name),
                           service::transport_name(session.transport)),
               {.size = 18, .colour = colours::green, .strong = true});
    widgets::marked_up_text("Tap **Start drawing** on the mobile device if you haven't yet. The pen now moves the "
                            "pointer on this PC.");
    // The latency line appears only once the service has pen latency figures.
    if (status.latency && status.latency->pen) {
        gui::label(fmt::format("Latency: {} median, {} p99", milliseconds(status.latency->pen->median),
                               milliseconds(status.latency->pen->p99)));
    }
    if (session.pen) {
        const std::string summary = pen_summary(*session.pen);
        // An empty summary, meaning every setting is at its default, reads "default".
        gui::label(fmt::format("Pen settings (change them on the mobile device): {}",
                               summary.empty() ? "default" : summary));
    }
    // Set when the foreground app runs elevated; the card names that app and says what the user
    // can do.
    if (status.elevated_foreground) {
        gui::space(4);
        gui::label(fmt::format("{} runs as administrator, so Windows doesn't let Quillory draw in it.",
                               utf8::printable(status.elevated_foreground->display())),
                   {.colour = colours::amber});
        gui::label("Start that app normally (not as administrator), or switch to another window.");
    }
}

// Shown when devices are paired but none is connected; it quotes this PC's name so the user can
// pick it on the device.
void waiting_card(const status::ServiceStatus& status) {
    gui::label("Waiting for your device", {.size = 18, .strong = true});
    widgets::marked_up_text(fmt::format("On the mobile device, open **Quillory** and tap **Connect** next to \"{}\".",
                                        status.pc_name));
    widgets::marked_up_text("With USB debugging on and the cable plugged in, it connects over USB by itself; "
                            "otherwise over Wi-Fi (see **USB connectivity** for the one-time setup).");
}

void first_run_card(gui::App& app) {
    gui::label("No device paired yet", {.size = 18, .strong = true});
    gui::label("Pair your mobile device once; after that it connects with one tap.");
    widgets::numbered_step(1, "Install **Quillory** on your mobile device.");
    widgets::numbered_step(2, "Put the mobile device on the same Wi-Fi as this PC, or connect it by USB (see **USB "
                              "connectivity**).");
    widgets::numbered_step(3, "Click **Start pairing** and follow the steps.");
    gui::space(4);
    // Opens pairing in the service and switches to the Pair page in the same frame.
    if (gui::button("Start pairing", {.text_size = 17})) {
        app.service_handle.send({service::ServiceCommand::OpenPairing{}});
        app.page = gui::Page::Pair;
    }
}

void status_card(gui::App& app, const status::ServiceStatus& status) {
    // One card by precedence: a listen error outranks a session, a session outranks paired
    // devices, and no paired device means the first-run card.
    if (status.listen_error) {
        card(colours::red, [&] { listen_error_card(*status.listen_error); });
    } else if (status.session) {
        card(colours::green, [&] { connected_card(*status.session, status); });
    } else if (!status.paired.empty()) {
        card(colours::grey, [&] { waiting_card(status); });
    } else {
        card(colours::amber, [&] { first_run_card(app); });
    }
}

// The newest lines first, in the small style.
void event_list(const status::ServiceStatus& status) {
    // At most shown_events, fewer when the list is shorter.
    const std::size_t count = std::min(status.events.size(), shown_events);
    // Reverse iterators walk back from the newest event and stop after count of them.
    for (auto event = status.events.rbegin(); event != status.events.rbegin() + static_cast<std::ptrdiff_t>(count);
         ++event) {
        gui::label(utf8::printable(event->text), {.style = gui::TextStyle::Small});
    }
}

// The text, then the link on the same line when both fit, else below it.
void website_link() {
    constexpr std::string_view text = "You can also find the Google Play link on our website:";
    const float text_width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
    const float link_width = ImGui::CalcTextSize(links::website_host.data(),
                                                 links::website_host.data() + links::website_host.size()).x;
    // Both widths plus the item spacing must fit in the free width; otherwise the text wraps and
    // the link goes on its own line.
    const bool one_line =
        text_width + ImGui::GetStyle().ItemSpacing.x + link_width <= ImGui::GetContentRegionAvail().x;
    gui::label(text, {.wrap = !one_line});
    if (one_line) ImGui::SameLine();
    gui::hyperlink(links::website_host, links::website_download);
}

void store_caption() {
    gui::label("Scan the QR code to open the Quillory mobile companion on Google Play.", {.size = 16});
    gui::space(6);
    website_link();
}

void store_link_qr(qr::QrCache& cache, gui::Context& context) {
    // When no texture is available, the caption is drawn alone, without the image or the gap.
    if (auto texture = qr::texture(cache, context, links::store_listing)) {
        gui::image(*texture, {140, 140});
        ImGui::SameLine(0, gui::pt(12));
    }
    ImGui::BeginGroup();
    store_caption();
    ImGui::EndGroup();
}

}  // namespace

void network_warnings(const status::ServiceStatus& status) {
    if (status.session) return;  // a connected device shows none of them
    public_network_card(status);
    firewall_card(network::Profile::Private, status.wifi_firewall, status.port);  // Wi-Fi
    firewall_card(network::Profile::Public, status.hotspot_firewall, status.port);  // the PC's hotspot
}

// Lists only settings that differ from the default, joined with commas; e.g. rotation 90, a crop
// from 0.1 to 0.9 wide at full height and fingers "draw" give "turned 90°, area 80 × 100 %,
// fingers draw".
std::string pen_summary(const protocol::PenConfig& pen) {
    std::vector<std::string> parts;
    if (pen.rotation && *pen.rotation != 0) parts.push_back(fmt::format("turned {}°", *pen.rotation));
    if (pen.crop) {
        const float width = (pen.crop->right - pen.crop->left) * 100.0f;
        const float height = (pen.crop->bottom - pen.crop->top) * 100.0f;
        // The bound is 99.5 %, so an area that would print as 100 % isn't listed.
        if (width < 99.5f || height < 99.5f) parts.push_back(fmt::format("area {:.0f} × {:.0f} %", width, height));
    }
    // Smoothing is a fraction: 0.25 prints as "smoothing 25 %".
    if (pen.smoothing && *pen.smoothing > 0) parts.push_back(fmt::format("smoothing {:.0f} %", *pen.smoothing * 100));
    // Any curve other than a default-constructed one counts as custom.
    if (pen.pressure_curve && *pen.pressure_curve != protocol::PressureCurve{}) parts.push_back("custom pressure");
    if (pen.fingers == "draw") {
        parts.push_back("fingers draw");
    } else if (pen.fingers == "trackpad") {
        // Speeds within 0.01 of 1 are shown without the factor; 1.5 prints "finger trackpad at
        // 1.50×".
        if (pen.trackpad_speed && std::abs(*pen.trackpad_speed - 1.0f) > 0.01f) {
            parts.push_back(fmt::format("finger trackpad at {:.2f}×", *pen.trackpad_speed));
        } else {
            parts.push_back("finger trackpad");
        }
    }
    // No parts give an empty string, which connected_card turns into "default".
    return fmt::format("{}", fmt::join(parts, ", "));
}

void home(gui::App& app, const status::ServiceStatus& status, gui::Context& context) {
    // Warnings come first, above the status card; the mDNS one is also left out while a device is
    // connected.
    network_warnings(status);
    if (!status.session) mdns_warning(status);
    status_card(app, status);  // the card's 8 points follow it
    // Takes the monitor from the saved configuration and the App's display state.
    overview_columns(status, app.saved_config.monitor, app.display_state);

    gui::space(12);
    gui::label("Activity", {.strong = true});
    // A frame with a 4-point margin and nothing drawn.
    gui::space(4);
    ImGui::Indent(gui::pt(4));
    event_list(status);
    ImGui::Unindent(gui::pt(4));
    gui::space(4);

    gui::space(12);
    gui::label("Don't have the mobile app?", {.strong = true});
    gui::space(4);
    // The store code is drawn through the App's own QR cache.
    store_link_qr(app.store_qr_cache, context);
}

}  // namespace quillory::pages
