// Per-monitor DPI awareness, so that the monitors' rectangles and the
// injected pen positions are physical pixels.
#include "startup/monitors.hpp"

#include <windows.h>

#include <system_error>

#include <fmt/format.h>

#include "quillory/core/error.hpp"
#include "quillory/core/log.hpp"

namespace quillory::main {

void make_dpi_aware() {
    if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
    // Refused when the manifest has set the awareness already (then the
    // process is aware as asked), or where version 2 is unknown: there the
    // first version still gives physical pixels.
    const DWORD code = GetLastError();
    QLOG_DEBUG("quillory", fmt::format("SetProcessDpiAwarenessContext: {}", Error::from_code(std::error_code(static_cast<int>(code), std::system_category())).message()));
    if (code == ERROR_INVALID_PARAMETER) SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
}

}  // namespace quillory::main
