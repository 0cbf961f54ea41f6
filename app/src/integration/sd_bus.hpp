#pragma once
// Owning handles for sd-bus, for the POSIX halves that talk D-Bus (the
// firewall probes, the file chooser, the tray icon, the system theme). POSIX only.

#include <memory>
#include <string>

#include <systemd/sd-bus.h>

#include "quillory/core/error.hpp"

namespace quillory::dbus {

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// The error a failed call fills in, freed when dropped.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
    bool is(const char* name) const { return sd_bus_error_has_name(&error, name); }
    std::string text() const {
        if (error.message && *error.message) return error.message;
        return error.name ? error.name : "unknown error";
    }
};

// The peer's message when it sent one, else the system's text for `r` (a negative errno).
inline Error bus_failure(const BusError& e, int r) {
    if (e.error.message && *e.error.message) return Error(e.error.message);
    return Error::from_errno(-r);
}

}  // namespace quillory::dbus
