/*
 * Chooses a proportional and a monospace font file on Windows. find asks the shell for the Fonts
 * folder and hands it to find_in. find_in runs locate over each ordered candidate list, which
 * keeps the first file present. The proportional list is searched first, and its failure returns
 * before the monospace list is looked at.
 */
#include "gui/fonts.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "quillory/core/win32.hpp"

namespace quillory::fonts {

namespace {

struct Candidate {
    std::string_view family;
    std::string_view file;
};

// Every Windows 10 has the first of each list; the others stand in on
// trimmed installations (and on systems without Microsoft's fonts).
constexpr std::array proportional_fonts{
    Candidate{"Segoe UI", "segoeui.ttf"},
    Candidate{"Tahoma", "tahoma.ttf"},
    Candidate{"Arial", "arial.ttf"},
    Candidate{"DejaVu Sans", "DejaVuSans.ttf"},
};
constexpr std::array monospace_fonts{
    Candidate{"Consolas", "consola.ttf"},
    Candidate{"Lucida Console", "lucon.ttf"},
    Candidate{"Courier New", "cour.ttf"},
    Candidate{"DejaVu Sans Mono", "DejaVuSansMono.ttf"},
};

template <std::size_t N>
Result<std::filesystem::path> locate(const std::filesystem::path& folder, const std::array<Candidate, N>& candidates) {
    std::string families;
    for (const Candidate& candidate : candidates) {
        const auto path = folder / candidate.file;
        std::error_code ec;
        // The error_code overload makes an unreadable path count as absent instead of throwing.
        if (std::filesystem::is_regular_file(path, ec)) return path;
        // Only the families tried so far are collected, which on failure is the whole list, e.g.
        // "Segoe UI, Tahoma, Arial, DejaVu Sans".
        families += families.empty() ? "" : ", ";
        families += candidate.family;
    }
    return fail(fmt::format("can't find any of the fonts {} in {}", families, win32::narrow(folder.native())));
}

}  // namespace

Result<FontFiles> find_in(const std::filesystem::path& folder) {
    auto proportional = locate(folder, proportional_fonts);
    if (!proportional) return std::unexpected(proportional.error());
    auto monospace = locate(folder, monospace_fonts);
    if (!monospace) return std::unexpected(monospace.error());
    return FontFiles{std::move(*proportional), std::move(*monospace)};
}

Result<FontFiles> find() {
    PWSTR folder = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Fonts, KF_FLAG_DEFAULT, nullptr, &folder);
    if (FAILED(hr)) {
        // The shell's buffer is freed even when the call fails, as SHGetKnownFolderPath requires.
        CoTaskMemFree(folder);
        return fail(Error::from_code(std::error_code(hr, std::system_category())).context("can't find the Fonts folder"));
    }
    // Copied before the buffer is freed.
    const std::filesystem::path path(folder);
    CoTaskMemFree(folder);
    return find_in(path);
}

}  // namespace quillory::fonts
