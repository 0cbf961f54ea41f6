// The file chooser on POSIX desktops: the desktop portal's FileChooser over
// the session bus (sd-bus), else zenity, else none.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "gui/file_dialog.hpp"
#include "integration/sd_bus.hpp"
#include "quillory/core/hex.hpp"
#include "quillory/core/process.hpp"
#include "quillory/core/random.hpp"
#include "quillory/core/search_path.hpp"

namespace quillory::file_dialog {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* portal_gone_rule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.portal.Desktop'";

// ---------------------------------------------------------------- the portal

// The "uris" of the results dictionary (a{sv}); empty when it has none.
int read_uris(sd_bus_message* m, std::vector<std::string>& uris) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &key)) < 0) return r;
        if (std::string_view(key) == "uris") {
            if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "as")) < 0) return r;
            if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s")) < 0) return r;
            const char* uri = nullptr;
            while ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &uri)) > 0) uris.emplace_back(uri);
            if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
                return r;
            }
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// The request's Response signal: 0 a choice, 1 cancelled, anything else ended otherwise.
int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& answer = *static_cast<std::optional<Outcome>*>(userdata);
    std::uint32_t code = 2;
    std::vector<std::string> uris;
    if (sd_bus_message_read_basic(m, 'u', &code) < 0 || (code == 0 && read_uris(m, uris) < 0)) {
        answer = Failed{"the file chooser's answer can't be read"};
    } else if (code == 1) {
        answer = Cancelled{};
    } else if (code != 0) {
        answer = Failed{"the file chooser closed without a file"};
    } else if (uris.empty()) {
        answer = Failed{"the file chooser gave no file"};
    } else if (auto path = path_from_uri(uris.front())) {
        answer = Picked{std::move(*path)};
    } else {
        answer = Failed{fmt::format("the file chooser gave {}, which isn't a file on this computer", uris.front())};
    }
    return 0;
}

// Stands for the Response handler until the portal's unique name is known.
int ignore(sd_bus_message*, void*, sd_bus_error*) { return 0; }

int on_portal_gone(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& answer = *static_cast<std::optional<Outcome>*>(userdata);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 && new_owner && !*new_owner && !answer) {
        answer = Failed{"the file chooser went away without an answer"};
    }
    return 0;
}

int append_entry(sd_bus_message* m, const char* key, auto append_value) {
    int r = 0;
    if ((r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) < 0) return r;
    if ((r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, key)) < 0) return r;
    if ((r = append_value()) < 0) return r;
    return sd_bus_message_close_container(m);
}

