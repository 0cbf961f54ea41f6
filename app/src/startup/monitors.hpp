#pragma once
// Start-up steps around the injector: list the monitors (after making the
// process per-monitor DPI aware) and start the injector thread.

#include <vector>

#include "integration/display.hpp"
#include "quillory/core/error.hpp"
#include "quillory/core/log.hpp"
#include "quillory/inject/injector.hpp"

namespace quillory::main {

// Per-monitor DPI awareness (version 2); a failure is a debug line only.
// Nothing to do outside Windows.
void make_dpi_aware();

// The monitors in the system's order, possibly none: a listing that fails
// is a warning, and then no monitor is known.
std::vector<display::Monitor> list_monitors();

// The log filter unless QUILLORY_LOG sets one: in a dry run the logging
// backend's pen lines (debug) are shown, since they are the only sign of the
// pen; its per-sample lines (trace) stay off.
logging::Filter log_filter(bool dry_run);

// Starts "quillory-injector" with the target's rectangle and aspect: the
// logging backend with `dry_run`, else the synthetic pen, whose failure is
// reported under "creating the synthetic pen (needs Windows 10 1809 or later)".
Result<injector::Injector> start_injector(const display::MonitorTarget& target, bool dry_run);

}  // namespace quillory::main
