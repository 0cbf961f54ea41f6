// Opening a link on POSIX desktops: xdg-open, found on PATH, with the address
// as its only argument.

#include <unistd.h>

#include <fmt/format.h>

#include "integration/browser.hpp"
#include "quillory/core/log.hpp"
#include "quillory/core/process.hpp"
#include "quillory/core/search_path.hpp"

namespace quillory::browser {

namespace {

constexpr const char* log_target = "quillory::browser";

std::optional<std::filesystem::path> find_xdg_open() {
    for (const auto& folder : search_path::folders()) {
        auto candidate = folder / "xdg-open";
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

Result<void> run_xdg_open(const std::string& address) {
    const auto program = find_xdg_open();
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
