/*
 * Loads and saves the settings file as TOML text. Loading reads the file within a size bound and
 * checks it is UTF-8. A nesting-depth scan then runs before the TOML reader sees the text.
 * `deserialize` walks the top-level keys with typed readers whose errors carry the key and its
 * line and column, and it skips unknown keys. Saving builds the text line by line through the
 * per-key writers, which pick a TOML string form for each value, and checks the result against the
 * same bounds before replacing the file. `load` also turns a padded pc-id into its unpadded form,
 * or creates, stores and saves a random one when the id is empty.
 */
#include "storage/config.hpp"

#include <algorithm>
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

// Written first by to_text; it is a TOML comment, so the reader skips it when the file is loaded.
constexpr std::string_view header = "# Quillory settings. pc-id identifies this PC to paired devices; don't change it.\n";

// Tab and line feed are written as they are (or as \t); every other
// character below 32, and 127, counts as a control character.
bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 32 && c != '\t' && c != '\n') || u == 127;
}

// Stops at the first character that matches; empty text gives false.
bool any_of(std::string_view text, auto pred) {
    for (char c : text) {
        if (pred(c)) return true;
    }
    return false;
}

// Used to choose a string form: a run of three quotes inside a multi-line string of that quote
// would close it early.
bool has_run_of_three(std::string_view text, char quote) {
    return text.find(std::string(3, quote)) != std::string_view::npos;
}

// The body of a basic string. On one line every double quote is escaped. In multi-line mode only
// every third quote in a row is escaped, so `a"""b` becomes `a""\"b` and no run of three can close
// the string.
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
            // A multi-line basic string may hold a raw line feed, so it stays as it is.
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

// Only called where toml_string found no quote, backslash, line feed or control character that
// needs escaping, so tabs are the only characters changed.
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

// The kind of node named in type errors; a node of no listed kind is reported as "nothing".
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

// TOML integers are 64-bit, so the range is checked before narrowing: 70000 or -1 is refused with
// its value and position, not wrapped.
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

// Every element must be a string that parse_address accepts. The first bad element ends the read
// with its own position, and an empty array gives an empty list.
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

// Whitespace is cut from both ends; text that is all whitespace gives an empty string.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

// The index just after the string that opens at `at` (a quote), counting
// the line feeds in it. Basic strings have escapes; multi-line ones close
// with three quotes, of which up to two more may belong to the text.
std::size_t skip_string(std::string_view text, std::size_t at, std::size_t& line) {
    const char quote = text[at];
    const std::string_view three = quote == '"' ? "\"\"\"" : "'''";
    // Three equal quotes open the multi-line form. `""` followed by something else is an empty
    // one-line string, which the loop closes at once.
    const bool multi_line = text.substr(at, 3) == three;
    std::size_t i = at + (multi_line ? 3 : 1);
    while (i < text.size()) {
        const char c = text[i];
        // A backslash in a basic string skips the character after it. A backslash at the end of a
        // line still counts that line, so later reported lines stay right; literal strings have no
        // escapes.
        if (c == '\\' && quote == '"') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
            i += 2;
        } else if (c == '\n') {
            if (!multi_line) return i;  // never closed: the reader refuses it here
            ++line;
            ++i;
        } else if (c == quote && !multi_line) {
            return i + 1;
        } else if (c == quote && text.substr(i, 3) == three) {
            i += 3;
            // Quotes just past the closing three belong to the text: in `"""a""""` the fourth
            // quote after `a` is consumed too.
            for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;
            return i;
        } else {
            ++i;
        }
    }
    // A multi-line string that never closes runs to the end of the text.
    return text.size();
}

