/*
 * Builds the names and record that the platform advertisers publish: a host name from the PC id, a
 * service record whose TXT pairs carry a version and the URL-safe base64 id, and the escaped full
 * instance name.
 */
#include "quillory/server/mdns.hpp"

#include <fmt/format.h>

#include "quillory/core/base64.hpp"

namespace quillory::mdns {

std::string host_name(const PcId& pc_id) {
    // Only the first four id bytes are used, as two lower-case hex digits each: bytes 0a ff 01 20
    // give "quillory-0aff0120.local.".
    return fmt::format("quillory-{:02x}{:02x}{:02x}{:02x}.local.", pc_id[0], pc_id[1], pc_id[2], pc_id[3]);
}

ServiceRecord service_record(const PcId& pc_id, std::string_view pc_name, std::uint16_t port) {
    return ServiceRecord{
        .instance = std::string(pc_name),
        .host = host_name(pc_id),
        .port = port,
        .txt = {{"v", "2"}, {"id", base64::encode_url(pc_id)}},
    };
}

std::string full_name(std::string_view instance) {
    // One label: only "." and "\" need escaping.
    std::string out;
    // Each "." or "\" gets a backslash before it, so "Ann.PC" becomes "Ann\.PC." followed by
    // service_type.
    for (const char c : instance) {
        if (c == '.' || c == '\\') out += '\\';
        out += c;
    }
    out += ".";
    out += service_type;
    return out;
}

}  // namespace quillory::mdns
