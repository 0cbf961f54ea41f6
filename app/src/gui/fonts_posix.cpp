/*
 * Locates the DejaVu Sans and DejaVu Sans Mono files on Linux. find builds a private fontconfig
 * configuration and runs locate for each family. locate falls back to a fixed Debian folder when
 * fontconfig has no exact match or its file is gone. Both lookups run before either result is
 * checked, so the configuration is destroyed on every path; when both fonts are missing, the
 * proportional one is the error reported.
 */
#include "gui/fonts.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fontconfig/fontconfig.h>
#include <fmt/format.h>

namespace quillory::fonts {

namespace {

constexpr std::string_view debian_folder = "/usr/share/fonts/truetype/dejavu";

// fontconfig always answers with some font; only a match of the family
// itself counts, so a missing DejaVu is reported instead of silently replaced.
std::optional<std::filesystem::path> ask_fontconfig(FcConfig* config, const char* family) {
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return std::nullopt;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    // Configuration and default substitution fill in the pattern before FcFontMatch, which is the
    // order fontconfig's matching expects.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return std::nullopt;
    std::optional<std::filesystem::path> path;
    FcChar8* found_family = nullptr;
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &found_family) == FcResultMatch &&
        FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
        std::string_view(reinterpret_cast<const char*>(found_family)) == family) {
        // The strings belong to `match`, so the file name is copied into the path before the match
        // is destroyed.
        path = std::filesystem::path(reinterpret_cast<const char*>(file));
    }
    FcPatternDestroy(match);
    return path;
}

Result<std::filesystem::path> locate(FcConfig* config, const char* family, std::string_view file_name) {
    // A null configuration, meaning fontconfig failed to load, goes straight to the folder.
    if (config) {
        if (auto path = ask_fontconfig(config, family); path && std::filesystem::is_regular_file(*path)) return *path;
    }
    const auto fallback = std::filesystem::path(debian_folder) / file_name;
    if (std::filesystem::is_regular_file(fallback)) return fallback;
    return fail(fmt::format("can't find the font {} (Debian's package fonts-dejavu-core has it)", family));
}

}  // namespace

Result<FontFiles> find() {
    // A configuration of our own, released afterwards, rather than
    // fontconfig's process-wide one.
    FcConfig* config = FcInitLoadConfigAndFonts();
    auto proportional = locate(config, "DejaVu Sans", "DejaVuSans.ttf");
    auto monospace = locate(config, "DejaVu Sans Mono", "DejaVuSansMono.ttf");
    if (config) FcConfigDestroy(config);
    if (!proportional) return std::unexpected(proportional.error());
    if (!monospace) return std::unexpected(monospace.error());
    return FontFiles{*proportional, *monospace};
}

}  // namespace quillory::fonts
