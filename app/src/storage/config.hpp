#pragma once
// "config.toml": the settings record, its reader and its line writer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


#include "quillory/core/error.hpp"
#include "quillory/engine/mapping.hpp"
#include "quillory/engine/socket_addr.hpp"
#include "quillory/protocol/message.hpp"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace quillory::config {

// The mapping mode; the byte travels to the injector with the target.
using Aspect = mapping::Aspect;

std::string_view aspect_text(Aspect aspect);  // "keep-proportions" or "stretch"
// Exact match; otherwise "unknown variant `{}`, expected `keep-proportions` or `stretch`".
Result<Aspect> parse_aspect(std::string_view text);

struct AppConfig {
    std::string pc_id;  // base64url without padding; empty until created
    std::string pc_name;
    std::uint16_t port = 47100;
    bool udp = true;
    std::optional<std::string> monitor;  // "all" or a monitor's name
    Aspect aspect = Aspect::KeepProportions;
    bool mdns = true;
    bool adb = true;
    std::optional<std::filesystem::path> adb_path;
    std::vector<net::IpAddr> advertised_hosts;

    friend bool operator==(const AppConfig&, const AppConfig&) = default;

    // The defaults, with this machine's default PC name.
    static AppConfig defaults();
    // Builds the record from a parsed document; missing keys take the defaults.
    static Result<AppConfig> deserialize(const toml::table& document);
    // Reads "config.toml" in `config_dir`, creating it with a new PC id when
    // it has none. A `pc-id` written with "=" padding is kept in its unpadded form.
    static Result<AppConfig> load(const std::filesystem::path& config_dir);
    // The whole file text as save writes it. Fails on a non-UTF-8 adb path,
    // and on a text that `parse` would refuse ("the settings can't be written").
    Result<std::string> to_text() const;
    // Writes the whole file: a temporary file next to it, flushed to disk,
    // then renamed over the old one, so a crash never leaves half a file.
    Result<void> save(const std::filesystem::path& path) const;

    AppConfig clone() const { return *this; }
    // The 16 bytes of `pc_id`; a loaded record always holds a valid one.
    PcId pc_id_bytes() const;
};

// What `parse` takes at most: a settings file holds a few hundred bytes and
// no tables; `max_nesting` bounds how deep its tables and arrays nest (a
// key of n parts nests n - 1 tables, a header of n parts n, an inline table
// or an array one more than where it stands).
inline constexpr std::size_t max_file_size = 64 * 1024;
inline constexpr std::size_t max_nesting = 512;

// Parses TOML text and reads it; the reader's reason on failure, also for
// text beyond the bounds above.
Result<AppConfig> parse(std::string_view text);

// The default PC name: COMPUTERNAME, HOSTNAME or /etc/hostname, trimmed, else "Quillory PC".
std::string default_pc_name();

// Decodes a PC id text: trailing "=" removed, then base64url to 16 bytes.
std::optional<PcId> decode_pc_id(std::string_view text);

// A text as a TOML string, in the first form that fits it.
std::string toml_string(std::string_view text);

// The per-key writers: each appends "key = value\n" (or nothing).
void write_string(std::string& out, std::string_view key, std::string_view value);
void write_display(std::string& out, std::string_view key, bool value);
void write_monitor(std::string& out, const std::optional<std::string>& monitor);
void write_aspect(std::string& out, Aspect aspect);
Result<void> write_adb_path(std::string& out, const std::optional<std::filesystem::path>& path);
void write_advertised_hosts(std::string& out, const std::vector<net::IpAddr>& hosts);

// An IPv4 address in dotted decimal or an IPv6 address in its standard text
// form (no brackets, no zone).
std::optional<net::IpAddr> parse_address(std::string_view text);

}  // namespace quillory::config