// The TOML reader builds one table per part of a dotted key or a header and
// walks and frees them recursively, so keys nested deep enough end the
// process on a full stack, while reading or while freeing what was read
// before an error. This scan finds how deep the text nests, following only
// where keys stand (a line's start, a header, after "{" or "," in an inline
// table): dots in strings, comments, numbers and times nest nothing. A
// header part naming an earlier array of tables nests one level more than
// counted; declaring those takes so many bytes that the file's size keeps
// the real depth within about 1.5 times the bound. The first line that
// nests deeper than `max_nesting`, with its depth.
struct TooDeep {
    std::size_t line = 0;
    std::size_t level = 0;
};
std::optional<TooDeep> too_deep(std::string_view text) {
    struct Open {
        bool array = false;
        std::size_t level = 0;
    };
    std::vector<Open> open;         // the inline tables and arrays of the value being read
    std::size_t table_level = 0;    // the level of the last header's table
    std::size_t value_level = 0;    // the level of the table holding the value after "="
    std::size_t dots = 0;           // in the key or header being read
    enum class Place { Key, Header, Value, Rest } place = Place::Key;
    std::size_t line = 1;
    // Strings are skipped whole, so dots, brackets, braces and "#" inside them never change the
    // state.
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            i = skip_string(text, i, line);
            continue;
        }
        ++i;
        // A comment is skipped up to its line feed, which the next pass then counts.
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        std::optional<std::size_t> level;  // a level reached here
        if (c == '\n') {
            ++line;
            // Arrays and inline tables may span lines, so a line feed starts a new key only when
            // no value is still open.
            if (open.empty()) {
                place = Place::Key;
                dots = 0;
            }
        } else if (place == Place::Header) {
            if (c == '.') ++dots;
            if (c == ']') {
                // A header of n parts has n - 1 dots and nests n levels: `[a.b]` gives level 2,
                // and `[[x]]` gives 2 as well, one more for the array of tables.
                table_level = dots + 1;
                if (i < text.size() && text[i] == ']') {  // an array of tables
                    ++table_level;
                    ++i;
                }
                level = table_level;
                place = Place::Rest;
            }
        } else if (place == Place::Key) {
            if (c == '.') {
                ++dots;
            } else if (c == '[' && open.empty()) {
                place = Place::Header;
                if (i < text.size() && text[i] == '[') ++i;
            } else if (c == '=') {
                // Dotted keys nest below the current table: under `[a.b]` (level 2), `c.d = 1` has
                // one dot and reaches level 3; inside an inline table the count starts from that
                // table's level.
                value_level = (open.empty() ? table_level : open.back().level) + dots;
                level = value_level;
                place = Place::Value;
            } else if (c == '}' && !open.empty()) {
                // A brace where a key was expected closes the inline table.
                open.pop_back();  // an empty inline table, or a comma before the brace
                place = Place::Value;
            }
        } else if (place == Place::Value) {
            // Array elements stand at the array's own level, and other values at the level of the
            // key before "=". For `x = [[1]]` at the top, the first bracket reaches 1 and the
            // second 2.
            const std::size_t here = !open.empty() && open.back().array ? open.back().level : value_level;
            if (c == '{' || c == '[') {
                open.push_back({.array = c == '[', .level = here + 1});
                level = here + 1;
                if (c == '{') {
                    place = Place::Key;
                    dots = 0;
                }
            } else if ((c == '}' || c == ']') && !open.empty()) {
                open.pop_back();
            } else if (c == ',' && !open.empty() && !open.back().array) {
                place = Place::Key;
                dots = 0;
            }
        }
        // The scan stops at the first level over the bound, so the reported line is the first one
        // that nests too deep.
        if (level && *level > max_nesting) return TooDeep{.line = line, .level = *level};
    }
    return std::nullopt;
}

// The size check comes first, so the depth scan only ever sees at most max_file_size bytes.
Result<void> within_bounds(std::string_view text) {
    if (text.size() > max_file_size) {
        return fail(fmt::format("larger than the {} bytes a settings file may have", max_file_size));
    }
    if (const auto deep = too_deep(text)) {
        return fail(fmt::format("line {}: keys nested {} levels deep, more than the {} a settings file may have",
                                deep->line, deep->level, max_nesting));
    }
    return {};
}

}  // namespace

std::optional<net::IpAddr> parse_address(std::string_view text) {
    // Any "%" is refused before parsing, so scoped IPv6 text never gets through. IPv4 is tried
    // first, then IPv6.
    if (text.find('%') != std::string_view::npos) return std::nullopt;  // no zones
    std::error_code ec;
    const auto v4 = asio::ip::make_address_v4(std::string(text), ec);
    if (!ec) return net::IpAddr::v4(v4.to_bytes());
    const auto v6 = asio::ip::make_address_v6(std::string(text), ec);
    if (!ec) return net::IpAddr::v6(v6.to_bytes());
    return std::nullopt;
}

// Every value other than Stretch is written as "keep-proportions".
std::string_view aspect_text(Aspect aspect) { return aspect == Aspect::Stretch ? "stretch" : "keep-proportions"; }

Result<Aspect> parse_aspect(std::string_view text) {
    if (text == "keep-proportions") return Aspect::KeepProportions;
    if (text == "stretch") return Aspect::Stretch;
    return fail(fmt::format("unknown variant `{}`, expected `keep-proportions` or `stretch`", text));
}

