/*
 * Checks the cheap conditions first (rights, our own elevation, the foreground owner), then opens
 * the owner for a query, reads its elevation and finally its image path. A refusal to open or to
 * read the token counts as higher rights.
 */
#include "integration/foreground.hpp"

namespace quillory::foreground {

std::string file_name_of(const std::string& path) {
    // Both separators count, so "C:\Apps\tool.exe" gives "tool.exe". A path without either comes
    // back whole; one ending in a separator gives an empty name.
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Finding check(const System& system) {
    if (!system.rights_keep_input_out || system.own_elevation() == ElevationState::Elevated) return {};
    const auto pid = system.foreground_process();
    // Owner 0 (unknown) and a window of our own give no finding.
    if (!pid || *pid == 0 || *pid == system.own_pid()) return {};
    switch (system.open_process(*pid)) {
        case OpenResult::Opened:
            break;
        case OpenResult::AccessDenied:
            // A process we may not even open is taken as running above us, with no name to show.
            return {Finding::Kind::Unnamed, {}};
        case OpenResult::Failed:
            return {};
    }
    switch (system.elevation(*pid)) {
        case ElevationState::Elevated:
        case ElevationState::AccessDenied:
            break;
        case ElevationState::NotElevated:
        case ElevationState::Error:
            return {};
    }
    if (auto path = system.image_path(*pid)) return {Finding::Kind::App, file_name_of(*path)};
    return {Finding::Kind::Unnamed, {}};
}

}  // namespace quillory::foreground
