// The signed-in user's known folders, and the package's own folder when the
// process runs with package identity.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "storage/dirs.hpp"

namespace quillory::dirs {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(hr) && path) out = std::filesystem::path(path);
    CoTaskMemFree(path);
    return out;
}

// Looked up at run time, as the package calls are; none outside a package.
std::optional<std::wstring> package_family_name() {
    using Fn = LONG(WINAPI*)(UINT32*, PWSTR);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const auto get = kernel32 ? reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(
                                    GetProcAddress(kernel32, "GetCurrentPackageFamilyName")))
                              : nullptr;
    if (!get) return std::nullopt;
    UINT32 length = 0;
    if (get(&length, nullptr) != ERROR_INSUFFICIENT_BUFFER || length == 0) return std::nullopt;
    std::wstring name(length, L'\0');
    if (get(&length, name.data()) != ERROR_SUCCESS) return std::nullopt;
    name.resize(length > 0 ? length - 1 : 0);  // the count holds the terminating null
    return name;
}

}  // namespace

Result<KnownFolders> known_folders() {
    auto profile = known_folder(FOLDERID_Profile);
    auto roaming = known_folder(FOLDERID_RoamingAppData);
    auto local = known_folder(FOLDERID_LocalAppData);
    if (!profile || !roaming || !local) return fail("no home directory");
    return KnownFolders{.profile = std::move(*profile), .roaming = std::move(*roaming), .local = std::move(*local)};
}

std::optional<std::filesystem::path> package_local_base(const std::filesystem::path& local_app_data) {
    auto family = package_family_name();
    if (!family) return std::nullopt;
    return local_app_data / "Packages" / *family / "LocalCache" / "Local";
}

}  // namespace quillory::dirs

namespace quillory::app {
bool is_packaged() {
    static const bool packaged = dirs::package_local_base({}).has_value();
    return packaged;
}
}  // namespace quillory::app
