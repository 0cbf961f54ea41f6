#include "gui/system_theme.hpp"

#include <windows.h>

namespace quillory::gui {

// The apps' mode under Settings > Personalisation > Colours: 1 light, 0 dark.
Theme system_theme() {
    DWORD light = 0;
    DWORD size = sizeof light;
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    return status == ERROR_SUCCESS && light != 0 ? Theme::Light : Theme::Dark;
}

}  // namespace quillory::gui
