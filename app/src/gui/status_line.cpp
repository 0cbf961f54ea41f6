/*
 * Picks the summary by testing the status fields in a fixed order and returning at the first
 * match: a listener error outranks a connected session, which outranks an open pairing window.
 */
#include "gui/status_line.hpp"

#include <fmt/format.h>

#include "service/service.hpp"

namespace quillory::gui {

StatusLine status_line(const status::ServiceStatus& status) {
    if (status.listen_error) return {colours::red, "Not running"};
    if (status.session) {
        return {colours::green, fmt::format("Connected ({})", service::transport_name(status.session->transport))};
    }
    if (status.pairing) return {colours::amber, "Pairing…"};
    if (status.listening) return {colours::grey, "Waiting for a device"};
    return {colours::grey, "Starting…"};
}

}  // namespace quillory::gui
