#pragma once
// Structured logging: events with a level, a target named after the module
// that raises them, a message and named fields. Events below the filter are
// dropped before anything is formatted.
//
//   QLOG_INFO("quillory::service", "listening", {"port", port}, {"udp_port", udp});

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace quillory::logging {

// Ordered from least to most verbose.
enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", …

struct Field {
    template <class T>
    Field(std::string_view name_, const T& v) : name(name_), value(fmt::format("{}", v)) {}
    Field(std::string_view name_, std::string v) : name(name_), value(std::move(v)) {}
    Field(std::string_view name_, const char* v) : name(name_), value(v) {}
    Field(std::string_view name_, bool v) : name(name_), value(v ? "true" : "false") {}
    std::string_view name;
    std::string value;
};

// A filter: one level for every target, plus per-target levels; the longest
// matching target prefix (at a "::" boundary) wins.
// Directive syntax, comma separated: "LEVEL" or "TARGET=LEVEL" or "TARGET"
// (all levels for that target); LEVEL is off|error|warn|info|debug|trace.
struct Filter {
    Level default_level = Level::Info;
    std::vector<std::pair<std::string, Level>> targets;

    static std::optional<Filter> parse(std::string_view directives);
    Level level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const { return level != Level::Off && level <= level_for(target); }
    Level most_verbose() const;
};

// Info everywhere; warn for the mDNS responder's and the window shell's own targets.
Filter default_filter();

// The name of the environment variable holding the filter directives.
inline constexpr const char* filter_variable = "QUILLORY_LOG";

// The size at which "quillory.log" moves to "quillory.old.log" and a new
// one starts: the two files together stay within twice this.
inline constexpr std::uintmax_t log_size_limit = 10 * 1024 * 1024;

// Installs the process-wide facility: the filter from QUILLORY_LOG, else
// `defaults`; standard error, coloured only when it is a terminal and
// NO_COLOR is unset or empty; and "quillory.log" in `config_dir` (the previous
// one is first moved to "quillory.old.log", as the file itself is whenever it
// reaches `size_limit`). A log file that can't be opened only drops the file
// output.
void init(const std::filesystem::path& config_dir, Filter defaults = default_filter(),
          std::uintmax_t size_limit = log_size_limit);

// Installs a filter and outputs directly (tests, and start-ups that must not
// touch the log files).
void install(Filter filter, std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);
// Only standard error, with the environment's filter (filter and colour
// rules as init).
void init_console_only(Filter defaults = default_filter());

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

// Control characters in outside text are written as escapes, so no peer can
// forge a log line.
std::string escape(std::string_view text);

// The message and fields part of a line: "message a=1 b=two".
std::string format_event(std::string_view message, std::initializer_list<Field> fields);

}  // namespace quillory::logging

#define QLOG(level_, target_, message_, ...)                                                     \
    do {                                                                                          \
        if (::quillory::logging::enabled((level_), (target_)))                                    \
            ::quillory::logging::emit((level_), (target_), (message_), {__VA_ARGS__});            \
    } while (false)
#define QLOG_ERROR(target_, message_, ...) QLOG(::quillory::logging::Level::Error, target_, message_, __VA_ARGS__)
#define QLOG_WARN(target_, message_, ...) QLOG(::quillory::logging::Level::Warn, target_, message_, __VA_ARGS__)
#define QLOG_INFO(target_, message_, ...) QLOG(::quillory::logging::Level::Info, target_, message_, __VA_ARGS__)
#define QLOG_DEBUG(target_, message_, ...) QLOG(::quillory::logging::Level::Debug, target_, message_, __VA_ARGS__)
#define QLOG_TRACE(target_, message_, ...) QLOG(::quillory::logging::Level::Trace, target_, message_, __VA_ARGS__)
