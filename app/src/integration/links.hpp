#pragma once
// The web addresses the window shows or opens, in one place.

#include <string_view>

namespace quillory::links {

// The mobile app's listing on Google Play (the Home page's QR code).
inline constexpr std::string_view store_listing =
    "https://play.google.com/store/apps/details?id=com.ostrelsystems.quillory";

// The maker's web site: its host name as shown, and its download section.
inline constexpr std::string_view website_host = "ostrelsystems.com";
inline constexpr std::string_view website_download = "https://ostrelsystems.com/#download";

// Google's licence for the Android SDK Platform-Tools (the USB page).
inline constexpr std::string_view sdk_terms = "https://developer.android.com/studio/terms";

}  // namespace quillory::links
