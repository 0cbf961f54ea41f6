/*
 * Builds and drives the main window. App::create wires the status repaint hook, the tray icon and
 * the second-start listener, and picks the first page. Each frame, logic feeds tray commands and
 * second-start signals into carry_out and decides whether a close request quits or only hides the
 * window. update collects a finished adb search and lays out the side and central panels. Tray
 * callbacks and the instance thread only send over channels and request a repaint, so the window
 * thread does all the work.
 */
#include "gui/app.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gui/icon.hpp"
#include "gui/pages.hpp"
#include "gui/quit_signals.hpp"
#include "gui/status_line.hpp"
#include "gui/system_theme.hpp"
#include "gui/widgets.hpp"
#include "integration/browser.hpp"
#include "quillory/core/log.hpp"
#include "quillory/core/native_text.hpp"
#include "quillory/core/thread_name.hpp"

namespace quillory::gui {

namespace {

constexpr const char* log_target = "quillory::gui";

struct NavEntry {
    Page page;
    std::string_view label;
};
// Side-panel order. Licences has no entry of its own and highlights Help instead.
constexpr NavEntry navigation[] = {
    {Page::Home, "Home"},   {Page::Pair, "Pair a device"}, {Page::Devices, "Devices"},
    {Page::Usb, "USB connectivity"}, {Page::Settings, "Settings"}, {Page::Help, "Help"},
};

// The tray icon and its channel, or the reason there is none.
Result<Tray> make_tray(const TrayFactory& factory, const std::shared_ptr<Waker>& waker) {
    // The icon starts grey; logic recolours it whenever the status text changes.
    auto image = icon::notification_icon(colours::grey);
    if (!image) return std::unexpected(image.error());
    // Each handler captures copies of the sender and the waker, so they stay valid after this
    // function returns.
    auto [sender, receiver] = make_channel<TrayCommand>();
    tray::Handlers handlers{
        .on_icon_event = [sender, waker](tray::MouseEvent event) { tray::on_icon_event(sender, *waker, event); },
        .on_menu_event = [sender, waker](std::uint32_t id) { tray::on_menu_event(sender, *waker, id); },
        .on_gone =
            [sender, waker](const std::string& why) {
                QLOG_WARN(log_target, fmt::format("the tray icon is gone ({}); closing the window ends Quillory", why));
                (void)sender.send(TrayCommand::Gone);
                waker->request_repaint();
            },
        .on_back =
            [sender, waker] {
                QLOG_INFO(log_target, "the tray icon is shown after all");
                (void)sender.send(TrayCommand::Back);
                waker->request_repaint();
            },
    };
    auto icon = factory(tray::Options{
        .id = "quillory",
        .title = "Quillory",
        .tooltip = "Quillory",
        .image = std::move(*image),
        .menu = {{tray::open_item, "Open Quillory"}, {tray::pair_item, "Pair a device…"}, tray::separator,
                 {tray::quit_item, "Quit"}},
        .handlers = std::move(handlers),
    });
    if (!icon) return std::unexpected(icon.error());
    return Tray{std::move(receiver), std::move(*icon), {}};
}

// The thread "quillory-instance", owned by the window. None without the
// guard's events.
SecondStartListener start_second_start_listener(instance::InstanceGuard* guard, const Sender<InstanceSignal>& sender,
                                                const std::shared_ptr<Waker>& waker) {
    // No guard, or a guard without events, gives an empty listener.
    if (!guard || !guard->holds_events()) return {};
    auto events = guard->take_events();
    if (!events) return {};
    auto forward = [sender, waker](bool pair) {
        forward_second_start(sender, *waker, pair ? InstanceSignal::Pair : InstanceSignal::Show);
    };
    // Creating the thread can throw system_error; the program then runs without handling second
    // starts.
    try {
        SecondStartListener listener;
        // The stop request is taken before the events are moved into the thread.
        listener.stop = events->stop_request();
        listener.thread = std::jthread([events = std::move(*events), forward]() mutable {
            thread_name::set_current("quillory-instance");
            instance::listener_thread(std::move(events), forward);
        });
        return listener;
    } catch (const std::system_error& e) {
        QLOG_WARN("quillory::instance", fmt::format("can't listen for a second start: {}", e.what()));
        return {};
    }
}

template <class T>
std::vector<T> drain(Receiver<T>& receiver) {
    std::vector<T> items;
    while (auto item = receiver.try_recv()) items.push_back(*item);
    return items;
}

}  // namespace

// edited_config starts as a clone, so edits leave saved_config unchanged.
App::App(AppInputs& inputs, Receiver<InstanceSignal> second_starts_)
    : injector_sender(std::move(inputs.injector_sender)),
      second_starts(std::move(second_starts_)),
      saved_config(std::move(inputs.config)),
      config_path(std::move(inputs.config_path)),
      edited_config(saved_config.clone()),
      service_handle(std::move(inputs.service_handle)),
      display_state(std::move(inputs.display_state)),
      autostart_switch(std::move(inputs.autostart)),
      adb_search(std::move(inputs.adb_search)) {}

std::unique_ptr<App> App::create(Context& context, AppInputs inputs) {
    const std::shared_ptr<Waker>& waker = context.waker();
    // Any status change requests a repaint, which runs logic and update again.
    inputs.service_handle.status.set_repaint_hook([waker] { waker->request_repaint(); });
    // A pair start sends OpenPairing before the window exists.
    if (inputs.start.pair) inputs.service_handle.send({service::ServiceCommand::OpenPairing{}});

    std::optional<Tray> tray;
    if (auto made = make_tray(inputs.make_tray, waker)) {
        tray = std::move(*made);
    } else {
        QLOG_WARN(log_target, fmt::format("no tray icon: {}", made.error().joined()));
    }

    if (inputs.start.minimized) {
        if (tray) {
            context.send(ViewportCommand::Hide);
        } else {
            // Hidden without an icon, nothing but a second start could bring it back.
            QLOG_WARN(log_target, "starting minimised needs the tray icon; showing the window");
        }
    }

    auto [second_start_sender, second_start_receiver] = make_channel<InstanceSignal>();
    auto app = std::make_unique<App>(inputs, std::move(second_start_receiver));
    // The listener thread gets the sender; App keeps the receiver for logic to drain.
    app->second_start_listener = start_second_start_listener(inputs.guard, second_start_sender, waker);
    app->tray_state = std::move(tray);
    app->autostart_saved = app->autostart_switch.is_enabled();
    // The edited autostart value starts equal to what the switch reports now.
    app->autostart_edited = app->autostart_saved;
    // A pair start overrides the requested page.
    app->page = inputs.start.pair ? Page::Pair : inputs.start.page;
    return app;
}

void App::carry_out(TrayCommand command, Context& context) {
    switch (command) {
        case TrayCommand::Pair:
            service_handle.send({service::ServiceCommand::OpenPairing{}});
            page = Page::Pair;
            // Pair also brings the window forward, as Open does.
            [[fallthrough]];
        case TrayCommand::Open:
            context.send(ViewportCommand::Show);
            context.send(ViewportCommand::Unminimize);
            context.send(ViewportCommand::Focus);
            break;
        case TrayCommand::Quit:
            // Marks the next close request as a real quit instead of a hide.
            quitting = true;
            context.send(ViewportCommand::Close);
            break;
        case TrayCommand::Gone:
            // Without the icon a hidden window could never come back: it
            // shows, and closing it ends the program. The icon is kept, as
            // it may still come (a taskbar that starts late).
            if (tray_state) tray_state->shown = false;
            if (!context.visible()) context.send(ViewportCommand::Show);
            break;
        case TrayCommand::Back:
            // The window stays as it is; closing it hides it again.
            if (tray_state) tray_state->shown = true;
            break;
    }
}

void App::logic(Context& context) {
    const status::ServiceStatus status = service_handle.status.snapshot();
    // The pairing URI holds the secret: it goes as soon as the window closes.
    if (!status.pairing && (pairing_qr_cache.texture || !pairing_qr_cache.payload.empty())) pairing_qr_cache.clear();

    if (tray_state) {
        const StatusLine line = status_line(status);
        // The icon and tooltip change only when the status text changes. If the image can't be
        // made, the old image stays but the tooltip still updates.
        if (line.text != tray_state->shown_status) {
            if (auto image = icon::notification_icon(line.colour)) (void)tray_state->tray_handle->set_image(*image);
            (void)tray_state->tray_handle->set_tooltip(fmt::format("Quillory: {}", line.text));
            tray_state->shown_status = line.text;
        }
        for (TrayCommand command : drain(tray_state->tray_commands)) carry_out(command, context);
    }
    for (InstanceSignal signal : drain(second_starts)) {
        // A second start asking to pair acts as the tray's Pair; any other acts as Open.
        carry_out(signal == InstanceSignal::Pair ? TrayCommand::Pair : TrayCommand::Open, context);
    }
    // The system asked the program to stop (SIGTERM, Ctrl+C): as Quit.
    if (context.waker()->take_quit()) carry_out(TrayCommand::Quit, context);
    if (context.close_requested()) {
        // A close quits when there is no tray, the tray is gone, or Quit came first. Otherwise the
        // close is cancelled and the window only hides.
        if (!tray_state || !tray_state->shown || quitting) {
            quitting = true;
        } else {
            context.cancel_close();
            context.send(ViewportCommand::Hide);
        }
    }
}

void App::update(Context& context) {
    if (adb_choice) {
        bool closed = false;
        // closed means the worker's sender went away without a result; that clears the notice, as
        // a cancel does.
        auto choice = adb_choice->try_recv(&closed);
        if (choice || closed) {
            adb_choice.reset();
            if (!choice) {
                adb_notice = {};
            } else if (auto* chosen = std::get_if<AdbChoice::Chosen>(&choice->value)) {
                adb_notice = {AdbNotice::Success{
                    fmt::format("Using your {} at {}", chosen->description, native_text::to_utf8(chosen->path))}};
                // Drops any path being typed, since a file is now in use.
                adb_path_entry.reset();
                use_adb(chosen->path);
            } else if (auto* failed = std::get_if<AdbChoice::Failed>(&choice->value)) {
                adb_notice = {AdbNotice::Failure{fmt::format("Couldn't use that adb: {}", failed->text)}};
            } else if (std::holds_alternative<AdbChoice::NoChooser>(choice->value)) {
                adb_notice = {};
                adb_path_entry.emplace();  // the USB page asks for the path
            } else {
                adb_notice = {};
            }
        }
    }

    const status::ServiceStatus status = service_handle.status.snapshot();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The side panel is 190 points wide, or the whole work area when that is narrower.
    const float side_width = std::min(pt(190), viewport->WorkSize.x);
    constexpr ImGuiWindowFlags panel = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize({side_width, viewport->WorkSize.y});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pt(8, 2));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, side_panel_fill());
    if (ImGui::Begin("side panel", nullptr, panel | ImGuiWindowFlags_NoScrollWithMouse)) side_panel(*this, status);
    // The line between the panels, on the panel's edge outside its clipping.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // Half a pixel in from the panel's edge, so the one-pixel line covers exactly one pixel
    // column.
    const float edge = viewport->WorkPos.x + side_width - 0.5f;
    draw->PushClipRectFullScreen();
    draw->AddLine({edge, viewport->WorkPos.y}, {edge, viewport->WorkPos.y + viewport->WorkSize.y},
                  ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
    draw->PopClipRect();
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();

    ImGui::SetNextWindowPos({viewport->WorkPos.x + side_width, viewport->WorkPos.y});
    ImGui::SetNextWindowSize({viewport->WorkSize.x - side_width, viewport->WorkSize.y});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pt(8, 8));
    // A page taller than the window scrolls, and shows its scroll bar.
    constexpr ImGuiWindowFlags central =
        (panel & ~ImGuiWindowFlags_NoScrollbar) | ImGuiWindowFlags_AlwaysUseWindowPadding;
    if (ImGui::Begin("central panel", nullptr, central)) {
        central_panel(*this, status, context);
    }
    ImGui::End();
    ImGui::PopStyleVar();

    // While a pairing window is open, the window repaints every second even without status
    // changes.
    if (status.pairing) context.request_repaint_after(std::chrono::seconds(1));
    for (const std::string& url : context.take_open_urls()) browser::open(url);
}

