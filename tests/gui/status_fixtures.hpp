#pragma once
// What the window's tests draw from: a pairing window, sessions, devices.

#include <chrono>
#include <string>

#include "quillory/engine/socket_addr.hpp"
#include "quillory/server/server.hpp"
#include "status/status.hpp"

namespace quillory::test {

inline const char* const pairing_uri =
    "quillory://pair?v=2&pc=AAECAwQFBgcICQoLDA0ODw&s=3q2-7wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhs&p=47100"
    "&h=192.168.1.5,fd12::1&n=Studio%20PC";

// An open pairing window with one offered address and 100 seconds left.
inline server::PairingInfo pairing_info() {
    return {"ABCD-EFGH-JKMN", pairing_uri, {net::IpAddr::v4({192, 168, 1, 5})},
            std::chrono::steady_clock::now() + std::chrono::seconds(100), 47100};
}

// A service that listens, as "Studio PC" on port 47100 at 192.168.1.5.
inline status::ServiceStatus listening() {
    status::ServiceStatus s;
    s.pc_name = "Studio PC";
    s.port = 47100;
    s.listening = true;
    s.addresses = {net::IpAddr::v4({192, 168, 1, 5})};
    return s;
}

inline PhoneId phone_id(std::uint8_t first) {
    PhoneId id{};
    id[0] = first;
    return id;
}

// The device "Galaxy Tab S9" (id 7…) connected over `transport`.
inline status::SessionStatus session(engine::Transport transport) {
    return {"Galaxy Tab S9", std::nullopt, phone_id(7), transport};
}

}  // namespace quillory::test
