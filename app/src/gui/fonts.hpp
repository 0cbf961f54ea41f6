#pragma once
// Where the window's two font families live on this system.

#include <filesystem>

#include "quillory/core/error.hpp"

namespace quillory::fonts {

struct FontFiles {
    std::filesystem::path proportional;  // DejaVu Sans on Linux
    std::filesystem::path monospace;     // DejaVu Sans Mono on Linux
};

// Linux: asks fontconfig for DejaVu Sans and DejaVu Sans Mono, then tries
// Debian's folder of fonts-dejavu-core. Fails naming the missing font and the
// package that has it.
Result<FontFiles> find();

}  // namespace quillory::fonts
