#pragma once
// The text console that stands in for the window (`quillory console`): it
// reads commands from standard input, sends them to the service and prints
// what changes in the service's status: new event-log lines, a newly opened
// pairing window with its QR code and code, and the USB devices.
//
// The pieces below `run` are pure functions of a status snapshot, so the
// texts can be checked without a service.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillory/core/error.hpp"
#include "quillory/core/utf8.hpp"
#include "service/service.hpp"
#include "status/status.hpp"

namespace quillory::console {

using Clock = std::chrono::steady_clock;

extern const std::string_view help_text;  // eight lines, each ending in a line feed

// Text that came from outside (device names, adb serials and messages)
// without control and format characters, so it cannot drive the terminal.
using utf8::printable;


// The device a `forget`/`rename` argument names: an optional "+" and decimal
// digits whose value is below `count`.
std::optional<std::size_t> device_index(std::string_view argument, std::size_t count);

// What one typed line does.
struct LineOutcome {
    std::string output;
    std::optional<service::ServiceCommand> command;
    bool quit = false;
};
LineOutcome handle_line(std::string_view line, const status::ServiceStatus& snapshot);

std::string latency_text(const status::ServiceStatus& snapshot);
// The QR code, the code and the addresses: a secret like the code it shows.
SecretString pairing_block(const server::PairingInfo& pairing, Clock::time_point now);
std::string usb_text(const status::UsbState& usb, const std::vector<adb::AdbDevice>& devices);

// What the console remembers of what it printed.
struct Printer {
    std::uint64_t next_event = 0;
    std::optional<SecretString> shown_code;
    std::optional<std::pair<status::UsbState, std::vector<adb::AdbDevice>>> shown_usb;

    struct Output {
        SecretString text;  // may hold a pairing block
        std::optional<std::string> listen_error;  // the console ends with it, after the text
    };
    // What a status change prints: new event lines, a new pairing block, a
    // changed USB picture.
    Output on_change(const status::ServiceStatus& snapshot, Clock::time_point now);
};

// Where the console reads and writes; the program uses the standard streams.
struct Io {
    int input_fd = 0;
    std::FILE* output = stdout;
    bool watch_ctrl_c = true;
};

// Runs until quit, Ctrl+C, the end of the status or a failed write to its
// output (nobody reads it any more: an orderly stop, like quit); fails with
// the status's listen error when the server could not listen.
asio::awaitable<Result<void>> run(service::ServiceHandle handle, Io io = {});

}  // namespace quillory::console
