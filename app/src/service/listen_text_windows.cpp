#include "service/listen_text.hpp"

#include <fmt/format.h>

namespace quillory::service {

// Windows refuses ports that others have reserved for themselves.
std::optional<std::string> refused_port_text(std::uint16_t port) {
    return fmt::format(
        "Windows doesn't allow port {} (reserved, often by Hyper-V, WSL or Docker). Choose another port under "
        "Settings and restart Quillory.",
        port);
}

}  // namespace quillory::service
