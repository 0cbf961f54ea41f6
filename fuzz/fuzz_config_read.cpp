// Any bytes as "config.toml": reading never crashes, and settings that read
// write back to a file that reads as the same settings.

#include <cstdlib>
#include <string_view>

#include "storage/config.hpp"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto settings = config::parse(text);
    if (!settings) return 0;
    auto written = settings->to_text();
    if (!written) return 0;  // an adb path that isn't UTF-8 is refused before any write
    auto again = config::parse(*written);
    if (!again || !(*again == *settings)) std::abort();
    return 0;
}
