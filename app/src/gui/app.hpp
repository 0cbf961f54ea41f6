#pragma once
// The window's one application object. The toolkit owns it from `App::create`
// until the loop ends; only the main thread touches it. Each pass runs
// `logic` (tray icon, second starts, close requests; also while hidden), and
// each painted frame `update` (side panel and the current page).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "gui/adb_choice.hpp"
#include "gui/page.hpp"
#include "gui/qr_texture.hpp"
#include "gui/toolkit.hpp"
#include "gui/tray.hpp"
#include "integration/autostart.hpp"
#include "integration/display.hpp"
#include "quillory/core/channel.hpp"
#include "quillory/inject/injector.hpp"
#include "service/service.hpp"
#include "status/status.hpp"
#include "storage/config.hpp"
#include "storage/instance.hpp"

namespace quillory::gui {

// One byte on the tray channel. Gone: the icon is gone (or never came), and
// the window carries on without it; Back: it came after all.
enum class TrayCommand : std::uint8_t { Open = 0, Pair = 1, Quit = 2, Gone = 3, Back = 4 };

// What a second start of the program asked for.
enum class InstanceSignal : bool { Show = false, Pair = true };

// The adb message under the USB page's card.
struct AdbNotice {
    struct Success {
        std::string text;
    };
    struct Failure {
        std::string text;
    };
    std::variant<std::monostate, Success, Failure> value;
};

// The start options as main resolved them.
struct StartOptions {
    bool pair = false;
    bool minimized = false;
    Page page = Page::Home;
};

// The notification-area parts, present together or not at all.
struct Tray {
    Receiver<TrayCommand> tray_commands;
    std::unique_ptr<tray::TrayIcon> tray_handle;
    std::string shown_status;  // the status text last put into the tooltip
    bool shown = true;         // false from Gone until Back: closing the window ends the program
};

using TrayFactory = std::function<Result<std::unique_ptr<tray::TrayIcon>>(tray::Options)>;

// Sign-in autostart as the window reads and switches it; tests may put their own here.
struct AutostartSwitch {
    std::function<bool()> is_enabled = autostart::is_enabled;
    std::function<autostart::SwitchResult(bool, const autostart::Launch&)> set_enabled = autostart::set_enabled;
    autostart::Launch launch{};  // this run's options, which a start at sign-in repeats
};

// What main hands the window.
struct AppInputs {
    service::ServiceHandle service_handle;
    injector::InjectorSender injector_sender;
    config::AppConfig config;  // as loaded (the file's port, not --port)
    std::filesystem::path config_path;
    display::DisplayHandle display_state;
    StartOptions start;
    instance::InstanceGuard* guard = nullptr;  // its events go to the second-start listener
    TrayFactory make_tray = tray::create;      // tests put a recording icon here
    AutostartSwitch autostart{};
    AdbSearch adb_search{};
};

// A thread that waits for a second start's signals, stopped and joined when
// it goes. The stop is a plain call, not a stop token's callback: with the
// MinGW build, a listener that ended while the window's thread ran its
// callback hung for good in the callback's destructor.
struct SecondStartListener {
    std::function<void()> stop;
    std::jthread thread;

    SecondStartListener() = default;
    SecondStartListener(SecondStartListener&& other) noexcept
        : stop(std::exchange(other.stop, {})), thread(std::move(other.thread)) {}
    // Only ever into an empty one.
    SecondStartListener& operator=(SecondStartListener&& other) noexcept {
        stop = std::exchange(other.stop, {});
        thread = std::move(other.thread);
        return *this;
    }
    ~SecondStartListener() {
        if (stop) stop();
    }  // then `thread` joins
};

class App final : public Application {
public:
    // Connects the window to the status, makes the tray icon, applies the
    // start options and starts the second-start listener. Never fails: what
    // can't be made is logged and left out.
    static std::unique_ptr<App> create(Context& context, AppInputs inputs);

    void logic(Context& context) override;
    void update(Context& context) override;

    // Turns USB on with this adb (none: the program's own copy) in the saved
    // settings and the file, then tells the service; a failed save becomes
    // the adb notice.
    void use_adb(std::optional<std::filesystem::path> path);

    injector::InjectorSender injector_sender;
    AdbNotice adb_notice;
    qr::QrCache pairing_qr_cache;
    qr::QrCache store_qr_cache;
    std::optional<Receiver<AdbChoice>> adb_choice;  // while a search runs
    std::shared_ptr<const SearchState> adb_search_state;  // the last search's
    std::optional<Tray> tray_state;                 // absent without a notification area
    Receiver<InstanceSignal> second_starts;
    config::AppConfig saved_config;
    std::filesystem::path config_path;
    config::AppConfig edited_config;
    std::optional<std::string> save_notice;
    std::optional<std::pair<PhoneId, std::string>> renaming;  // the device and the edit buffer
    service::ServiceHandle service_handle;
    display::DisplayHandle display_state;
    bool focus_rename = false;
    std::optional<PhoneId> confirm_forget;
    bool autostart_saved = false;
    bool autostart_edited = false;
    bool licence_tab = true;  // the Licences page shows the open-source licences
    bool quitting = false;    // a close request ends the program instead of hiding the window
    Page page = Page::Home;
    AutostartSwitch autostart_switch;
    AdbSearch adb_search;
    // The path being typed on the USB page where the system has no file chooser.
    std::optional<std::string> adb_path_entry;
    // Last, so it goes first: the window's end stops the thread and waits for it.
    SecondStartListener second_start_listener;  // "quillory-instance", with the guard's events

    App(AppInputs& inputs, Receiver<InstanceSignal> second_starts);

private:
    void carry_out(TrayCommand command, Context& context);
};

// The frame's side panel and central panel.
void side_panel(App& app, const status::ServiceStatus& status);
void status_row(Rgb colour, std::string_view text);
void central_panel(App& app, const status::ServiceStatus& status, Context& context);

// The second-start forwarder: queues the signal and wakes the window.
void forward_second_start(const Sender<InstanceSignal>& sender, Waker& waker, InstanceSignal signal);

// The window's options: "Quillory", 900 x 680 points, at least 720 x 520,
// the 64-pixel icon in blue.
WindowOptions window_options();

// Opens the window and runs it until it closes; the toolkit's error when the
// window can't be opened.
Result<void> run(AppInputs inputs);

}  // namespace quillory::gui

namespace quillory::tray {

// The menu's entries.
inline constexpr std::uint32_t open_item = 1;
inline constexpr std::uint32_t pair_item = 2;
inline constexpr std::uint32_t quit_item = 3;

// A left click (released) or a left double-click queues Open; every other
// event is ignored.
void on_icon_event(const Sender<gui::TrayCommand>& sender, gui::Waker& waker, MouseEvent event);
// The three entries queue Open, Pair and Quit; any other id does nothing.
void on_menu_event(const Sender<gui::TrayCommand>& sender, gui::Waker& waker, std::uint32_t id);

}  // namespace quillory::tray
