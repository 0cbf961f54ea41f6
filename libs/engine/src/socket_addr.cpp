/*
 * Formats IP and socket addresses as text and tests for loopback. IpAddr holds four or sixteen
 * bytes, and to_string writes dotted decimal or compressed IPv6. SocketAddr puts an IPv6 address
 * in brackets, with a %scope only when the scope is nonzero, before the port.
 */
#include "quillory/engine/socket_addr.hpp"

#include <fmt/format.h>

namespace quillory::net {

bool IpAddr::is_loopback() const {
    // Any 127.x.x.x address counts as loopback, but IPv6 needs exactly ::1.
    if (const auto* v4 = as_v4()) return (*v4)[0] == 127;
    const auto& v6 = *as_v6();
    for (std::size_t i = 0; i < 15; ++i)
        if (v6[i] != 0) return false;
    return v6[15] == 1;
}

namespace {

std::string v4_text(const std::uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::", and the IPv4-mapped
// form with a dotted tail.
std::string v6_text(const Ipv6Bytes& b) {
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);

    // Mapped means groups 0 to 4 are zero and group 5 is ffff, which is written for example as
    // ::ffff:192.0.2.1.
    bool mapped = groups[5] == 0xffff;
    for (std::size_t i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
    if (mapped) return "::ffff:" + v4_text(b.data() + 12);

    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Only a strictly longer run replaces the best, so the first of equal runs wins.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is written as "0", not "::".
    if (best_len < 2) best_start = 8;

    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's ++i then steps past the run, and no extra colon follows because the
            // output already ends in ':'.
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

}  // namespace

std::string IpAddr::to_string() const {
    if (const auto* v4 = as_v4()) return v4_text(v4->data());
    return v6_text(*as_v6());
}

std::string SocketAddr::to_string() const {
    if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
    if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace quillory::net
