/*
 * Carries out the start-up steps declared beside it: the DPI switch is made just before the
 * monitors are listed, so their rectangles come in physical pixels; the log filter adds one target
 * to the default one; and the injector starts on the logging backend or the synthetic pen.
 */
#include "startup/monitors.hpp"

#include <fmt/format.h>

#include "quillory/core/log.hpp"
#include "quillory/inject/log_backend.hpp"
#include "quillory/inject/synthetic_pen.hpp"

namespace quillory::main {

namespace {
// A text in its debug form: quoted, with quotes and backslashes escaped.
std::string debug_quoted(std::string_view text) {
    // Example: a"b becomes "a\"b", quotes included.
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
    auto listed = monitors::Lister().list();
    if (!listed) {
        QLOG_WARN("quillory", listed.error().joined());
        return {};
    }
    return std::move(*listed);
}

logging::Filter log_filter(bool dry_run) {
    logging::Filter filter = logging::default_filter();
    // Adds the logging backend's target at debug level and leaves the rest of the default filter
    // as it is.
    if (dry_run) filter.targets.emplace_back(log_backend::log_target, logging::Level::Debug);
    return filter;
}

Result<injector::Injector> start_injector(const display::MonitorTarget& target, bool dry_run) {
    // Shaped like an optional's debug form: Some("Left") for a named target, None without a name.
    const std::string name = target.name ? fmt::format("Some({})", debug_quoted(*target.name)) : std::string("None");
    QLOG_INFO("quillory", "mapping to monitor", {"monitor", name}, {"rect", fmt::format("{}", target.rect)});
    if (dry_run) {
        auto started = injector::Injector::start(log_backend::factory(), target.rect, target.aspect);
        if (!started) return fail(started.error().to_error());
        return std::move(*started);
    }
    auto started = injector::Injector::start(synthetic_pen::factory(), target.rect, target.aspect);
    if (!started) {
        return fail(started.error().to_error().context("creating the synthetic pen (needs Windows 10 1809 or later)"));
    }
    return std::move(*started);
}

}  // namespace quillory::main
