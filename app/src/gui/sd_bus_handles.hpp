#pragma once
// Owned sd-bus objects for the Linux halves that talk to the session bus
// (the tray icon, the system theme). Linux only: included by *_posix.cpp.

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace quillory::gui::sd_bus_handles {

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
// Flushes what is queued, then closes the connection.
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// An sd_bus_error freed when it goes.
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

}  // namespace quillory::gui::sd_bus_handles