std::string default_pc_name() {
    std::optional<std::string> found;
    // The first variable that is set and holds valid UTF-8 wins; a variable with invalid bytes is
    // passed over, not trimmed or repaired.
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        const auto value = native_text::env(name);
        if (value && utf8::valid(*value)) {
            found = value;
            break;
        }
    }
    if (!found) {
        // Read only when neither variable gave a name. Where the file is missing the stream fails
        // and the fallback name is used.
        std::ifstream file("/etc/hostname", std::ios::binary);
        if (file) {
            std::ostringstream text;
            text << file.rdbuf();
            if (utf8::valid(text.str())) found = text.str();
        }
    }
    // Trimming also drops the line feed that ends the file's text; a name that is empty after
    // trimming falls back to "Quillory PC".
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
    // The forms are tried from plainest to most escaped. A name without quote, backslash, line
    // feed or control character stays a basic string with only its tabs escaped.
    if (!has_dq && !has_bs && !has_lf && !has_control) return "\"" + tabs_escaped(text) + "\"";
    // A single-line literal string needs no escapes at all, so a path like C:\tools\adb is written
    // as 'C:\tools\adb'.
    if (!has_sq && !has_control && !has_lf) return "'" + std::string(text) + "'";
    // TOML drops a line feed right after the opening delimiter, so `lead` adds one whenever the
    // text has line feeds; a text that starts with its own line feed keeps it.
    if (!has_control && !has_bs && !has_run_of_three(text, '"')) return "\"\"\"" + lead + tabs_escaped(text) + "\"\"\"";
    // Multi-line literal strings may hold backslashes and double quotes but no control character
    // and no run of three single quotes.
    if (!has_control && !has_run_of_three(text, '\'')) return "'''" + lead + std::string(text) + "'''";
    // The fully escaped forms are used for control characters, or when runs of both quote kinds
    // rule out the plainer forms.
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

// No line is written when the path is unset. A path that has no exact UTF-8 form fails here, and
// with it the whole of to_text.
Result<void> write_adb_path(std::string& out, const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    const auto text = native_text::exact_utf8(*path);
    if (!text) return fail("path contains invalid UTF-8 characters");
    write_string(out, "adb-path", *text);
    return {};
}

// No hosts gives `advertised-hosts = []` and one host stays on the same line. Several hosts go one
// per line, each with a trailing comma, which TOML arrays allow.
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

// pc_id stays empty here; load fills it in.
AppConfig AppConfig::defaults() {
    AppConfig config;
    config.pc_name = default_pc_name();
    return config;
}

Result<AppConfig> AppConfig::deserialize(const toml::table& document) {
    AppConfig config = defaults();
    // Keys are read at the top level only. Each key present overrides its default, and the first
    // key that fails to read ends the whole read with its error.
    for (auto&& [key_node, value] : document) {
        const std::string_view key = key_node.str();
        Result<void> read;
        // Stores the read value in its field, or records the error that the check after the key
        // chain returns.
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
            // The aspect is read as a string first, so a wrong type and an unknown name give
            // different errors; the unknown name's message gets the value's position added.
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
    // The bounds are checked before the TOML reader, so text nested too deep never reaches its
    // recursive parsing. Reader errors become a message with line and column, and other exceptions
    // pass on their own text.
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
    // Keys are written in a fixed order under the header; an unset monitor or adb path leaves its
    // line out.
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
    // The whole text is built and checked before the file is touched, so a failure leaves the old
    // file as it was.
    auto text = to_text();
    if (!text) return std::unexpected(text.error());
    return files::replace_file(path, *text);
}

PcId AppConfig::pc_id_bytes() const {
    auto id = decode_pc_id(pc_id);
    // A loaded record was validated on load; a default one has no id yet.
    return id.value_or(PcId{});
}

// The file may be at most max_file_size bytes. A larger file is reported as an invalid settings
// file, the same way parse reports oversized text.
Result<AppConfig> AppConfig::load(const std::filesystem::path& config_dir) {
    const std::filesystem::path path = config_dir / "config.toml";
    AppConfig config;
    auto read = files::read_regular_file(path, {.max_size = max_file_size, .what = "a settings file"});
    if (!read) {
        // Refused like the text beyond the bound that `parse` is given.
        if (read.error().code() == files::ReadFault::TooLarge) {
            return fail(Error(read.error().root_cause()).context(fmt::format("invalid {}", native_text::to_utf8(path))));
        }
        return std::unexpected(read.error());
    }
    // A read that yields nothing falls back to the defaults; their empty pc-id then leads to a new
    // id below.
    if (!*read) {
        config = defaults();
    } else {
        const std::string text((*read)->begin(), (*read)->end());
        // The bytes must be valid UTF-8 before the TOML reader gets them; otherwise load fails
        // with the file's path as context.
        if (!utf8::valid(text)) {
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
    // A fresh random 16-byte id, stored unpadded and saved at once. If the save fails, load fails
    // too, so an id that was never written is never handed out.
    random::fill(id);
    config.pc_id = base64::encode_url(id);
    if (auto saved = config.save(path); !saved) return std::unexpected(saved.error());
    QLOG_INFO("quillory::config", fmt::format("created {}", native_text::to_utf8(path)));
    return config;
}

}  // namespace quillory::config
