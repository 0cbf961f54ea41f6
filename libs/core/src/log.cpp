/*
 * Logging over spdlog, with filtering done here before spdlog sees an event. install() builds a
 * logger with the console sink, plus under init() a file sink that rotates at a size limit, and
 * publishes it with its filter as a State through an atomic pointer. emit() and enabled() read
 * that pointer without a lock; emit() escapes the message and its name=value fields and hands
 * spdlog one "target: text" line. Filters come from directive text such as "warn,net=debug", read
 * from the variable named by filter_variable, else from the defaults given.
 */
#include "quillory/core/log.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "log_file.hpp"
#include "quillory/core/console_output.hpp"
#include "quillory/core/native_text.hpp"

namespace quillory::logging {
namespace {

struct State {
    Filter filter;
    std::shared_ptr<spdlog::logger> logger;
};

// Null until the first install, so nothing logs before it.
std::atomic<const State*> current{nullptr};
std::mutex states_mutex;
// Replaced states stay alive: a thread may still be reading one.
std::vector<std::unique_ptr<State>>& states() {
    static std::vector<std::unique_ptr<State>> all;
    return all;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
        case Level::Off: break;
    }
    return spdlog::level::off;
}

// The level in capitals, right-aligned to five columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    // Critical shares ERROR; any other level, off included, prints as TRACE.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "TRACE";
        switch (msg.level) {
            case spdlog::level::err:
            case spdlog::level::critical: name = "ERROR"; break;
            case spdlog::level::warn: name = " WARN"; break;
            case spdlog::level::info: name = " INFO"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            default: break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter(std::string eol = spdlog::details::os::default_eol) {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::move(eol));
    // The time is UTC with microseconds and a Z, and %^...%$ marks the level flag '*' as the range
    // a sink may colour.
    f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    return f;
}

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (auto [name, level] : names) {
        // Only the text is lower-cased, the names being lower case already, so "WARN" and "Warn"
        // both match.
        if (text.size() == name.size() &&
            std::equal(text.begin(), text.end(), name.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return level;
    }
    return std::nullopt;
}

// A target is one or more letters, digits, '_', ':', '-' or '.'.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
    }
    return true;
}

// Standard error through the program's one console writer, so that log
// lines and the console's lines never interleave. The level is coloured as
// spdlog's own terminal sink colours it. The sink's own lock guards the
// formatter, which keeps state between lines.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ConsoleSink(bool colour) : colour_(colour) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string line(formatted.data(), formatted.size());
        // The range comes from %^ and %$; the reset goes in at the end first so the start offset
        // still holds.
        if (colour_ && msg.color_range_end > msg.color_range_start && msg.color_range_end <= line.size()) {
            line.insert(msg.color_range_end, "\033[m");
            line.insert(msg.color_range_start, level_colour(msg.level));
        }
        console_output::write(stderr, line);
    }
    void flush_() override {}

private:
    static std::string_view level_colour(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace: return "\033[37m";
            case spdlog::level::debug: return "\033[36m";
            case spdlog::level::info: return "\033[32m";
            case spdlog::level::warn: return "\033[33m\033[1m";
            case spdlog::level::err: return "\033[31m\033[1m";
            default: return "\033[1m\033[41m";
        }
    }

    bool colour_;
};

std::shared_ptr<spdlog::sinks::sink> console_sink() {
    // Escapes are for a person at a terminal, never for a file or a pipe.
    const auto no_color = native_text::env("NO_COLOR");
    // NO_COLOR set to any nonempty value turns colour off; set but empty leaves it on.
    const bool colour = (!no_color || no_color->empty()) && console_output::shows_escapes(stderr);
    return std::make_shared<ConsoleSink>(colour);
}

