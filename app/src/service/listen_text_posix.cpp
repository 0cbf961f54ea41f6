#include "service/listen_text.hpp"

#include <fmt/format.h>

namespace quillory::service {

// Ports below 1024 are for privileged programs only; any other refusal
// (a security module, say) has no reason to name.
std::optional<std::string> refused_port_text(std::uint16_t port) {
    if (port == 0 || port >= 1024) return std::nullopt;
    return fmt::format(
        "Port {} is below 1024, which only privileged programs may use on this system. Choose a port from 1024 up "
        "(the port setting, or --port) and restart Quillory.",
        port);
}

}  // namespace quillory::service