// OpenFile("", title, {handle_token, modal, filters: [(name, [(0, pattern)])]}).
int build_open_file(sd_bus_message* m, const Request& request, const std::string& token) {
    int r = 0;
    if ((r = sd_bus_message_append(m, "ss", "", request.title.c_str())) < 0) return r;
    if ((r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}")) < 0) return r;
    if ((r = append_entry(m, "handle_token", [&] { return sd_bus_message_append(m, "v", "s", token.c_str()); })) < 0) {
        return r;
    }
    if ((r = append_entry(m, "modal", [&] { return sd_bus_message_append(m, "v", "b", 1); })) < 0) return r;
    r = append_entry(m, "filters", [&] {
        return sd_bus_message_append(m, "v", "a(sa(us))", 1, request.filter_name.c_str(), 1, 0u,
                                     request.pattern.c_str());
    });
    if (r < 0) return r;
    return sd_bus_message_close_container(m);
}

// The object path the portal gives a request of this connection and token.
std::string request_path(std::string_view unique_name, const std::string& token) {
    std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return fmt::format("{}/request/{}/{}", portal_path, sender, token);
}

// None when no portal takes the request (no session bus, no portal, no
// FileChooser): the next chooser is asked.
std::optional<Outcome> ask_portal(const Request& request) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return std::nullopt;
    dbus::Bus bus(raw);
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(raw, &unique) < 0) return std::nullopt;

    // Unguessable, so no other program can name the request before it exists.
    std::array<std::uint8_t, 16> random_part{};
    random::fill(random_part);
    const std::string token = "quillory_" + hex::encode(random_part);
    std::optional<Outcome> answer;
    // Listen before asking, so the daemon passes on an answer that comes
    // right after the reply; nothing is taken from it until the sender is known.
    sd_bus_slot* slot = nullptr;
    const std::string expected = request_path(unique, token);
    if (sd_bus_match_signal(raw, &slot, nullptr, expected.c_str(), "org.freedesktop.portal.Request", "Response",
                            ignore, nullptr) < 0) {
        return std::nullopt;
    }
    dbus::Slot early(slot);
    if (sd_bus_add_match(raw, &slot, portal_gone_rule, on_portal_gone, &answer) < 0) return std::nullopt;
    dbus::Slot gone(slot);

    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(raw, &call, portal_name, portal_path, "org.freedesktop.portal.FileChooser",
                                       "OpenFile") < 0) {
        return std::nullopt;
    }
    dbus::Message owned_call(call);
    if (build_open_file(call, request, token) < 0) return std::nullopt;
    dbus::BusError error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(raw, call, 0, &error.error, &reply) < 0) return std::nullopt;
    dbus::Message owned_reply(reply);
    const char* handle = nullptr;
    if (sd_bus_message_read_basic(reply, SD_BUS_TYPE_OBJECT_PATH, &handle) < 0) return std::nullopt;
    // Only the portal that answered the call may answer the request: any
    // other program on the bus can send a Response signal on this path.
    // Signals that came meanwhile wait in the connection's queue and meet
    // only this match. An older portal names the request its own way.
    const char* portal = sd_bus_message_get_sender(reply);
    if (!portal || sd_bus_match_signal(raw, &slot, portal, handle, "org.freedesktop.portal.Request", "Response",
                                       on_response, &answer) < 0) {
        return Failed{"can't follow the file chooser's request"};
    }
    dbus::Slot response(slot);
    early.reset();

    // The user may take as long as they like.
    while (!answer) {
        int r = sd_bus_process(raw, nullptr);
        if (r > 0) continue;
        if (r == 0) r = sd_bus_wait(raw, UINT64_MAX);
        if (r < 0 && r != -EINTR) return Failed{fmt::format("lost the session bus: {}", Error::from_errno(-r).joined())};
    }
    return answer;
}

// ---------------------------------------------------------------- zenity

std::string read_all(const process::Handle& fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(fd.get()), buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

// None when zenity isn't installed or there is no display for it.
std::optional<Outcome> ask_zenity(const Request& request) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return std::nullopt;
    const auto zenity = search_path::find_program("zenity");
    if (!zenity) return std::nullopt;
    process::Command command{
        .program = *zenity,
        .args = {"--file-selection", "--title=" + request.title,
                 fmt::format("--file-filter={} | {}", request.filter_name, request.pattern)},
    };
    command.out = process::Stdio::Pipe;
    auto child = process::Child::spawn(command);
    if (!child) return std::nullopt;
    const std::string out = read_all(child->take_stdout());
    auto status = child->wait();
    if (!status) return Failed{fmt::format("waiting for zenity: {}", status.error().joined())};
    if (status->code == 1) return Cancelled{};
    if (!status->code) return Failed{fmt::format("zenity ended by signal {}", status->signal)};
    if (*status->code != 0) return Failed{fmt::format("zenity exited with status {}", *status->code)};
    std::string path = out;
    if (path.ends_with('\n')) path.pop_back();
    if (path.empty()) return Cancelled{};
    return Picked{std::filesystem::path(path)};
}

}  // namespace

Outcome choose_file(const Request& request) {
    if (auto answer = ask_portal(request)) return *answer;
    if (auto answer = ask_zenity(request)) return *answer;
    return Unavailable{};
}

}  // namespace quillory::file_dialog
