#include "gui/system_theme.hpp"

#include <cstdint>
#include <memory>
#include <optional>

#include "integration/sd_bus.hpp"

namespace quillory::gui {

namespace {

constexpr const char* portal = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings = "org.freedesktop.portal.Settings";
// The portal may be started on demand; the window doesn't wait longer for it.
constexpr std::uint64_t timeout_usec = 1'000'000;

using dbus::BusError;

// The color-scheme value: 0 no preference, 1 dark, 2 light. `ReadOne` answers
// v(u); the older `Read` wraps it once more, v(v(u)), in most portals.
std::optional<std::uint32_t> read_color_scheme(sd_bus* bus, const char* method) {
    sd_bus_message* call_raw = nullptr;
    if (sd_bus_message_new_method_call(bus, &call_raw, portal, portal_path, settings, method) < 0) return std::nullopt;
    dbus::Message call(call_raw);
    if (sd_bus_message_append(call.get(), "ss", "org.freedesktop.appearance", "color-scheme") < 0) return std::nullopt;
    BusError error;
    sd_bus_message* reply_raw = nullptr;
    if (sd_bus_call(bus, call.get(), timeout_usec, &error.error, &reply_raw) < 0) return std::nullopt;
    dbus::Message reply(reply_raw);
    for (int depth = 0; depth < 2; ++depth) {
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(reply.get(), &type, &contents) <= 0 || type != 'v' || !contents) break;
        if (sd_bus_message_enter_container(reply.get(), 'v', contents) <= 0) return std::nullopt;
    }
    std::uint32_t value = 0;
    if (sd_bus_message_read(reply.get(), "u", &value) <= 0) return std::nullopt;
    return value;
}

}  // namespace

Theme system_theme() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return Theme::Dark;
    dbus::Bus bus(raw);
    auto scheme = read_color_scheme(bus.get(), "ReadOne");
    if (!scheme) scheme = read_color_scheme(bus.get(), "Read");
    return scheme == 2u ? Theme::Light : Theme::Dark;
}

}  // namespace quillory::gui
