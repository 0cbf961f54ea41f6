#include "storage/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <asio/ip/address.hpp>

#include "quillory/core/base64.hpp"
#include "quillory/core/log.hpp"
#include "quillory/core/native_text.hpp"
#include "quillory/core/random.hpp"
#include "quillory/core/utf8.hpp"
#include "storage/files.hpp"

namespace quillory::config {

namespace {

constexpr std::string_view header = "# Quillory settings. pc-id identifies this PC to paired devices; don't change it.\n";

// Tab and line feed are written as they are (or as \t); every other
// character below 32, and 127, counts as a control character.
bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 32 && c != '\t' && c != '\n') || u == 127;
}

bool any_of(std::string_view text, auto pred) {
    for (char c : text) {
        if (pred(c)) return true;
    }
    return false;
}

bool has_run_of_three(std::string_view text, char quote) {
    return text.find(std::string(3, quote)) != std::string_view::npos;
}

std::string escaped(std::string_view text, bool multi_line) {
    std::string out;
    int quotes_in_a_row = 0;
    for (char c : text) {
        if (c == '"') {
            ++quotes_in_a_row;
            if (!multi_line || quotes_in_a_row == 3) {
                out += "\\\"";
                quotes_in_a_row = 0;
            } else {
                out += '"';
            }
            continue;
        }
        quotes_in_a_row = 0;
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += multi_line ? "\n" : "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (is_control(c)) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string tabs_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out;
}

std::string type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        default: return "nothing";
    }
}

Error type_error(std::string_view key, const toml::node& node, std::string_view expected) {
    const auto& where = node.source().begin;
    return Error(fmt::format("invalid type: {}, expected {} for key `{}` at line {} column {}", type_name(node), expected,
                             key, where.line, where.column));
}

Result<std::string> read_string(std::string_view key, const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return fail(type_error(key, node, "a string"));
}

Result<bool> read_bool(std::string_view key, const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    return fail(type_error(key, node, "a boolean"));
}

Result<std::uint16_t> read_port(std::string_view key, const toml::node& node) {
    const auto* i = node.as_integer();
    if (!i) return fail(type_error(key, node, "u16"));
    const std::int64_t v = i->get();
    if (v < 0 || v > 65535) {
        const auto& where = node.source().begin;
        return fail(fmt::format("invalid value: integer `{}`, expected u16 for key `{}` at line {} column {}", v, key,
                                where.line, where.column));
    }
    return static_cast<std::uint16_t>(v);
}

Result<std::vector<net::IpAddr>> read_hosts(std::string_view key, const toml::node& node) {
    const auto* array = node.as_array();
    if (!array) return fail(type_error(key, node, "a sequence"));
    std::vector<net::IpAddr> hosts;
    for (const auto& element : *array) {
        const auto* s = element.as_string();
        if (!s) return fail(type_error(key, element, "an IP address string"));
        auto address = parse_address(s->get());
        if (!address) {
            const auto& where = element.source().begin;
            return fail(fmt::format("invalid IP address syntax: \"{}\" for key `{}` at line {} column {}", s->get(), key,
                                    where.line, where.column));
        }
        hosts.push_back(*address);
    }
    return hosts;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

// The TOML reader builds one table per part of a dotted key and walks and
// frees them recursively, so a long enough key ends the process on a full
// stack. Every part after the first needs a dot, wherever it stands, so
// counting all dots bounds the depth; arrays and inline tables the reader
// bounds itself.
Result<void> within_bounds(std::string_view text) {
    if (text.size() > max_file_size) {
        return fail(fmt::format("larger than the {} bytes a settings file may have", max_file_size));
    }
    if (const auto dots = std::count(text.begin(), text.end(), '.'); dots > max_dots) {
        return fail(fmt::format("{} dots, more than the {} a settings file may have (keys nested that deep can't be read)",
                                dots, max_dots));
    }
    return {};
}

}  // namespace

std::optional<net::IpAddr> parse_address(std::string_view text) {
    if (text.find('%') != std::string_view::npos) return std::nullopt;  // no zones
    std::error_code ec;
    const auto v4 = asio::ip::make_address_v4(std::string(text), ec);
    if (!ec) return net::IpAddr::v4(v4.to_bytes());
    const auto v6 = asio::ip::make_address_v6(std::string(text), ec);
    if (!ec) return net::IpAddr::v6(v6.to_bytes());
    return std::nullopt;
}

std::string_view aspect_text(Aspect aspect) { return aspect == Aspect::Stretch ? "stretch" : "keep-proportions"; }