// Saves adb as enabled, with this path, before anything else. A failed save restores the previous
// saved_config from the backup and shows the error. Only a successful save updates edited_config
// and sends the USB settings to the service.
void App::use_adb(std::optional<std::filesystem::path> path) {
    config::AppConfig backup = saved_config.clone();
    saved_config.adb = true;
    saved_config.adb_path = path;
    if (auto saved = saved_config.save(config_path); !saved) {
        saved_config = std::move(backup);
        adb_notice = {AdbNotice::Failure{fmt::format("Couldn't save the settings: {}", saved.error().joined())}};
        return;
    }
    edited_config.adb = true;
    edited_config.adb_path = path;
    service_handle.send({service::ServiceCommand::UsbSettings{.use_usb = true, .adb_path = std::move(path)}});
}

void side_panel(App& app, const status::ServiceStatus& status) {
    space(12);
    label("Quillory", {.style = TextStyle::Heading, .size = 24, .strong = true});
    space(4);
    const StatusLine line = status_line(status);
    status_row(line.colour, line.text);
    space(12);
    for (const NavEntry& entry : navigation) {
        // Licences is opened from Help, so Help stays highlighted there.
        const bool selected = app.page == entry.page || (entry.page == Page::Help && app.page == Page::Licences);
        if (nav_entry(entry.label, selected, {170, 32}, 16)) app.page = entry.page;
    }
}

