// The USB connectivity page: one status card from the USB watcher's and the
// set-up's state, the adb notice, and the one-time set-up on the device.

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "gui/app.hpp"
#include "gui/pages.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"
#include "integration/platform_tools.hpp"
#include "quillory/core/native_text.hpp"
#include "quillory/core/utf8.hpp"

namespace quillory::pages {

namespace {

namespace colours = gui::colours;
using status::UsbSetupState;
using status::UsbState;

constexpr const char* licence_url = "https://developer.android.com/studio/terms";

// Headings are size 17 and strong. The colour is optional and defaults to the normal text colour.
void card_heading(std::string_view text, std::optional<gui::Rgb> colour = std::nullopt) {
    gui::label(text, {.size = 17, .colour = colour, .strong = true});
}

// Starts `work` on a worker thread of its own, unless a search runs already;
// its one result reaches the frame update through `adb_choice`.
void start_adb_search(gui::App& app, gui::Context& context, std::function<gui::AdbChoice(gui::SearchState&)> work) {
    // While a search is already running, the new `work` is dropped and nothing starts.
    if (app.adb_choice) return;
    // The sender moves into the worker thread and the receiver into app.adb_choice, so the one
    // result can only arrive through that channel.
    auto [sender, receiver] = make_channel<gui::AdbChoice>();
    // The search state is shared between the worker's closure and app.adb_search_state. It is
    // built with the context's waker, as is the thread.
    auto state = std::make_shared<gui::SearchState>(context.waker());
    try {
        std::thread(gui::choose_adb_thread, std::move(sender), context.waker(),
                    [work = std::move(work), state] { return work(*state); })
            .detach();
    } catch (const std::system_error& e) {
        // If the thread can't be created, only the failure notice is set. adb_choice stays empty,
        // so the page never shows as busy.
        app.adb_notice = {gui::AdbNotice::Failure{fmt::format("Couldn't look for adb: {}", e.what())}};
        return;
    }
    // This is set only after the thread has started, so adb_choice has a value exactly while a
    // started search is outstanding.
    app.adb_choice.emplace(std::move(receiver));
    app.adb_search_state = std::move(state);
    // Clears any earlier success or failure notice for the new search.
    app.adb_notice = {};
}

// Where the system has no file chooser: the path typed in a field.
void adb_path_entry(bool busy, gui::App& app, gui::Context& context) {
    // Dereferences app.adb_path_entry, so it may only be called while that optional holds a value;
    // usb_setup_card checks this first.
    std::string& text = *app.adb_path_entry;
    gui::label("This computer has no file chooser. Type the full path of adb:");
    const gui::TextFieldResult field =
        gui::text_field("typed adb path", text, {.width_pt = 360, .hint = "/path/to/platform-tools/adb"});
    // The trimmed view is used for the checks and the search. The typed text itself stays
    // untrimmed in the field.
    const std::string_view path = utf8::trim(text);
    // Pressing Enter in the field and clicking the button both lead here. Each needs a non-empty
    // trimmed path and no search running.
    bool use = field.entered && !path.empty() && !busy;
    if (gui::button("Use this adb", {.enabled = !busy && !path.empty()})) use = true;
    ImGui::SameLine();
    if (gui::button("Cancel", {.enabled = !busy})) {
        // Resetting the optional hides the entry from the next frame on. The early return keeps a
        // path from being used in the same frame.
        app.adb_path_entry.reset();
        return;
    }
    if (use) {
        // The path is copied out of the view, because the view points into the field's text. The
        // closure then captures both the copy and the check function by value, for the worker
        // thread.
        std::filesystem::path file{std::string(path)};
        start_adb_search(app, context, [check = app.adb_search.check, file](gui::SearchState&) { return check(file); });
    }
}

}  // namespace

void usb_page(gui::App& app, const status::ServiceStatus& status, gui::Context& context) {
    gui::label("A USB cable gives the lowest latency. It uses Android's USB debugging (adb); no driver needed.");
    gui::space(6);

    // Looked up before the cards so the "Using …" line at the end of the page can show the path
    // that was found.
    const auto* found = std::get_if<UsbState::AdbFound>(&status.usb.value);
    // The USB state is checked in order: Off, Searching, AdbMissing. The device list or the
    // no-device card appears only when the state is none of these.
    if (std::holds_alternative<UsbState::Off>(status.usb.value)) {
        card(colours::grey, [&] { usb_off_card(app); });
    } else if (std::holds_alternative<UsbState::Searching>(status.usb.value)) {
        card(colours::grey, [] { usb_searching_card(); });
    } else if (std::holds_alternative<UsbState::AdbMissing>(status.usb.value)) {
        card(colours::amber, [&] { usb_setup_card(app, status, context); });
    } else if (status.usb_devices.empty()) {
        card(colours::grey, [] { usb_no_device_card(); });
    } else {
        card(colours::green, [&] { usb_device_list(status); });
    }

    // A Success notice shows in green and a Failure notice in red. Any other notice value shows
    // nothing.
    if (const auto* success = std::get_if<gui::AdbNotice::Success>(&app.adb_notice.value)) {
        gui::label(success->text, {.colour = colours::green});
    } else if (const auto* failure = std::get_if<gui::AdbNotice::Failure>(&app.adb_notice.value)) {
        gui::label(failure->text, {.colour = colours::red});
    }

    card_heading("One-time setup on the mobile device");
    widgets::numbered_step(1, "Open **Settings > About phone** (**About tablet** on a tablet) **> Software information** "
                              "and tap **Build number** 7 times.");
    widgets::numbered_step(2, "Go back to **Settings > Developer options** and turn on **USB debugging**.");
    widgets::numbered_step(3, "Connect the mobile device to this PC with a USB cable.");
    widgets::numbered_step(4, "When the mobile device asks **Allow USB debugging?**, tick **Always allow from this "
                              "computer**, tap **Allow**.");
    widgets::numbered_step(5, "In Quillory on the mobile device, tap **Connect** (or **Start drawing**). With the cable "
                              "plugged in it connects over USB by itself and shows **Connected to <PC> over USB**; "
                              "without it, it uses Wi-Fi.");
    gui::space(6);
    widgets::marked_up_text("Not paired yet? Pairing works the same way: **Pair a device** here, then on the mobile "
                            "device scan the QR code, or tap **Enter code** with **Over USB** ticked.");
    if (found) {
        gui::space(8);
        gui::label(fmt::format("Using {}", native_text::to_utf8(found->path)), {.style = gui::TextStyle::Small});
    }
}

void usb_off_card(gui::App& app) {
    card_heading("USB connectivity is off");
    // Turns USB on with the adb path from the saved settings, not with unsaved edits.
    if (gui::button("Turn on USB connectivity")) app.use_adb(app.saved_config.adb_path);
}

void usb_searching_card() {
    gui::label("Looking for adb…");
}

void usb_setup_card(gui::App& app, const status::ServiceStatus& status, gui::Context& context) {
    card_heading("USB connectivity isn't set up", colours::amber);
    // The page is busy while an adb search has a pending result; this disables the set-up buttons.
    const bool busy = app.adb_choice.has_value();

    if (const auto* downloading = std::get_if<UsbSetupState::Downloading>(&status.usb_setup.value)) {
        // The total is raised to at least 1 so a zero total can't divide by zero, and the fraction
        // is capped at 1. For example, 5,000,000 of 10,000,000 bytes gives 0.5 and "5.0 of 10.0
        // MB".
        const float fraction = std::min(1.0f, static_cast<float>(downloading->received) /
                                                  static_cast<float>(std::max<std::uint64_t>(downloading->total, 1)));
        gui::progress_bar(fraction, 260,
                          fmt::format("Downloading adb… {:.1f} of {:.1f} MB", static_cast<double>(downloading->received) / 1e6,
                                      static_cast<double>(downloading->total) / 1e6));
        // While downloading, and once Ready, the card returns early, so the buttons and the path
        // entry stay hidden.
        return;
    }
    if (std::holds_alternative<UsbSetupState::Ready>(status.usb_setup.value)) {
        gui::label("Set up. Looking for devices…", {.colour = colours::green});
        return;
    }

    // Sizes here count 1e6 bytes as one MB, as in the download bar.
    gui::label(fmt::format("USB connections need adb (Android Debug Bridge), part of Google's Android SDK "
                           "Platform-Tools. Quillory can download it from Google and set it up for you (version {}, "
                           "{:.0f} MB). It's Google's software and comes under Google's terms, not Quillory's:",
                           platform_tools::version, static_cast<double>(platform_tools::archive_size) / 1e6));
    gui::hyperlink("Android SDK License Agreement", licence_url);
    usb_setup_buttons(busy, app, context);
    gui::label("By clicking Set up USB connectivity, you accept Google's Android SDK License Agreement.",
               {.style = gui::TextStyle::Small});
    // A failure is shown under the buttons, which stay available so the set-up can be tried again.
    if (const auto* failed = std::get_if<UsbSetupState::Failed>(&status.usb_setup.value)) {
        gui::label(fmt::format("Setting up failed: {}", failed->text), {.colour = colours::red});
    }
    if (app.adb_path_entry) adb_path_entry(busy, app, context);
    // The spinner turns while a search runs. It stops only when a search state exists and reports
    // that it is asking the user.
    if (busy) adb_search_row(!app.adb_search_state || !app.adb_search_state->asking_user());
}

void usb_no_device_card() {
    card_heading("No device on USB");
    gui::label("Connect the mobile device with a cable that carries data (some are charge-only).");
    widgets::marked_up_text("Plugged in but not listed? See **Help > USB connection isn't working**.");
}

void usb_device_list(const status::ServiceStatus& status) {
    // The index pushed as the ImGui ID keeps widgets apart even when two rows show the same
    // serial.
    for (std::size_t i = 0; i < status.usb_devices.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        usb_device_row(status.usb_devices[i]);
        ImGui::PopID();
    }
}

// The serial and the state word pass through utf8::printable before they are drawn.
void usb_device_row(const adb::AdbDevice& device) {
    gui::label(utf8::printable(device.serial), {.style = gui::TextStyle::Monospace, .wrap = false});
    ImGui::SameLine();
    using Kind = adb::DeviceState::Kind;
    switch (device.state.kind) {
        case Kind::Device:
            // Only an active reverse counts as ready. A failed reverse shows its reason in red,
            // and any other reverse status shows as still setting up.
            if (device.reverse.kind == adb::ReverseStatus::Kind::Active) {
                gui::label("ready", {.colour = colours::green, .wrap = false});
                ImGui::SameLine(0, 0);
                widgets::marked_up_text(" On the mobile device, tap **Connect**: it uses USB by itself.");
            } else if (device.reverse.kind == adb::ReverseStatus::Kind::Failed) {
                gui::label(fmt::format("adb reverse failed: {}", utf8::printable(device.reverse.reason)),
                           {.colour = colours::red});
            } else {
                gui::label("setting up…", {.colour = colours::grey});
            }
            break;
        case Kind::Unauthorized:
            gui::label("waiting for permission:", {.colour = colours::amber, .wrap = false});
            ImGui::SameLine(0, 0);
            widgets::marked_up_text(" on the mobile device, tick **Always allow from this computer** and tap **Allow**.");
            break;
        case Kind::Offline:
            gui::label("offline: unplug and plug the cable back in", {.colour = colours::amber});
            break;
        // Any other state shows adb's own word for it, in grey.
        case Kind::Other:
            gui::label(utf8::printable(device.state.word), {.colour = colours::grey});
            break;
    }
}

void usb_setup_buttons(bool busy, gui::App& app, gui::Context& context) {
    // Clears the notice before sending SetUpUsb, so an old result doesn't stay beside the new
    // attempt.
    if (gui::button("Set up USB connectivity", {.enabled = !busy})) {
        app.adb_notice = {};
        app.service_handle.send({service::ServiceCommand::SetUpUsb{}});
    }
    ImGui::SameLine();
    // The menu's button is disabled while a search runs, like the main button.
    gui::menu_button("Advanced >", [&] { use_installed_adb_button(!busy, app, context); });
}

void adb_search_row(bool turning) {
    gui::spinner(turning);
    ImGui::SameLine();
    gui::label("Looking for your adb…", {.wrap = false});
}

void use_installed_adb_button(bool enabled, gui::App& app, gui::Context& context) {
    // Nothing happens until the button is clicked. Then the search starts with app.adb_search.find
    // and the menu closes.
    if (!gui::button("Use the manually installed adb", {.enabled = enabled})) return;
    start_adb_search(app, context, app.adb_search.find);
    gui::close_menu();
}

}  // namespace quillory::pages
