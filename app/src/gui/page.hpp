#pragma once
// The window's pages, also the value of `--page`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillory::gui {

// The byte values are the window's page selector.
enum class Page : std::uint8_t { Home = 0, Pair, Devices, Usb, Settings, Help, Licences };

// "home", "pair", … as typed on the command line.
std::string_view page_name(Page page);
std::optional<Page> parse_page(std::string_view text);
// The default of --page, "home".
const std::string& page_default();
// Every page's name, in the order of the byte values.
std::span<const std::string_view> page_names();

}  // namespace quillory::gui
