/*
 * Formats network names for warning cards: each passes through utf8::printable, gets straight
 * double quotes, and all are joined by ", ", so {Home, Cafe} gives "Home", "Cafe".
 */
#include "integration/network_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillory/core/utf8.hpp"

namespace quillory::network {

std::string quoted_names(const std::vector<std::string>& names) {
    std::vector<std::string> quoted;
    quoted.reserve(names.size());
    for (const auto& name : names) quoted.push_back(fmt::format("\"{}\"", utf8::printable(name)));
    return fmt::format("{}", fmt::join(quoted, ", "));
}

}  // namespace quillory::network
