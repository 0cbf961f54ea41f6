// Opening a link on POSIX desktops: xdg-open, found on PATH, with the address
// as its only argument.

#include <fmt/format.h>

#include "integration/browser.hpp"
#include "quillory/core/log.hpp"
#include "quillory/core/process.hpp"
#include "quillory/core/search_path.hpp"

namespace quillory::browser {

namespace {

constexpr const char* log_target = "quillory::browser";

Result<void> run_xdg_open(const std::string& address) {
    const auto program = search_path::find_program("xdg-open");
    if (!program) return fail("xdg-open isn't installed (package xdg-utils)");
    // Waits without a limit: in a session it doesn't know, xdg-open runs the
    // browser itself and only returns when the browser ends.
    auto child = process::Child::spawn(process::Command{.program = *program, .args = {address}});
    if (!child) return std::unexpected(std::move(child.error()).context("starting xdg-open"));
    auto status = child->wait();
    if (!status) return std::unexpected(std::move(status.error()).context("waiting for xdg-open"));
    if (status->code && *status->code != 0) return fail(fmt::format("xdg-open exited with status {}", *status->code));
    if (!status->code) return fail(fmt::format("xdg-open ended by signal {}", status->signal));
    return {};
}

}  // namespace

void open_url(std::string address) {
    if (auto opened = run_xdg_open(address); !opened) {
        QLOG_WARN(log_target, fmt::format("can't open {}: {}", address, opened.error().joined()));
    }
}

}  // namespace quillory::browser