Filter filter_from_environment(Filter defaults) {
    if (const auto text = native_text::env(filter_variable)) {
        // An unset or malformed variable leaves the defaults, with no message.
        if (auto parsed = Filter::parse(*text)) return *parsed;
    }
    return defaults;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

std::optional<Filter> Filter::parse(std::string_view directives) {
    // The default starts at Off, so "net=debug" alone logs only under net.
    Filter filter{Level::Off, {}};
    bool any = false;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        std::string_view d = directives.substr(0, comma);
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
        while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
        // Spaces around a directive are trimmed, and empty ones such as in "info,,net" are
        // skipped.
        if (d.empty()) continue;
        const auto eq = d.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is a level when it names one, so a target called "info" can only be set
            // as "info=..."; any other bare word is a target at Trace.
            if (auto level = parse_level(d)) {
                filter.default_level = *level;
            } else if (valid_target(d)) {
                filter.targets.emplace_back(std::string(d), Level::Trace);
            } else {
                return std::nullopt;
            }
        } else {
            const auto target = d.substr(0, eq);
            const auto level = parse_level(d.substr(eq + 1));
            // "net=" and "=debug" fail, and one bad directive fails the whole text.
            if (!level || !valid_target(target)) return std::nullopt;
            filter.targets.emplace_back(std::string(target), *level);
        }
        any = true;
    }
    if (!any) return std::nullopt;
    return filter;
}

Level Filter::level_for(std::string_view target) const {
    Level level = default_level;
    std::size_t best = 0;
    for (const auto& [prefix, l] : targets) {
        // A prefix matches the whole target or a part before "::": "net" matches "net" and
        // "net::tcp" but not "network".
        const bool matches = target.starts_with(prefix) &&
                             (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
        // The longest match wins, and ">=" lets a later directive of equal length override: with
        // "net=warn,net::tcp=trace", "net::tcp::x" gets Trace.
        if (matches && prefix.size() >= best) {
            best = prefix.size();
            level = l;
        }
    }
    return level;
}

Level Filter::most_verbose() const {
    Level level = default_level;
    // The greatest Level among the default and every target, by the enum's order.
    for (const auto& t : targets) level = std::max(level, t.second);
    return level;
}

Filter default_filter() {
    // Info everywhere except these three targets, kept at Warn.
    return Filter{Level::Info, {{"avahi", Level::Warn}, {"quillory_server::mdns::responder", Level::Warn},
                                {"glfw", Level::Warn}}};
}

void install(Filter filter, std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
    auto logger = std::make_shared<spdlog::logger>("quillory", sinks.begin(), sinks.end());
    logger->set_formatter(line_formatter());
    // Standard error is a text stream, which on Windows adds the carriage
    // return to each line feed itself (a console takes the line feed alone).
    for (const auto& sink : sinks) {
        // Only the console sink is matched, so the file keeps the platform's line end.
        if (dynamic_cast<ConsoleSink*>(sink.get())) sink->set_formatter(line_formatter("\n"));
    }
    // Filtering was done in emit(), so the logger passes every level, and each line is flushed at
    // once.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    auto state = std::make_unique<State>(State{std::move(filter), std::move(logger)});
    std::lock_guard lock(states_mutex);
    // The release store pairs with the acquire loads in enabled() and emit(), so a reader sees the
    // State fully built.
    current.store(state.get(), std::memory_order_release);
    // Kept in states() rather than freed, so a reader holding the old pointer stays valid.
    states().push_back(std::move(state));
}

void init(const std::filesystem::path& config_dir, Filter defaults, std::uintmax_t size_limit) {
    const auto log_path = config_dir / "quillory.log";
    const auto old_path = config_dir / "quillory.old.log";
    detail::move_aside(log_path, old_path);  // no earlier log is fine

    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks{console_sink()};
    // Without a file the console still gets every line.
    if (auto file = detail::open_log_file(log_path, old_path, size_limit)) sinks.push_back(std::move(file));
    install(filter_from_environment(std::move(defaults)), std::move(sinks));
}

void init_console_only(Filter defaults) { install(filter_from_environment(std::move(defaults)), {console_sink()}); }

bool enabled(Level level, std::string_view target) {
    const State* state = current.load(std::memory_order_acquire);
    return state != nullptr && state->filter.enabled(level, target);
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 control characters in UTF-8.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Field names go in as written and only values are escaped: "hi" with port=8080 gives "hi
// port=8080".
std::string format_event(std::string_view message, std::initializer_list<Field> fields) {
    std::string line = escape(message);
    for (const auto& f : fields) {
        line += ' ';
        line += f.name;
        line += '=';
        line += escape(f.value);
    }
    return line;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    const State* state = current.load(std::memory_order_acquire);
    if (state == nullptr || !state->filter.enabled(level, target)) return;
    // E.g. target "net::tcp" gives "net::tcp: hi port=8080", after the timestamp and level.
    state->logger->log(to_spdlog(level), "{}: {}", target, format_event(message, fields));
}

}  // namespace quillory::logging
