#include "startup/monitors.hpp"

#include <fmt/format.h>

#include "quillory/core/log.hpp"
#include "quillory/inject/log_backend.hpp"
#include "quillory/inject/windows.hpp"

namespace quillory::main {

namespace {
// A text in its debug form: quoted, with quotes and backslashes escaped.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
}  // namespace

std::vector<display::Monitor> list_monitors() {
    make_dpi_aware();
    return windows::enumerate_monitors();
}

Result<injector::Injector> start_injector(const display::MonitorTarget& target, bool dry_run) {
    const std::string name = target.name ? fmt::format("Some({})", debug_quoted(*target.name)) : std::string("None");
    QLOG_INFO("quillory", "mapping to monitor", {"monitor", name}, {"rect", fmt::format("{}", target.rect)});
    if (dry_run) {
        auto started = injector::Injector::start(log_backend::factory(), target.rect, target.aspect);
        if (!started) return fail(started.error().to_error());
        return std::move(*started);
    }
    auto started = injector::Injector::start(windows::backend_factory(), target.rect, target.aspect);
    if (!started) {
        return fail(started.error().to_error().context("creating the synthetic pen (needs Windows 10 1809 or later)"));
    }
    return std::move(*started);
}

}  // namespace quillory::main
