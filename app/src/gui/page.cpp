/*
 * Maps pages to their command-line names by position in one array, whose order must follow the
 * enum's byte values.
 */
#include "gui/page.hpp"

#include <array>

namespace quillory::gui {

namespace {

constexpr std::array<std::string_view, 7> names = {"home", "pair", "devices", "usb", "settings", "help", "licences"};

}  // namespace

std::span<const std::string_view> page_names() { return names; }

// at() throws std::out_of_range for any value beyond Licences.
std::string_view page_name(Page page) { return names.at(static_cast<std::size_t>(page)); }

std::optional<Page> parse_page(std::string_view text) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Exact, case-sensitive match; anything else gives nullopt.
        if (names[i] == text) return static_cast<Page>(i);
    }
    return std::nullopt;
}

const std::string& page_default() {
    static const std::string value(names[0]);
    return value;
}

}  // namespace quillory::gui
