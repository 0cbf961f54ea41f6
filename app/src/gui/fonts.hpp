#pragma once
// Where the window's two font families live on this system.

#include <filesystem>

#include "quillory/core/error.hpp"

namespace quillory::fonts {

struct FontFiles {
    std::filesystem::path proportional;  // DejaVu Sans on Linux, Segoe UI on Windows
    std::filesystem::path monospace;     // DejaVu Sans Mono on Linux, Consolas on Windows
};

// Linux: asks fontconfig for DejaVu Sans and DejaVu Sans Mono, then tries
// Debian's folder of fonts-dejavu-core. Fails naming the missing font and the
// package that has it.
// Windows: Segoe UI and Consolas from the system's Fonts folder; where one
// is missing, the first of Tahoma, Arial, DejaVu Sans (or Lucida Console,
// Courier New, DejaVu Sans Mono) that is there. Fails naming the folder and
// the fonts looked for.
Result<FontFiles> find();

#ifdef _WIN32
// The same choice in one folder of font files.
Result<FontFiles> find_in(const std::filesystem::path& folder);
#endif

}  // namespace quillory::fonts