Result<Aspect> parse_aspect(std::string_view text) {
    if (text == "keep-proportions") return Aspect::KeepProportions;
    if (text == "stretch") return Aspect::Stretch;
    return fail(fmt::format("unknown variant `{}`, expected `keep-proportions` or `stretch`", text));
}

std::string default_pc_name() {
    std::optional<std::string> found;
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        const auto value = native_text::env(name);
        if (value && utf8::valid(*value)) {
            found = value;
            break;
        }
    }
    if (!found) {
        std::ifstream file("/etc/hostname", std::ios::binary);
        if (file) {
            std::ostringstream text;
            text << file.rdbuf();
            if (utf8::valid(text.str())) found = text.str();
        }
    }
    std::string name = found ? trim(*found) : std::string();
    return name.empty() ? std::string("Quillory PC") : name;
}

std::optional<PcId> decode_pc_id(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    auto bytes = base64::decode_url(text);
    if (!bytes || bytes->size() != 16) return std::nullopt;
    PcId id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

std::string toml_string(std::string_view text) {
    const bool has_lf = text.find('\n') != std::string_view::npos;
    const bool has_control = any_of(text, is_control);
    const bool has_dq = text.find('"') != std::string_view::npos;
    const bool has_sq = text.find('\'') != std::string_view::npos;
    const bool has_bs = text.find('\\') != std::string_view::npos;
    const std::string lead = has_lf ? "\n" : "";
    if (!has_dq && !has_bs && !has_lf && !has_control) return "\"" + tabs_escaped(text) + "\"";
    if (!has_sq && !has_control && !has_lf) return "'" + std::string(text) + "'";
    if (!has_control && !has_bs && !has_run_of_three(text, '"')) return "\"\"\"" + lead + tabs_escaped(text) + "\"\"\"";
    if (!has_control && !has_run_of_three(text, '\'')) return "'''" + lead + std::string(text) + "'''";
    if (has_lf) return "\"\"\"" + lead + escaped(text, true) + "\"\"\"";
    return "\"" + escaped(text, false) + "\"";
}

void write_string(std::string& out, std::string_view key, std::string_view value) {
    out += fmt::format("{} = {}\n", key, toml_string(value));
}

void write_display(std::string& out, std::string_view key, bool value) {
    out += fmt::format("{} = {}\n", key, value ? "true" : "false");
}

void write_monitor(std::string& out, const std::optional<std::string>& monitor) {
    if (monitor) write_string(out, "monitor", *monitor);
}

void write_aspect(std::string& out, Aspect aspect) { write_string(out, "aspect", aspect_text(aspect)); }

Result<void> write_adb_path(std::string& out, const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    const auto text = native_text::exact_utf8(*path);
    if (!text) return fail("path contains invalid UTF-8 characters");
    write_string(out, "adb-path", *text);
    return {};
}

void write_advertised_hosts(std::string& out, const std::vector<net::IpAddr>& hosts) {
    out += "advertised-hosts = [";
    if (hosts.size() == 1) {
        out += toml_string(hosts.front().to_string());
    } else if (hosts.size() > 1) {
        for (const auto& host : hosts) out += "\n    " + toml_string(host.to_string()) + ",";
        out += "\n";
    }
    out += "]\n";
}

AppConfig AppConfig::defaults() {
    AppConfig config;
    config.pc_name = default_pc_name();
    return config;
}

Result<AppConfig> AppConfig::deserialize(const toml::table& document) {
    AppConfig config = defaults();
    for (auto&& [key_node, value] : document) {
        const std::string_view key = key_node.str();
        Result<void> read;
        auto assign = [&](auto result, auto& field) {
            if (!result) {
                read = std::unexpected(result.error());
            } else {
                field = std::move(*result);
            }
        };
        if (key == "pc-id") {
            assign(read_string(key, value), config.pc_id);
        } else if (key == "pc-name") {
            assign(read_string(key, value), config.pc_name);
        } else if (key == "port") {
            assign(read_port(key, value), config.port);
        } else if (key == "udp") {
            assign(read_bool(key, value), config.udp);
        } else if (key == "monitor") {
            assign(read_string(key, value), config.monitor);
        } else if (key == "aspect") {
            auto text = read_string(key, value);
            if (!text) {
                read = std::unexpected(text.error());
            } else {
                auto aspect = parse_aspect(*text);
                if (!aspect) {
                    const auto& where = value.source().begin;
                    read = fail(fmt::format("{} at line {} column {}", aspect.error().message(), where.line, where.column));
                } else {
                    config.aspect = *aspect;
                }
            }
        } else if (key == "mdns") {
            assign(read_bool(key, value), config.mdns);
        } else if (key == "adb") {
            assign(read_bool(key, value), config.adb);
        } else if (key == "adb-path") {
            // Text to path through the system's own form: on Windows a path
            // built from the bytes would read them in the ANSI code page.
            auto text = read_string(key, value);
            if (!text) {
                read = std::unexpected(text.error());
            } else {
                config.adb_path = native_text::to_path(*text);
            }
        } else if (key == "advertised-hosts") {
            assign(read_hosts(key, value), config.advertised_hosts);
        }
        // Unknown keys and tables are skipped.
        if (!read) return std::unexpected(read.error());
    }
    return config;
}

Result<AppConfig> parse(std::string_view text) {
    if (auto ok = within_bounds(text); !ok) return std::unexpected(ok.error());
    try {
        toml::table document = toml::parse(text);
        return AppConfig::deserialize(document);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        return fail(fmt::format("TOML parse error at line {}, column {}: {}", where.line, where.column, e.description()));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<std::string> AppConfig::to_text() const {
    std::string out(header);
    write_string(out, "pc-id", pc_id);
    write_string(out, "pc-name", pc_name);
    out += fmt::format("port = {}\n", port);
    write_display(out, "udp", udp);
    write_monitor(out, monitor);
    write_aspect(out, aspect);
    write_display(out, "mdns", mdns);
    write_display(out, "adb", adb);
    if (auto written = write_adb_path(out, adb_path); !written) return std::unexpected(written.error());
    write_advertised_hosts(out, advertised_hosts);
    // What can't be read back must not replace a file that can.
    if (auto ok = within_bounds(out); !ok) return fail(std::move(ok.error()).context("the settings can't be written"));
    return out;
}

Result<void> AppConfig::save(const std::filesystem::path& path) const {
    auto text = to_text();
    if (!text) return std::unexpected(text.error());
    return files::replace_file(path, *text);
}

PcId AppConfig::pc_id_bytes() const {
    auto id = decode_pc_id(pc_id);
    // A loaded record was validated on load; a default one has no id yet.
    return id.value_or(PcId{});
}

Result<AppConfig> AppConfig::load(const std::filesystem::path& config_dir) {
    const std::filesystem::path path = config_dir / "config.toml";
    AppConfig config;
    std::error_code ec;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        const int err = errno;
        if (!std::filesystem::exists(path, ec) && !ec) {
            config = defaults();
        } else {
            return fail(Error::from_errno(err == 0 ? EIO : err).context(fmt::format("reading {}", native_text::to_utf8(path))));
        }
    } else if (std::filesystem::is_directory(path, ec)) {
        // A folder opens like a file here but has nothing to read; it must not count as an empty file.
        return fail(Error::from_errno(EISDIR).context(fmt::format("reading {}", native_text::to_utf8(path))));
    } else {
        // One byte beyond the bound is enough for the parser to refuse the file.
        std::string text(max_file_size + 1, '\0');
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (file.bad()) return fail(Error::from_errno(EIO).context(fmt::format("reading {}", native_text::to_utf8(path))));
        text.resize(static_cast<std::size_t>(file.gcount()));
        // Closed before a new PC id is saved: Windows refuses to replace a file that is open.
        file.close();
        if (text.size() <= max_file_size && !utf8::valid(text)) {
            return fail(Error("stream did not contain valid UTF-8").context(fmt::format("reading {}", native_text::to_utf8(path))));
        }
        auto parsed = parse(text);
        if (!parsed) return fail(std::move(parsed.error()).context(fmt::format("invalid {}", native_text::to_utf8(path))));
        config = std::move(*parsed);
    }

    if (!config.pc_id.empty()) {
        auto id = decode_pc_id(config.pc_id);
        if (!id) return fail(fmt::format("{}: pc-id is not a 16-byte base64url value", native_text::to_utf8(path)));
        // A hand-padded id must read the same everywhere it is used.
        config.pc_id = base64::encode_url(*id);
        return config;
    }

    PcId id{};
    random::fill(id);
    config.pc_id = base64::encode_url(id);
    if (auto saved = config.save(path); !saved) return std::unexpected(saved.error());
    QLOG_INFO("quillory::config", fmt::format("created {}", native_text::to_utf8(path)));
    return config;
}

}  // namespace quillory::config
