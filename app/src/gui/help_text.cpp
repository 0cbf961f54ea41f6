#include "gui/help_text.hpp"

#include <cstddef>

#include <fmt/format.h>

namespace quillory::help {

namespace data {
extern const unsigned char topics[];
extern const std::size_t topics_size;
}  // namespace data

namespace {
constexpr std::string_view bullet = "• ";
}

std::string_view text() {
    return {reinterpret_cast<const char*>(data::topics), data::topics_size};
}

Result<std::vector<Topic>> parse(std::string_view text) {
    std::vector<Topic> topics;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.starts_with(bullet)) {
            if (topics.empty()) return fail(fmt::format("line {}: a bullet before the first title", number));
            topics.back().bullets.push_back(line);
            continue;
        }
        if (!topics.empty() && topics.back().bullets.empty()) {
            return fail(fmt::format("line {}: the topic \"{}\" has no bullets", number, topics.back().title));
        }
        topics.push_back({line, {}});
    }
    if (!topics.empty() && topics.back().bullets.empty()) {
        return fail(fmt::format("the topic \"{}\" has no bullets", topics.back().title));
    }
    return topics;
}

const std::vector<Topic>& topics() {
    // The text is fixed at build time and its test parses it, so a failure
    // can't reach a user; it would show an empty Help page, not stop.
    static const std::vector<Topic> parsed = parse(text()).value_or(std::vector<Topic>{});
    return parsed;
}

}  // namespace quillory::help
