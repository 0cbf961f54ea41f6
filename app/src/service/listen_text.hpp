#pragma once
// What it means here when the system refuses to let the server listen on a
// port (permission denied), in words for the user.

#include <cstdint>
#include <optional>
#include <string>

namespace quillory::service {

// The text for a refused port, or none when this system gives no special
// reason for it (the general "Can't listen" text is used then).
std::optional<std::string> refused_port_text(std::uint16_t port);

}  // namespace quillory::service