void status_row(Rgb colour, std::string_view text) {
    widgets::dot_label(colour, text, TextStyle::Small);
}

void central_panel(App& app, const status::ServiceStatus& status, Context& context) {
    if (app.page == Page::Licences) {
        pages::licences(app);  // its own scroll area, in place of the page's
        return;
    }
    pages::show(app, status, context);
}

void forward_second_start(const Sender<InstanceSignal>& sender, Waker& waker, InstanceSignal signal) {
    (void)sender.send(signal);
    waker.request_repaint();
}

WindowOptions window_options() {
    constexpr std::uint32_t icon_size = 64;
    return WindowOptions{
        .title = "Quillory",
        .app_id = "quillory",
        .size = {900, 680},
        .min_size = {720, 520},
        .icon = {icon_size, icon_size, icon::render(icon_size, colours::window_icon.packed())},
    };
}

Result<void> run(AppInputs inputs) {
    WindowOptions options = window_options();
    options.theme = system_theme();
    auto toolkit = Toolkit::open(options);
    if (!toolkit) return std::unexpected(std::move(toolkit.error()).context("can't open the window"));
    // A failure is only logged; stop signals then end the program at once.
    auto signals = QuitSignals::install((*toolkit)->context().waker());
    if (!signals) QLOG_WARN(log_target, fmt::format("stopping signals end the program at once: {}", signals.error().joined()));
    // A lost display server ends the window as Quit does; main stops the rest and reports it.
    return (*toolkit)->run([&inputs](Context& context) -> std::unique_ptr<Application> {
        // inputs is captured by reference and moved once into App::create.
        return App::create(context, std::move(inputs));
    });
}

}  // namespace quillory::gui

namespace quillory::tray {

void on_icon_event(const Sender<gui::TrayCommand>& sender, gui::Waker& waker, MouseEvent event) {
    // Only a left-button release or double click opens the window; presses and other buttons do
    // nothing.
    const bool counts = event.button == MouseButton::Left &&
                        (event.action == MouseAction::Up || event.action == MouseAction::DoubleClick);
    if (!counts) return;
    (void)sender.send(gui::TrayCommand::Open);
    waker.request_repaint();
}

void on_menu_event(const Sender<gui::TrayCommand>& sender, gui::Waker& waker, std::uint32_t id) {
    gui::TrayCommand command;
    switch (id) {
        case open_item: command = gui::TrayCommand::Open; break;
        case pair_item: command = gui::TrayCommand::Pair; break;
        case quit_item: command = gui::TrayCommand::Quit; break;
        // Unknown ids send nothing and wake nothing.
        default: return;
    }
    (void)sender.send(command);
    waker.request_repaint();
}

}  // namespace quillory::tray
