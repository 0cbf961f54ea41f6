#pragma once
// Settings for a service run on its own: any free port, no mDNS, no adb,
// the tests' PC id. Shared by the service tests and the server benchmark.

#include <string>

#include "device_link.hpp"
#include "quillory/core/base64.hpp"
#include "storage/config.hpp"

namespace quillory::test {

inline config::AppConfig service_settings(std::string pc_name) {
    config::AppConfig c;
    c.pc_id = base64::encode_url(test_pc_id);
    c.pc_name = std::move(pc_name);
    c.port = 0;
    c.mdns = false;
    c.adb = false;
    return c;
}

}  // namespace quillory::test
